// The service-manager client: every operation is one request to the kvetto-scm daemon
// over its Unix socket in the platform root, and one reply. A manager handle owns a
// connection; the service handles opened through it share that connection, so the daemon
// sees all of a program's handles close when the program goes. The first OpenSCManagerA
// that finds no daemon starts one.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/advapi/scm_protocol.h"
#include "win32/kernel/handles.h"
#include "win32/kernel/internal.h"

extern char** environ;

namespace kvwin32 {

namespace {

using kvscm::Message;
using kvscm::Op;

class Connection {
  public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends a request and gives the daemon's reply; nullopt when the daemon has gone.
    std::optional<Message> Call(const Message& request) {
        std::lock_guard lock(mutex_);
        if (!kvscm::WriteFrame(fd_, request)) {
            return std::nullopt;
        }
        const auto payload = kvscm::ReadFrame(fd_);
        if (!payload) {
            return std::nullopt;
        }
        auto reply = kvscm::DecodePayload(*payload);
        if (!reply || reply->op != Op::kReply || reply->nums.empty()) {
            return std::nullopt;
        }
        return reply;
    }

  private:
    std::mutex mutex_;
    int fd_;
};

// What an SC_HANDLE stands for: a manager or a service handle of the daemon.
class ScObject : public KernelObject {
  public:
    ScObject(std::shared_ptr<Connection> connection, uint32_t id, bool manager)
        : connection(std::move(connection)), id(id), manager(manager) {}
    std::shared_ptr<Connection> connection;
    uint32_t id;
    bool manager;
};

int ConnectSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// kvetto-scm beside the program, else beside this library (a build tree), else in the
// programs' directory of the installation this library belongs to.
std::string DaemonPath() {
    std::vector<std::string> candidates{ExecutableDirectory() + "/kvetto-scm"};
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&ConnectSocket), &info) != 0 && info.dli_fname) {
        std::string library = info.dli_fname;
        const auto slash = library.rfind('/');
        if (slash != std::string::npos) {
            candidates.push_back(library.substr(0, slash) + "/kvetto-scm");
        }
    }
    if (const std::string bin = InstalledProgramDirectory(); !bin.empty()) {
        candidates.push_back(bin + "/kvetto-scm");
    }
    for (const std::string& candidate : candidates) {
        // Only absolute paths: a directory that could not be found is never the cwd.
        if (candidate.front() == '/' && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// Starts the daemon without a shell. It detaches itself and its first process ends once
// the daemon listens (or has found another one running), so waiting for it leaves no
// zombie behind.
bool SpawnDaemon() {
    const std::string path = DaemonPath();
    if (path.empty()) {
        return false;
    }
    char* argv[] = {const_cast<char*>("kvetto-scm"), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

std::shared_ptr<Connection> ConnectDaemon(DWORD& error) {
    const std::string path = kvscm::SocketPath(PlatformRoot());
    int fd = ConnectSocket(path);
    if (fd < 0 && (errno == ENOENT || errno == ECONNREFUSED)) {
        if (SpawnDaemon()) {
            // Another client may have started the daemon at the same moment; the one that
            // lost the race ends at once, so give the winner a moment to listen.
            for (int attempt = 0; attempt < 500 && fd < 0; ++attempt) {
                fd = ConnectSocket(path);
                if (fd < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        }
    }
    if (fd < 0) {
        error = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_SERVICE_DOES_NOT_EXIST;
        // The manager itself is missing: Windows reports that its RPC server is unavailable;
        // the nearest code of ours says the database cannot be reached.
        if (error != ERROR_ACCESS_DENIED) {
            error = ERROR_DATABASE_DOES_NOT_EXIST;
        }
        return nullptr;
    }
    return std::make_shared<Connection>(fd);
}

std::shared_ptr<ScObject> Lookup(SC_HANDLE handle, bool wantManager) {
    auto object = LookupHandleAs<ScObject>(reinterpret_cast<HANDLE>(handle));
    if (!object || object->manager != wantManager) {
        return nullptr;
    }
    return object;
}

// One request on a handle; the reply on success, else null with the last error set.
std::optional<Message> Request(const std::shared_ptr<ScObject>& object, Message request) {
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return std::nullopt;
    }
    auto reply = object->connection->Call(request);
    if (!reply) {
        SetLastError(ERROR_NOT_CONNECTED);
        return std::nullopt;
    }
    if (reply->nums[0] != ERROR_SUCCESS) {
        SetLastError(reply->nums[0]);
        return std::nullopt;
    }
    return reply;
}

SC_HANDLE NewHandle(std::shared_ptr<Connection> connection, uint32_t id, bool manager) {
    return reinterpret_cast<SC_HANDLE>(
        RegisterHandle(std::make_shared<ScObject>(std::move(connection), id, manager)));
}

std::vector<std::string> SplitMultiString(LPCSTR multi) {
    std::vector<std::string> out;
    if (multi == nullptr) {
        return out;
    }
    for (const char* p = multi; *p != '\0'; p += std::strlen(p) + 1) {
        out.emplace_back(p);
    }
    return out;
}

void FillStatus(const Message& reply, size_t first, SERVICE_STATUS& status) {
    DWORD* fields[] = {&status.dwServiceType,
                       &status.dwCurrentState,
                       &status.dwControlsAccepted,
                       &status.dwWin32ExitCode,
                       &status.dwServiceSpecificExitCode,
                       &status.dwCheckPoint,
                       &status.dwWaitHint};
    for (size_t i = 0; i < 7; ++i) {
        *fields[i] = reply.Num(first + i);
    }
}

std::string Text(LPCSTR text) {
    return text != nullptr ? std::string(text) : std::string();
}

// Lays out strings after a fixed record in a caller's buffer.
class BufferWriter {
  public:
    BufferWriter(BYTE* buffer, size_t size, size_t used)
        : buffer_(buffer), size_(size), used_(used) {}
    LPSTR Put(const std::string& text) { return Put(text.c_str(), text.size() + 1); }
    LPSTR Put(const char* data, size_t size) {
        LPSTR at = reinterpret_cast<LPSTR>(buffer_ + used_);
        std::memcpy(at, data, size);
        used_ += size;
        return at;
    }
    size_t Used() const { return used_; }
    size_t Size() const { return size_; }

  private:
    BYTE* buffer_;
    size_t size_;
    size_t used_;
};

}  // namespace

}  // namespace kvwin32

using namespace kvwin32;

SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName,
                                DWORD dwDesiredAccess) {
    if (lpMachineName != nullptr && *lpMachineName != '\0') {
        SetLastError(ERROR_NOT_SUPPORTED);  // only the local manager is reachable
        return nullptr;
    }
    if (lpDatabaseName != nullptr && FoldName(lpDatabaseName) != FoldName("ServicesActive")) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    DWORD error = ERROR_SUCCESS;
    auto connection = ConnectDaemon(error);
    if (!connection) {
        SetLastError(error);
        return nullptr;
    }
    const auto reply = connection->Call(Message{Op::kOpenManager, {dwDesiredAccess}, {}});
    if (!reply) {
        SetLastError(ERROR_NOT_CONNECTED);
        return nullptr;
    }
    if (reply->nums[0] != ERROR_SUCCESS) {
        SetLastError(reply->nums[0]);
        return nullptr;
    }
    return NewHandle(connection, reply->Num(1), true);
}

SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) {
    const auto manager = Lookup(hSCManager, true);
    if (manager && lpServiceName == nullptr) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    const auto reply = Request(manager, Message{Op::kOpenService,
                                                {manager ? manager->id : 0, dwDesiredAccess},
                                                {Text(lpServiceName)}});
    return reply ? NewHandle(manager->connection, reply->Num(1), false) : nullptr;
}

SC_HANDLE WINAPI CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
                                DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                                LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCSTR lpDependencies,
                                LPCSTR lpServiceStartName, LPCSTR lpPassword) {
    const auto manager = Lookup(hSCManager, true);
    if (manager && (lpServiceName == nullptr || lpBinaryPathName == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The password goes no further than this flag: the manager never needs it, since it
    // switches accounts by its own right, and so it is never stored or logged anywhere.
    Message request{
        Op::kCreateService,
        {manager ? manager->id : 0, dwDesiredAccess, dwServiceType, dwStartType, dwErrorControl,
         lpdwTagId != nullptr ? 1u : 0u, lpPassword != nullptr ? 1u : 0u},
        {Text(lpServiceName), Text(lpDisplayName), Text(lpBinaryPathName), Text(lpLoadOrderGroup),
         Text(lpServiceStartName)}};
    for (std::string& dependency : SplitMultiString(lpDependencies)) {
        request.strs.push_back(std::move(dependency));
    }
    const auto reply = Request(manager, std::move(request));
    if (!reply) {
        return nullptr;
    }
    if (lpdwTagId != nullptr) {
        *lpdwTagId = reply->Num(2);
    }
    return NewHandle(manager->connection, reply->Num(1), false);
}

BOOL WINAPI DeleteService(SC_HANDLE hService) {
    const auto service = Lookup(hService, false);
    return Request(service, Message{Op::kDeleteService, {service ? service->id : 0}, {}}) ? TRUE
                                                                                          : FALSE;
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
    const auto service = Lookup(hService, false);
    if (service && lpServiceStatus == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto reply = Request(service, Message{Op::kQueryStatus, {service ? service->id : 0}, {}});
    if (!reply) {
        return FALSE;
    }
    FillStatus(*reply, 1, *lpServiceStatus);
    return TRUE;
}

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer,
                                 DWORD cbBufSize, LPDWORD pcbBytesNeeded) {
    const auto service = Lookup(hService, false);
    if (service && InfoLevel != SC_STATUS_PROCESS_INFO) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (service && pcbBytesNeeded == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (service && (lpBuffer == nullptr || cbBufSize < sizeof(SERVICE_STATUS_PROCESS))) {
        *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const auto reply = Request(service, Message{Op::kQueryStatus, {service ? service->id : 0}, {}});
    if (!reply) {
        return FALSE;
    }
    SERVICE_STATUS status{};
    FillStatus(*reply, 1, status);
    SERVICE_STATUS_PROCESS process{};
    std::memcpy(&process, &status, sizeof status);
    process.dwProcessId = reply->Num(8);
    std::memcpy(lpBuffer, &process, sizeof process);
    *pcbBytesNeeded = sizeof process;
    return TRUE;
}

BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
    const auto service = Lookup(hService, false);
    if (service && lpServiceStatus == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!service) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const auto reply =
        service->connection->Call(Message{Op::kControl, {service->id, dwControl}, {}});
    if (!reply) {
        SetLastError(ERROR_NOT_CONNECTED);
        return FALSE;
    }
    // The latest status comes back with the refusals that concern the service's state, as
    // on Windows, so that a caller sees why its control was not delivered.
    if (reply->nums.size() >= 8) {
        FillStatus(*reply, 1, *lpServiceStatus);
    }
    if (reply->nums[0] != ERROR_SUCCESS) {
        SetLastError(reply->nums[0]);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors) {
    const auto service = Lookup(hService, false);
    Message request{Op::kStart, {service ? service->id : 0}, {}};
    if (dwNumServiceArgs > 1024) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (DWORD i = 0; i < dwNumServiceArgs; ++i) {
        if (lpServiceArgVectors == nullptr || lpServiceArgVectors[i] == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        request.strs.emplace_back(lpServiceArgVectors[i]);
    }
    return Request(service, std::move(request)) ? TRUE : FALSE;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
    auto object = LookupHandleAs<ScObject>(reinterpret_cast<HANDLE>(hSCObject));
    if (!object || !ReleaseHandle(reinterpret_cast<HANDLE>(hSCObject))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The handle is gone on this side whatever the daemon says; a daemon that went away
    // has dropped its side with the connection.
    object->connection->Call(Message{Op::kClose, {object->id}, {}});
    return TRUE;
}

BOOL WINAPI EnumServicesStatusA(SC_HANDLE hSCManager, DWORD dwServiceType, DWORD dwServiceState,
                                LPENUM_SERVICE_STATUSA lpServices, DWORD cbBufSize,
                                LPDWORD pcbBytesNeeded, LPDWORD lpServicesReturned,
                                LPDWORD lpResumeHandle) {
    const auto manager = Lookup(hSCManager, true);
    if (manager && (pcbBytesNeeded == nullptr || lpServicesReturned == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto reply = Request(
        manager,
        Message{Op::kEnumerate, {manager ? manager->id : 0, dwServiceType, dwServiceState}, {}});
    if (!reply) {
        return FALSE;
    }
    const size_t count = reply->strs.size() / 2;
    const size_t first = lpResumeHandle != nullptr ? *lpResumeHandle : 0;
    auto need = [&](size_t i) {
        return sizeof(ENUM_SERVICE_STATUSA) + reply->strs[2 * i].size() + 1 +
               reply->strs[2 * i + 1].size() + 1;
    };
    // How many fit: the records first, then all their strings behind them.
    size_t fit = 0;
    size_t used = 0;
    while (first + fit < count && used + need(first + fit) <= cbBufSize && lpServices != nullptr) {
        used += need(first + fit);
        ++fit;
    }
    BufferWriter writer(reinterpret_cast<BYTE*>(lpServices), cbBufSize,
                        fit * sizeof(ENUM_SERVICE_STATUSA));
    for (size_t k = 0; k < fit; ++k) {
        const size_t i = first + k;
        ENUM_SERVICE_STATUSA& entry = lpServices[k];
        entry.lpServiceName = writer.Put(reply->strs[2 * i]);
        entry.lpDisplayName = writer.Put(reply->strs[2 * i + 1]);
        FillStatus(*reply, 1 + 7 * i, entry.ServiceStatus);
    }
    *lpServicesReturned = static_cast<DWORD>(fit);
    size_t rest = 0;
    for (size_t i = first + fit; i < count; ++i) {
        rest += need(i);
    }
    *pcbBytesNeeded = static_cast<DWORD>(rest);
    if (first + fit < count) {
        if (lpResumeHandle != nullptr) {
            *lpResumeHandle = static_cast<DWORD>(first + fit);
        }
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    if (lpResumeHandle != nullptr) {
        *lpResumeHandle = 0;
    }
    return TRUE;
}

BOOL WINAPI GetServiceDisplayNameA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPSTR lpDisplayName,
                                   LPDWORD lpcchBuffer) {
    const auto manager = Lookup(hSCManager, true);
    if (manager && (lpServiceName == nullptr || lpcchBuffer == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto reply = Request(
        manager, Message{Op::kDisplayName, {manager ? manager->id : 0}, {Text(lpServiceName)}});
    if (!reply) {
        return FALSE;
    }
    const std::string& display = reply->Str(0);
    if (lpDisplayName == nullptr || *lpcchBuffer <= display.size()) {
        *lpcchBuffer = static_cast<DWORD>(display.size());
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpDisplayName, display.c_str(), display.size() + 1);
    *lpcchBuffer = static_cast<DWORD>(display.size());
    return TRUE;
}

BOOL WINAPI QueryServiceConfigA(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGA lpServiceConfig,
                                DWORD cbBufSize, LPDWORD pcbBytesNeeded) {
    const auto service = Lookup(hService, false);
    if (service && pcbBytesNeeded == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto reply = Request(service, Message{Op::kQueryConfig, {service ? service->id : 0}, {}});
    if (!reply) {
        return FALSE;
    }
    // strs: path, group, account, display, dependencies...
    std::string dependencies;
    for (size_t i = 4; i < reply->strs.size(); ++i) {
        dependencies += reply->strs[i];
        dependencies.push_back('\0');
    }
    dependencies.push_back('\0');
    size_t need = sizeof(QUERY_SERVICE_CONFIGA) + dependencies.size();
    for (size_t i = 0; i < 4; ++i) {
        need += reply->Str(i).size() + 1;
    }
    *pcbBytesNeeded = static_cast<DWORD>(need);
    if (lpServiceConfig == nullptr || cbBufSize < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    BufferWriter writer(reinterpret_cast<BYTE*>(lpServiceConfig), cbBufSize,
                        sizeof(QUERY_SERVICE_CONFIGA));
    lpServiceConfig->dwServiceType = reply->Num(1);
    lpServiceConfig->dwStartType = reply->Num(2);
    lpServiceConfig->dwErrorControl = reply->Num(3);
    lpServiceConfig->dwTagId = reply->Num(4);
    lpServiceConfig->lpBinaryPathName = writer.Put(reply->Str(0));
    lpServiceConfig->lpLoadOrderGroup = writer.Put(reply->Str(1));
    lpServiceConfig->lpServiceStartName = writer.Put(reply->Str(2));
    lpServiceConfig->lpDisplayName = writer.Put(reply->Str(3));
    lpServiceConfig->lpDependencies = writer.Put(dependencies.data(), dependencies.size());
    return TRUE;
}

BOOL WINAPI ChangeServiceConfigA(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType,
                                 DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                                 LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCSTR lpDependencies,
                                 LPCSTR lpServiceStartName, LPCSTR lpPassword,
                                 LPCSTR lpDisplayName) {
    const auto service = Lookup(hService, false);
    uint32_t mask = 0;
    mask |= lpBinaryPathName != nullptr ? uint32_t{kvscm::kChangePath} : 0u;
    mask |= lpLoadOrderGroup != nullptr ? uint32_t{kvscm::kChangeGroup} : 0u;
    mask |= lpServiceStartName != nullptr ? uint32_t{kvscm::kChangeAccount} : 0u;
    mask |= lpDisplayName != nullptr ? uint32_t{kvscm::kChangeDisplay} : 0u;
    mask |= lpDependencies != nullptr ? uint32_t{kvscm::kChangeDependencies} : 0u;
    Message request{Op::kChangeConfig,
                    {service ? service->id : 0, dwServiceType, dwStartType, dwErrorControl,
                     lpdwTagId != nullptr ? 1u : 0u, lpPassword != nullptr ? 1u : 0u, mask},
                    {Text(lpBinaryPathName), Text(lpLoadOrderGroup), Text(lpServiceStartName),
                     Text(lpDisplayName)}};
    for (std::string& dependency : SplitMultiString(lpDependencies)) {
        request.strs.push_back(std::move(dependency));
    }
    const auto reply = Request(service, std::move(request));
    if (!reply) {
        return FALSE;
    }
    if (lpdwTagId != nullptr) {
        *lpdwTagId = reply->Num(1);
    }
    return TRUE;
}
