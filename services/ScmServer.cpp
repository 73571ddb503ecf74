#include "services/ScmServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "win32/advapi/scm_protocol.h"

namespace kvscm {

namespace {

constexpr int kMaxClients = 512;
constexpr size_t kMaxHandlesPerClient = 4096;

// What a peer without privileges may do: look, nothing more.
constexpr DWORD kManagerRead =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
constexpr DWORD kServiceRead =
    SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL;

// Generic rights as the specific rights of a manager or a service.
DWORD MapGeneric(DWORD access, bool manager) {
    DWORD mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if ((access & GENERIC_READ) != 0) {
        mapped |= manager ? kManagerRead : kServiceRead;
    }
    if ((access & GENERIC_WRITE) != 0) {
        mapped |= manager ? (SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG)
                          : SERVICE_CHANGE_CONFIG;
    }
    if ((access & GENERIC_EXECUTE) != 0) {
        mapped |= manager ? (SC_MANAGER_CONNECT | SC_MANAGER_LOCK)
                          : (SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                             SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL);
    }
    if ((access & GENERIC_ALL) != 0) {
        mapped |= manager ? SC_MANAGER_ALL_ACCESS : SERVICE_ALL_ACCESS;
    }
    return mapped;
}

struct ClientHandle {
    bool manager = false;
    DWORD access = 0;
    std::shared_ptr<Service> service;
};

class Session {
  public:
    Session(ServiceManager& manager, bool privileged)
        : manager_(manager), privileged_(privileged) {}
    ~Session() {
        for (auto& [id, handle] : handles_) {
            if (handle.service) {
                manager_.ReleaseHandle(handle.service);
            }
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Message Handle(const Message& request);

  private:
    Message Reply(DWORD error, std::vector<uint32_t> nums = {},
                  std::vector<std::string> strs = {}) {
        Message reply{Op::kReply, {error}, std::move(strs)};
        reply.nums.insert(reply.nums.end(), nums.begin(), nums.end());
        return reply;
    }
    // Grants the rights asked for, or refuses with ERROR_ACCESS_DENIED.
    bool Grant(DWORD requested, bool manager, DWORD& granted) const {
        granted = MapGeneric(requested, manager);
        if (manager) {
            granted |= SC_MANAGER_CONNECT;
        }
        const DWORD allowed = privileged_ ? (manager ? SC_MANAGER_ALL_ACCESS : SERVICE_ALL_ACCESS)
                                          : (manager ? kManagerRead : kServiceRead);
        return (granted & ~allowed) == 0;
    }
    uint32_t AddHandle(ClientHandle handle) {
        const uint32_t id = nextId_++;
        if (handle.service) {
            manager_.AddHandle(handle.service);
        }
        handles_.emplace(id, std::move(handle));
        return id;
    }
    // The handle of a request with the right it needs; null with `error` set otherwise.
    const ClientHandle* Find(uint32_t id, bool manager, DWORD right, DWORD& error) const {
        const auto it = handles_.find(id);
        if (it == handles_.end() || it->second.manager != manager) {
            error = ERROR_INVALID_HANDLE;
            return nullptr;
        }
        if ((it->second.access & right) != right) {
            error = ERROR_ACCESS_DENIED;
            return nullptr;
        }
        return &it->second;
    }
    Message StatusReply(DWORD error, const SERVICE_STATUS& s, DWORD pid = 0) {
        return Reply(error,
                     {s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                      s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint, pid});
    }
    Message Create(const Message& request);
    Message Control(const Message& request);

    ServiceManager& manager_;
    bool privileged_;
    std::map<uint32_t, ClientHandle> handles_;
    uint32_t nextId_ = 1;
};

DWORD ControlRight(DWORD code, bool& valid) {
    valid = true;
    switch (code) {
        case SERVICE_CONTROL_STOP:
            return SERVICE_STOP;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
            return SERVICE_PAUSE_CONTINUE;
        case SERVICE_CONTROL_INTERROGATE:
            return SERVICE_INTERROGATE;
        default:
            // Shutdown is the manager's own control; 128 to 255 are the service's.
            valid = code >= 128 && code <= 255;
            return SERVICE_USER_DEFINED_CONTROL;
    }
}

Message Session::Create(const Message& request) {
    DWORD error = ERROR_SUCCESS;
    if (!Find(request.Num(0), true, SC_MANAGER_CREATE_SERVICE, error)) {
        return Reply(error);
    }
    DWORD granted = 0;
    if (!Grant(request.Num(1), false, granted)) {
        return Reply(ERROR_ACCESS_DENIED);
    }
    ServiceConfig config;
    config.name = request.Str(0);
    config.displayName = request.Str(1);
    config.imagePath = request.Str(2);
    config.group = request.Str(3);
    config.account = request.Str(4);
    config.type = request.Num(2);
    config.startType = request.Num(3);
    config.errorControl = request.Num(4);
    config.dependencies.assign(request.strs.begin() + 5, request.strs.end());
    std::shared_ptr<Service> service;
    error = manager_.Create(std::move(config), request.Num(5) != 0, service);
    if (error != ERROR_SUCCESS) {
        return Reply(error);
    }
    const DWORD tag = service->config.tag;
    return Reply(ERROR_SUCCESS, {AddHandle(ClientHandle{false, granted, service}), tag});
}

Message Session::Control(const Message& request) {
    bool valid = false;
    const DWORD right = ControlRight(request.Num(1), valid);
    DWORD error = ERROR_SUCCESS;
    const ClientHandle* handle = Find(request.Num(0), false, valid ? right : 0, error);
    if (!handle) {
        return Reply(error);
    }
    if (!valid) {
        return Reply(ERROR_INVALID_PARAMETER);
    }
    const StatusResult result = manager_.Control(handle->service, request.Num(1));
    return result.hasStatus ? StatusReply(result.error, result.status) : Reply(result.error);
}

Message Session::Handle(const Message& request) {
    DWORD error = ERROR_SUCCESS;
    switch (request.op) {
        case Op::kOpenManager: {
            DWORD granted = 0;
            if (!Grant(request.Num(0), true, granted)) {
                return Reply(ERROR_ACCESS_DENIED);
            }
            if (handles_.size() >= kMaxHandlesPerClient) {
                return Reply(ERROR_NOT_ENOUGH_QUOTA);
            }
            return Reply(ERROR_SUCCESS, {AddHandle(ClientHandle{true, granted, nullptr})});
        }
        case Op::kOpenService: {
            if (!Find(request.Num(0), true, SC_MANAGER_CONNECT, error)) {
                return Reply(error);
            }
            DWORD granted = 0;
            if (!Grant(request.Num(1), false, granted)) {
                return Reply(ERROR_ACCESS_DENIED);
            }
            if (handles_.size() >= kMaxHandlesPerClient) {
                return Reply(ERROR_NOT_ENOUGH_QUOTA);
            }
            const auto service = manager_.Find(request.Str(0));
            if (!service) {
                return Reply(request.Str(0).empty() || request.Str(0).size() > 256
                                 ? ERROR_INVALID_NAME
                                 : ERROR_SERVICE_DOES_NOT_EXIST);
            }
            return Reply(ERROR_SUCCESS, {AddHandle(ClientHandle{false, granted, service})});
        }
        case Op::kCreateService:
            if (handles_.size() >= kMaxHandlesPerClient) {
                return Reply(ERROR_NOT_ENOUGH_QUOTA);
            }
            return Create(request);
        case Op::kDeleteService: {
            const ClientHandle* handle = Find(request.Num(0), false, DELETE, error);
            return Reply(handle ? manager_.Delete(handle->service) : error);
        }
        case Op::kQueryStatus: {
            const ClientHandle* handle = Find(request.Num(0), false, SERVICE_QUERY_STATUS, error);
            if (!handle) {
                return Reply(error);
            }
            DWORD pid = 0;
            const SERVICE_STATUS status = manager_.Status(handle->service, &pid);
            return StatusReply(ERROR_SUCCESS, status, pid);
        }
        case Op::kControl:
            return Control(request);
        case Op::kStart: {
            const ClientHandle* handle = Find(request.Num(0), false, SERVICE_START, error);
            return Reply(handle ? manager_.Start(handle->service, request.strs) : error);
        }
        case Op::kClose: {
            const auto it = handles_.find(request.Num(0));
            if (it == handles_.end()) {
                return Reply(ERROR_INVALID_HANDLE);
            }
            if (it->second.service) {
                manager_.ReleaseHandle(it->second.service);
            }
            handles_.erase(it);
            return Reply(ERROR_SUCCESS);
        }
        case Op::kEnumerate: {
            if (!Find(request.Num(0), true, SC_MANAGER_ENUMERATE_SERVICE, error)) {
                return Reply(error);
            }
            const DWORD state = request.Num(2);
            if (state == 0 || (state & ~static_cast<DWORD>(SERVICE_STATE_ALL)) != 0) {
                return Reply(ERROR_INVALID_PARAMETER);
            }
            Message reply = Reply(ERROR_SUCCESS);
            for (const auto& entry : manager_.Enumerate(request.Num(1), state)) {
                const SERVICE_STATUS& s = entry.status;
                reply.nums.insert(
                    reply.nums.end(),
                    {s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                     s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint});
                reply.strs.push_back(entry.name);
                reply.strs.push_back(entry.displayName);
            }
            return reply;
        }
        case Op::kQueryConfig: {
            const ClientHandle* handle = Find(request.Num(0), false, SERVICE_QUERY_CONFIG, error);
            if (!handle) {
                return Reply(error);
            }
            const ServiceConfig config = manager_.Config(handle->service);
            Message reply = Reply(
                ERROR_SUCCESS, {config.type, config.startType, config.errorControl, config.tag},
                {config.imagePath, config.group, config.account, config.displayName});
            reply.strs.insert(reply.strs.end(), config.dependencies.begin(),
                              config.dependencies.end());
            return reply;
        }
        case Op::kChangeConfig: {
            const ClientHandle* handle = Find(request.Num(0), false, SERVICE_CHANGE_CONFIG, error);
            if (!handle) {
                return Reply(error);
            }
            ConfigChange change;
            if (request.Num(1) != SERVICE_NO_CHANGE) {
                change.type = request.Num(1);
            }
            if (request.Num(2) != SERVICE_NO_CHANGE) {
                change.startType = request.Num(2);
            }
            if (request.Num(3) != SERVICE_NO_CHANGE) {
                change.errorControl = request.Num(3);
            }
            change.wantTag = request.Num(4) != 0;
            const uint32_t mask = request.Num(6);
            if ((mask & kChangePath) != 0) {
                change.imagePath = request.Str(0);
            }
            if ((mask & kChangeGroup) != 0) {
                change.group = request.Str(1);
            }
            if ((mask & kChangeAccount) != 0) {
                change.account = request.Str(2);
            }
            if ((mask & kChangeDisplay) != 0) {
                change.displayName = request.Str(3);
            }
            if ((mask & kChangeDependencies) != 0) {
                change.dependencies.emplace(request.strs.begin() + 4, request.strs.end());
            }
            DWORD tag = 0;
            error = manager_.ChangeConfig(handle->service, change, tag);
            return Reply(error, {tag});
        }
        case Op::kDisplayName: {
            if (!Find(request.Num(0), true, SC_MANAGER_CONNECT, error)) {
                return Reply(error);
            }
            const auto service = manager_.Find(request.Str(0));
            if (!service) {
                return Reply(ERROR_SERVICE_DOES_NOT_EXIST);
            }
            return Reply(ERROR_SUCCESS, {}, {manager_.Config(service).displayName});
        }
        default:
            return Reply(ERROR_INVALID_FUNCTION);
    }
}

}  // namespace

ScmServer::ScmServer(ServiceManager& manager, uid_t ownerUid)
    : manager_(manager), ownerUid_(ownerUid) {}

bool ScmServer::Listen(const std::string& path, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        error = "socket path too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 ||
        ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 128) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        return false;
    }
    // Anyone may connect: what a peer may do is decided by its credentials.
    ::chmod(path.c_str(), 0666);
    return true;
}

void ScmServer::Run() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                if (errno == EMFILE || errno == ENFILE) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                continue;
            }
            return;  // shut down
        }
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
            ::close(fd);
            continue;
        }
        if (clients_.load() >= kMaxClients) {
            LogEvent(EVENTLOG_WARNING_TYPE, "Too many clients; connection of process " +
                                                std::to_string(credentials.pid) + " refused");
            ::close(fd);
            continue;
        }
        ++clients_;
        std::thread(&ScmServer::Serve, this, fd, credentials.uid, credentials.pid).detach();
    }
}

void ScmServer::Stop() {
    ::shutdown(listenFd_, SHUT_RDWR);
}

void ScmServer::Serve(int fd, uid_t uid, pid_t pid) {
    {
        Session session(manager_, uid == 0 || uid == ownerUid_);
        for (;;) {
            bool bad = false;
            const auto payload = ReadFrame(fd, &bad);
            if (!payload) {
                if (bad) {
                    LogEvent(EVENTLOG_WARNING_TYPE,
                             "Malformed or truncated request from process " + std::to_string(pid) +
                                 " (uid " + std::to_string(uid) + "); connection closed");
                }
                break;
            }
            const auto request = DecodeRequest(*payload);
            if (!request) {
                LogEvent(EVENTLOG_WARNING_TYPE, "Invalid request from process " +
                                                    std::to_string(pid) + " (uid " +
                                                    std::to_string(uid) + "); connection closed");
                break;
            }
            if (!WriteFrame(fd, session.Handle(*request))) {
                break;
            }
        }
    }
    ::close(fd);
    --clients_;
}

}  // namespace kvscm
