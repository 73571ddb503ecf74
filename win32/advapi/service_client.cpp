// The service-manager client: every operation is one request to the kvetto-scm daemon
// over its Unix socket in the platform root, and one reply. A manager handle owns a
// connection; the service handles opened through it share that connection, so the daemon
// sees all of a program's handles close when the program goes; since the daemon's handles
// belong to that connection, a request is never sent again over another one. The first
// OpenSCManagerA that finds no daemon starts one. A machine name reaches that machine's manager
// through ssh (remote_manager.h): the same frames then travel over the ssh child's stdin/stdout.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/advapi/manager_connection.h"
#include "win32/advapi/remote_manager.h"
#include "win32/advapi/scm_protocol.h"
#include "win32/kernel/handles.h"
#include "win32/kernel/internal.h"
#include "win32/kernel/multi_string.h"
#include "win32/kernel/unix_socket.h"

extern char** environ;

namespace kvwin32 {

namespace {

using kvscm::Message;
using kvscm::Op;

// What an SC_HANDLE stands for: a manager or a service handle of the daemon.
class ScObject : public KernelObject {
  public:
    ScObject(std::shared_ptr<ManagerConnection> connection, uint32_t id, bool manager)
        : connection(std::move(connection)), id(id), manager(manager) {}
    std::shared_ptr<ManagerConnection> connection;
    uint32_t id;
    bool manager;
};

int ConnectSocket(const std::string& path) {
    return ConnectUnix(path, SOCK_STREAM);
}

// Why this thread's latest connection to a local manager failed, beyond its code.
thread_local std::string lastLocalDiagnostic;

// kvetto-scm beside the program, else beside this library (a build tree), else in the
// programs' directory of the installation this library belongs to. "" when none is there,
// with the places looked at in `tried`.
std::string DaemonPath(std::vector<std::string>& tried) {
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
        if (candidate.front() != '/') {
            continue;
        }
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (std::find(tried.begin(), tried.end(), candidate) == tried.end()) {
            tried.push_back(candidate);
        }
    }
    return {};
}

// Names a problem on standard error once per process (as well as in the diagnostic), so
// that a program that only shows an error code still tells its user what was missing.
void ReportOnce(const std::string& text) {
    static std::mutex mutex;
    static std::vector<std::string> said;
    std::lock_guard lock(mutex);
    if (std::find(said.begin(), said.end(), text) == said.end()) {
        said.push_back(text);
        std::fprintf(stderr, "kvetto: %s\n", text.c_str());
        std::fflush(stderr);
    }
}

// Starts the daemon without a shell. It detaches itself and its first process ends once
// the daemon listens (or has found another one running), so waiting for it leaves no
// zombie behind.
bool SpawnDaemon() {
    std::vector<std::string> tried;
    const std::string path = DaemonPath(tried);
    if (path.empty()) {
        std::string places;
        for (const std::string& place : tried) {
            places += (places.empty() ? "" : ", ") + place;
        }
        lastLocalDiagnostic =
            "cannot start a service manager for " + PlatformRoot() + ": no kvetto-scm at " + places;
        ReportOnce(lastLocalDiagnostic);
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

// Only root or the owner of the platform root starts its manager (anyone else is a client
// of the one that runs), and never in a root named by KVETTO_ROOT that does not exist.
bool MayStartDaemon(DWORD& refusal) {
    const int saved = errno;
    std::string message;
    refusal = StoresBrokered() ? ERROR_DATABASE_DOES_NOT_EXIST : EnsurePlatformRoot(message);
    errno = saved;
    return refusal == ERROR_SUCCESS;
}

}  // namespace

int ConnectLocalManager(DWORD& error) {
    lastLocalDiagnostic.clear();
    const std::string path = kvscm::SocketPath(PlatformRoot());
    int fd = ConnectSocket(path);
    int connectError = errno;  // what the looking and spawning below leave in errno is not it
    DWORD refusal = ERROR_SUCCESS;
    if (fd < 0 && (connectError == ENOENT || connectError == ECONNREFUSED) &&
        MayStartDaemon(refusal)) {
        if (SpawnDaemon()) {
            // Another client may have started the daemon at the same moment; the one that
            // lost the race ends at once, so give the winner a moment to listen.
            for (int attempt = 0; attempt < 500 && fd < 0; ++attempt) {
                fd = ConnectSocket(path);
                connectError = errno;
                if (fd < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        }
    }
    if (fd < 0 && refusal != ERROR_SUCCESS) {
        if (refusal == ERROR_DATABASE_DOES_NOT_EXIST) {
            lastLocalDiagnostic = "no manager runs for " + PlatformRoot() +
                                  ", and only root or the owner of that root starts one";
        }
        error = refusal;
        return -1;
    }
    if (fd < 0) {
        // The manager itself is missing: Windows reports that its RPC server is unavailable;
        // the nearest code of ours says the database cannot be reached.
        error = connectError == EACCES ? ERROR_ACCESS_DENIED : ERROR_DATABASE_DOES_NOT_EXIST;
        return -1;
    }
    return fd;
}

std::string LastLocalManagerDiagnostic() {
    return lastLocalDiagnostic;
}

namespace {

std::shared_ptr<ManagerConnection> ConnectDaemon(DWORD& error) {
    const int fd = ConnectLocalManager(error);
    return fd < 0 ? nullptr
                  : std::make_shared<ManagerConnection>(fd, kvscm::SocketPath(PlatformRoot()));
}

std::shared_ptr<ScObject> Lookup(SC_HANDLE handle, bool wantManager) {
    auto object = LookupHandleAs<ScObject>(reinterpret_cast<HANDLE>(handle));
    if (!object || object->manager != wantManager) {
        return nullptr;
    }
    return object;
}

// One request and its typed reply. The reply when the daemon granted it; otherwise nullopt
// with the last error set to the daemon's refusal (or to why there was no answer).
template <typename Reply, typename Request>
std::optional<Reply> Ask(const std::shared_ptr<ManagerConnection>& connection,
                         const Request& request) {
    Message message;
    const DWORD error = connection->Call(kvscm::Pack(request), message);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return std::nullopt;
    }
    const uint32_t refusal = *kvscm::ReplyError(message);
    if (refusal != ERROR_SUCCESS) {
        SetLastError(refusal);
        return std::nullopt;
    }
    auto reply = kvscm::Unpack<Reply>(message);
    if (!reply) {
        SetLastError(ERROR_INVALID_DATA);  // a reply of another shape: not our daemon
    }
    return reply;
}

// The same on a handle, which must be valid.
template <typename Reply, typename Request>
std::optional<Reply> Ask(const std::shared_ptr<ScObject>& object, const Request& request) {
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return std::nullopt;
    }
    return Ask<Reply>(object->connection, request);
}

SC_HANDLE NewHandle(std::shared_ptr<ManagerConnection> connection, uint32_t id, bool manager) {
    return reinterpret_cast<SC_HANDLE>(
        RegisterHandle(std::make_shared<ScObject>(std::move(connection), id, manager)));
}

// The calls that open a handle clear the last error when they succeed, as Windows' do, so
// that a caller who checks it after a success does not see an older failure.
SC_HANDLE Succeeded(SC_HANDLE handle) {
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// Lays out strings after the fixed records in a caller's buffer.
class BufferWriter {
  public:
    BufferWriter(BYTE* buffer, size_t used) : buffer_(buffer), used_(used) {}
    LPSTR Put(const std::string& text) { return Put(text.c_str(), text.size() + 1); }
    LPSTR Put(const char* data, size_t size) {
        LPSTR at = reinterpret_cast<LPSTR>(buffer_ + used_);
        std::memcpy(at, data, size);
        used_ += size;
        return at;
    }

  private:
    BYTE* buffer_;
    size_t used_;
};

// The name lookups' answer in a caller's buffer of `*size` characters. Windows sizes the A
// forms' answers as their W forms do, two bytes a character, so a buffer too small learns
// twice the length; one of the length and its terminator is enough, and then the size is
// left as the caller passed it, as Windows' A forms leave it.
BOOL CopyName(const std::string& name, LPSTR buffer, LPDWORD size) {
    if (buffer == nullptr || *size <= name.size()) {
        *size = static_cast<DWORD>(std::min<size_t>(name.size() * 2, UINT32_MAX));
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return TRUE;
}

// A failed lookup leaves an empty string in the caller's buffer, not what was there; the
// last error is the lookup's.
BOOL ClearNameOnFailure(LPSTR buffer, LPDWORD size) {
    if (buffer != nullptr && size != nullptr && *size > 0) {
        buffer[0] = '\0';
    }
    return FALSE;
}

DWORD ClampToDword(size_t value) {
    return static_cast<DWORD>(std::min<size_t>(value, UINT32_MAX));
}

// What an enumeration gathered for a caller's buffer.
struct Gathered {
    std::vector<kvscm::EnumEntry> entries;  // those that fit
    bool complete = false;                  // nothing is left after them
    uint32_t resume = 0;                    // where the rest begins
    size_t bytesNeeded = 0;                 // what the rest takes
    DWORD error = ERROR_SUCCESS;            // a failure of the daemon (last error set)
};

// Fetches pages from `resume` on and keeps the entries that fit in `capacity` bytes, each
// taking `record` bytes and its two strings. `request` gives the request for a resume point.
template <typename MakeRequest>
Gathered Gather(const std::shared_ptr<ScObject>& object, uint32_t resume, size_t capacity,
                size_t record, MakeRequest makeRequest) {
    Gathered out;
    size_t used = 0;
    for (;;) {
        const auto page = Ask<kvscm::EnumerateReply>(object, makeRequest(resume));
        if (!page) {
            out.error = GetLastError();
            return out;
        }
        for (size_t i = 0; i < page->entries.size(); ++i) {
            const auto& entry = page->entries[i];
            const size_t need = record + entry.name.size() + 1 + entry.displayName.size() + 1;
            if (used + need > capacity) {
                // This one and everything after it are left for the next call.
                out.resume = resume + static_cast<uint32_t>(i);
                for (size_t k = i; k < page->entries.size(); ++k) {
                    out.bytesNeeded += record + page->entries[k].name.size() + 1 +
                                       page->entries[k].displayName.size() + 1;
                }
                out.bytesNeeded += size_t{page->remaining} * record + page->remainingText;
                return out;
            }
            used += need;
            out.entries.push_back(entry);
        }
        if (page->next == 0) {
            out.complete = true;
            return out;
        }
        resume = page->next;
    }
}

// Writes the records and, behind all of them, their strings.
template <typename Record, typename Fill>
void Lay(const std::vector<kvscm::EnumEntry>& entries, BYTE* buffer, Fill fill) {
    BufferWriter writer(buffer, entries.size() * sizeof(Record));
    auto* records = reinterpret_cast<Record*>(buffer);
    for (size_t i = 0; i < entries.size(); ++i) {
        records[i].lpServiceName = writer.Put(entries[i].name);
        records[i].lpDisplayName = writer.Put(entries[i].displayName);
        fill(records[i], entries[i]);
    }
}

void FillStatus(ENUM_SERVICE_STATUSA& record, const kvscm::EnumEntry& entry) {
    record.ServiceStatus = entry.status;
}

void FillProcess(ENUM_SERVICE_STATUS_PROCESSA& record, const kvscm::EnumEntry& entry) {
    SERVICE_STATUS_PROCESS& p = record.ServiceStatusProcess;
    std::memcpy(&p, &entry.status, sizeof entry.status);
    p.dwProcessId = entry.pid;
    p.dwServiceFlags = entry.flags;
}

// The paging contract of EnumServicesStatusA and ExA: as many entries as the buffer holds;
// ERROR_MORE_DATA with the bytes the rest needs and the resume point when some are left.
template <typename Record, typename Fill>
BOOL EnumServicesPaged(SC_HANDLE hSCManager, kvscm::EnumerateRequest request, BYTE* buffer,
                       DWORD cbBufSize, LPDWORD pcbBytesNeeded, LPDWORD lpServicesReturned,
                       LPDWORD lpResumeHandle, Fill fill) {
    // A failure leaves no count behind from an earlier call; but a call without a place
    // for one of the two counts is refused before it writes anything, and the caller's
    // other variable keeps its value, as on Windows. Windows looks at the handle before
    // the out-pointers.
    const bool counted = pcbBytesNeeded != nullptr && lpServicesReturned != nullptr;
    if (counted) {
        *pcbBytesNeeded = 0;
        *lpServicesReturned = 0;
    }
    const auto manager = Lookup(hSCManager, true);
    if (!manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!counted) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    request.manager = manager->id;
    const size_t capacity = buffer != nullptr ? cbBufSize : 0;
    const Gathered got = Gather(manager, lpResumeHandle != nullptr ? *lpResumeHandle : 0, capacity,
                                sizeof(Record), [&](uint32_t resume) {
                                    request.resume = resume;
                                    return request;
                                });
    if (got.error != ERROR_SUCCESS) {
        SetLastError(got.error);
        return FALSE;
    }
    Lay<Record>(got.entries, buffer, fill);
    *lpServicesReturned = static_cast<DWORD>(got.entries.size());
    *pcbBytesNeeded = ClampToDword(got.bytesNeeded);
    if (lpResumeHandle != nullptr) {
        *lpResumeHandle = got.complete ? 0 : got.resume;
    }
    if (!got.complete) {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

}  // namespace kvwin32

using namespace kvwin32;
using namespace kvscm;

SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName,
                                DWORD dwDesiredAccess) {
    bool local = true;
    std::string host;
    if (const DWORD invalid = ParseMachineName(lpMachineName, local, host);
        invalid != ERROR_SUCCESS) {
        SetLastError(invalid);
        return nullptr;
    }
    // The failed-services database exists on Windows but cannot be opened; any other name
    // is not one of a database.
    if (lpDatabaseName != nullptr && FoldName(lpDatabaseName) != FoldName("ServicesActive")) {
        SetLastError(FoldName(lpDatabaseName) == FoldName("ServicesFailed")
                         ? ERROR_DATABASE_DOES_NOT_EXIST
                         : ERROR_INVALID_NAME);
        return nullptr;
    }
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<ManagerConnection> connection;
    if (local) {
        connection = ConnectDaemon(error);
    } else if (auto link = ConnectRemoteManager(host, error)) {
        connection = std::make_shared<ManagerConnection>(std::move(link));
    }
    if (!connection) {
        SetLastError(error);
        return nullptr;
    }
    const auto reply = Ask<HandleReply>(connection, OpenManagerRequest{dwDesiredAccess});
    return reply ? Succeeded(NewHandle(connection, reply->handle, true)) : nullptr;
}

SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) {
    const auto manager = Lookup(hSCManager, true);
    if (manager && lpServiceName == nullptr) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    const auto reply = Ask<HandleReply>(
        manager,
        OpenServiceRequest{manager ? manager->id : 0, dwDesiredAccess, Text(lpServiceName)});
    return reply ? Succeeded(NewHandle(manager->connection, reply->handle, false)) : nullptr;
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
    CreateServiceRequest request;
    request.manager = manager ? manager->id : 0;
    request.access = dwDesiredAccess;
    request.type = dwServiceType;
    request.start = dwStartType;
    request.errorControl = dwErrorControl;
    request.wantTag = lpdwTagId != nullptr ? 1 : 0;
    request.hasPassword = lpPassword != nullptr ? 1 : 0;
    request.name = Text(lpServiceName);
    request.displayName = Text(lpDisplayName);
    request.imagePath = Text(lpBinaryPathName);
    request.group = Text(lpLoadOrderGroup);
    request.account = Text(lpServiceStartName);
    request.dependencies = SplitMultiString(lpDependencies);
    const auto reply = Ask<CreateServiceReply>(manager, request);
    if (!reply) {
        return nullptr;
    }
    if (lpdwTagId != nullptr) {
        *lpdwTagId = reply->tag;
    }
    return Succeeded(NewHandle(manager->connection, reply->handle, false));
}

BOOL WINAPI DeleteService(SC_HANDLE hService) {
    const auto service = Lookup(hService, false);
    return Ask<ErrorReply>(service, DeleteServiceRequest{service ? service->id : 0}) ? TRUE : FALSE;
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
    const auto service = Lookup(hService, false);
    if (service && lpServiceStatus == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto reply = Ask<StatusReply>(service, QueryStatusRequest{service ? service->id : 0});
    if (!reply) {
        return FALSE;
    }
    *lpServiceStatus = reply->status;
    return TRUE;
}

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer,
                                 DWORD cbBufSize, LPDWORD pcbBytesNeeded) {
    // Windows checks the level before it looks at the handle.
    if (InfoLevel != SC_STATUS_PROCESS_INFO) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    const auto service = Lookup(hService, false);
    if (service && pcbBytesNeeded == nullptr) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    if (service && (lpBuffer == nullptr || cbBufSize < sizeof(SERVICE_STATUS_PROCESS))) {
        *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const auto reply = Ask<StatusReply>(service, QueryStatusRequest{service ? service->id : 0});
    if (!reply) {
        return FALSE;
    }
    SERVICE_STATUS_PROCESS process{};
    std::memcpy(&process, &reply->status, sizeof reply->status);
    process.dwProcessId = reply->pid;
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
    Message message;
    const DWORD error =
        service->connection->Call(Pack(ControlRequest{service->id, dwControl}), message);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    // The latest status comes back with the refusals that concern the service's state, as
    // on Windows, so that a caller sees why its control was not delivered.
    if (const auto reply = Unpack<ControlReply>(message)) {
        if (reply->hasStatus != 0) {
            *lpServiceStatus = reply->status;
        }
        if (reply->error != ERROR_SUCCESS) {
            SetLastError(reply->error);
            return FALSE;
        }
        return TRUE;
    }
    const uint32_t refusal = *ReplyError(message);
    SetLastError(refusal != ERROR_SUCCESS ? refusal : ERROR_INVALID_DATA);
    return FALSE;
}

BOOL WINAPI StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors) {
    const auto service = Lookup(hService, false);
    StartRequest request{service ? service->id : 0, {}};
    if (dwNumServiceArgs > kMaxStartArguments) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (DWORD i = 0; i < dwNumServiceArgs; ++i) {
        if (lpServiceArgVectors == nullptr || lpServiceArgVectors[i] == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        request.arguments.emplace_back(lpServiceArgVectors[i]);
    }
    return Ask<ErrorReply>(service, request) ? TRUE : FALSE;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
    auto object = LookupHandleAs<ScObject>(reinterpret_cast<HANDLE>(hSCObject));
    if (!object || !ReleaseHandle(reinterpret_cast<HANDLE>(hSCObject))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The handle is gone on this side whatever the daemon says; a daemon that went away
    // has dropped its side with the connection.
    Message ignored;
    object->connection->Call(Pack(CloseRequest{object->id}), ignored);
    return TRUE;
}

BOOL WINAPI EnumServicesStatusA(SC_HANDLE hSCManager, DWORD dwServiceType, DWORD dwServiceState,
                                LPENUM_SERVICE_STATUSA lpServices, DWORD cbBufSize,
                                LPDWORD pcbBytesNeeded, LPDWORD lpServicesReturned,
                                LPDWORD lpResumeHandle) {
    EnumerateRequest request;
    request.type = dwServiceType;
    request.state = dwServiceState;
    return EnumServicesPaged<ENUM_SERVICE_STATUSA>(
        hSCManager, request, reinterpret_cast<BYTE*>(lpServices), cbBufSize, pcbBytesNeeded,
        lpServicesReturned, lpResumeHandle, FillStatus);
}

BOOL WINAPI EnumServicesStatusExA(SC_HANDLE hSCManager, SC_ENUM_TYPE InfoLevel, DWORD dwServiceType,
                                  DWORD dwServiceState, LPBYTE lpServices, DWORD cbBufSize,
                                  LPDWORD pcbBytesNeeded, LPDWORD lpServicesReturned,
                                  LPDWORD lpResumeHandle, LPCSTR pszGroupName) {
    if (InfoLevel != SC_ENUM_PROCESS_INFO) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    EnumerateRequest request;
    request.type = dwServiceType;
    request.state = dwServiceState;
    request.byGroup = pszGroupName != nullptr ? 1 : 0;
    request.group = Text(pszGroupName);
    return EnumServicesPaged<ENUM_SERVICE_STATUS_PROCESSA>(
        hSCManager, request, lpServices, cbBufSize, pcbBytesNeeded, lpServicesReturned,
        lpResumeHandle, FillProcess);
}

BOOL WINAPI EnumDependentServicesA(SC_HANDLE hService, DWORD dwServiceState,
                                   LPENUM_SERVICE_STATUSA lpServices, DWORD cbBufSize,
                                   LPDWORD pcbBytesNeeded, LPDWORD lpServicesReturned) {
    const auto service = Lookup(hService, false);
    if (!service) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (pcbBytesNeeded == nullptr || lpServicesReturned == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // There is no resume point: the list comes whole or not at all, and a buffer too small
    // learns the size of the whole list.
    const size_t capacity = lpServices != nullptr ? cbBufSize : 0;
    const Gathered got =
        Gather(service, 0, capacity, sizeof(ENUM_SERVICE_STATUSA), [&](uint32_t resume) {
            return EnumDependentsRequest{service->id, dwServiceState, resume};
        });
    if (got.error != ERROR_SUCCESS) {
        SetLastError(got.error);
        return FALSE;
    }
    if (!got.complete) {
        size_t whole = got.bytesNeeded;
        for (const auto& entry : got.entries) {
            whole +=
                sizeof(ENUM_SERVICE_STATUSA) + entry.name.size() + 1 + entry.displayName.size() + 1;
        }
        *pcbBytesNeeded = ClampToDword(whole);
        *lpServicesReturned = 0;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    Lay<ENUM_SERVICE_STATUSA>(got.entries, reinterpret_cast<BYTE*>(lpServices), FillStatus);
    *lpServicesReturned = static_cast<DWORD>(got.entries.size());
    *pcbBytesNeeded = 0;
    return TRUE;
}

BOOL WINAPI GetServiceDisplayNameA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPSTR lpDisplayName,
                                   LPDWORD lpcchBuffer) {
    const auto manager = Lookup(hSCManager, true);
    if (manager && (lpServiceName == nullptr || lpcchBuffer == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto reply = Ask<DisplayNameReply>(
        manager, DisplayNameRequest{manager ? manager->id : 0, Text(lpServiceName)});
    if (!reply) {
        return ClearNameOnFailure(lpDisplayName, lpcchBuffer);
    }
    return CopyName(reply->displayName, lpDisplayName, lpcchBuffer);
}

BOOL WINAPI GetServiceKeyNameA(SC_HANDLE hSCManager, LPCSTR lpDisplayName, LPSTR lpServiceName,
                               LPDWORD lpcchBuffer) {
    const auto manager = Lookup(hSCManager, true);
    if (manager && (lpDisplayName == nullptr || lpcchBuffer == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto reply =
        Ask<KeyNameReply>(manager, KeyNameRequest{manager ? manager->id : 0, Text(lpDisplayName)});
    if (!reply) {
        return ClearNameOnFailure(lpServiceName, lpcchBuffer);
    }
    return CopyName(reply->name, lpServiceName, lpcchBuffer);
}

BOOL WINAPI QueryServiceConfigA(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGA lpServiceConfig,
                                DWORD cbBufSize, LPDWORD pcbBytesNeeded) {
    const auto service = Lookup(hService, false);
    if (service && pcbBytesNeeded == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto reply = Ask<ConfigReply>(service, QueryConfigRequest{service ? service->id : 0});
    if (!reply) {
        return FALSE;
    }
    std::string dependencies;
    for (const std::string& dependency : reply->dependencies) {
        dependencies += dependency;
        dependencies.push_back('\0');
    }
    dependencies.push_back('\0');
    const size_t need = sizeof(QUERY_SERVICE_CONFIGA) + reply->imagePath.size() + 1 +
                        reply->group.size() + 1 + reply->account.size() + 1 +
                        reply->displayName.size() + 1 + dependencies.size();
    *pcbBytesNeeded = static_cast<DWORD>(need);
    if (lpServiceConfig == nullptr || cbBufSize < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    BufferWriter writer(reinterpret_cast<BYTE*>(lpServiceConfig), sizeof(QUERY_SERVICE_CONFIGA));
    lpServiceConfig->dwServiceType = reply->type;
    lpServiceConfig->dwStartType = reply->start;
    lpServiceConfig->dwErrorControl = reply->errorControl;
    lpServiceConfig->dwTagId = reply->tag;
    lpServiceConfig->lpBinaryPathName = writer.Put(reply->imagePath);
    lpServiceConfig->lpLoadOrderGroup = writer.Put(reply->group);
    lpServiceConfig->lpServiceStartName = writer.Put(reply->account);
    lpServiceConfig->lpDisplayName = writer.Put(reply->displayName);
    lpServiceConfig->lpDependencies = writer.Put(dependencies.data(), dependencies.size());
    return TRUE;
}

BOOL WINAPI ChangeServiceConfigA(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType,
                                 DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                                 LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCSTR lpDependencies,
                                 LPCSTR lpServiceStartName, LPCSTR lpPassword,
                                 LPCSTR lpDisplayName) {
    const auto service = Lookup(hService, false);
    ChangeConfigRequest request;
    request.service = service ? service->id : 0;
    request.type = dwServiceType;
    request.start = dwStartType;
    request.errorControl = dwErrorControl;
    request.wantTag = lpdwTagId != nullptr ? 1 : 0;
    request.hasPassword = lpPassword != nullptr ? 1 : 0;
    request.mask |= lpBinaryPathName != nullptr ? uint32_t{kChangePath} : 0u;
    request.mask |= lpLoadOrderGroup != nullptr ? uint32_t{kChangeGroup} : 0u;
    request.mask |= lpServiceStartName != nullptr ? uint32_t{kChangeAccount} : 0u;
    request.mask |= lpDisplayName != nullptr ? uint32_t{kChangeDisplay} : 0u;
    request.mask |= lpDependencies != nullptr ? uint32_t{kChangeDependencies} : 0u;
    request.imagePath = Text(lpBinaryPathName);
    request.group = Text(lpLoadOrderGroup);
    request.account = Text(lpServiceStartName);
    request.displayName = Text(lpDisplayName);
    request.dependencies = SplitMultiString(lpDependencies);
    const auto reply = Ask<ChangeConfigReply>(service, request);
    if (!reply) {
        return FALSE;
    }
    if (lpdwTagId != nullptr) {
        *lpdwTagId = reply->tag;
    }
    return TRUE;
}

BOOL WINAPI ChangeServiceConfig2A(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo) {
    const auto service = Lookup(hService, false);
    if (service && lpInfo == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ChangeConfig2Request request;
    request.service = service ? service->id : 0;
    request.level = dwInfoLevel;
    if (service && dwInfoLevel == SERVICE_CONFIG_DESCRIPTION) {
        const auto* info = static_cast<const SERVICE_DESCRIPTIONA*>(lpInfo);
        request.hasValue = info->lpDescription != nullptr ? 1 : 0;
        request.description = Text(info->lpDescription);
    } else if (service && dwInfoLevel == SERVICE_CONFIG_FAILURE_ACTIONS) {
        const auto* info = static_cast<const SERVICE_FAILURE_ACTIONSA*>(lpInfo);
        // The manager restarts services and does nothing else: it neither runs a command
        // nor restarts the machine. An empty string clears the setting, as on Windows.
        if ((info->lpCommand != nullptr && *info->lpCommand != '\0') ||
            (info->lpRebootMsg != nullptr && *info->lpRebootMsg != '\0')) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        if (info->lpsaActions != nullptr) {
            if (info->cActions > kMaxFailureActions) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            request.hasValue = 1;
            request.resetPeriod = info->dwResetPeriod;
            for (DWORD i = 0; i < info->cActions; ++i) {
                request.actions.push_back(FailureAction{
                    static_cast<uint32_t>(info->lpsaActions[i].Type), info->lpsaActions[i].Delay});
            }
        }
    } else if (service && dwInfoLevel == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
        const auto* info = static_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(lpInfo);
        request.nonCrash = info->fFailureActionsOnNonCrashFailures != FALSE ? 1 : 0;
    } else if (service && dwInfoLevel == SERVICE_CONFIG_DELAYED_AUTO_START_INFO) {
        const auto* info = static_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(lpInfo);
        request.delayed = static_cast<uint32_t>(info->fDelayedAutostart);  // the manager checks it
    } else if (service && dwInfoLevel == SERVICE_CONFIG_PRESHUTDOWN_INFO) {
        request.preshutdownMs =
            static_cast<const SERVICE_PRESHUTDOWN_INFO*>(lpInfo)->dwPreshutdownTimeout;
    } else if (service && dwInfoLevel == KV_SERVICE_CONFIG_ENVIRONMENT) {
        const auto* info = static_cast<const KV_SERVICE_ENVIRONMENTA*>(lpInfo);
        request.environment = SplitMultiString(info->lpEnvironment);
    }
    return Ask<ErrorReply>(service, request) ? TRUE : FALSE;
}

BOOL WINAPI QueryServiceConfig2A(SC_HANDLE hService, DWORD dwInfoLevel, LPBYTE lpBuffer,
                                 DWORD cbBufSize, LPDWORD pcbBytesNeeded) {
    // The manager checks the handle, the right and the level; only then does Windows look
    // for the place of the size.
    const auto service = Lookup(hService, false);
    const auto reply =
        Ask<Config2Reply>(service, QueryConfig2Request{service ? service->id : 0, dwInfoLevel});
    if (!reply) {
        return FALSE;
    }
    if (pcbBytesNeeded == nullptr) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    size_t need = 0;
    switch (dwInfoLevel) {
        case SERVICE_CONFIG_DESCRIPTION:
            need = sizeof(SERVICE_DESCRIPTIONA) +
                   (reply->description.empty() ? 0 : reply->description.size() + 1);
            break;
        case SERVICE_CONFIG_FAILURE_ACTIONS:
            need = sizeof(SERVICE_FAILURE_ACTIONSA) + reply->actions.size() * sizeof(SC_ACTION);
            break;
        case SERVICE_CONFIG_DELAYED_AUTO_START_INFO:
            need = sizeof(SERVICE_DELAYED_AUTO_START_INFO);
            break;
        case SERVICE_CONFIG_PRESHUTDOWN_INFO:
            need = sizeof(SERVICE_PRESHUTDOWN_INFO);
            break;
        case KV_SERVICE_CONFIG_ENVIRONMENT:
            need = sizeof(KV_SERVICE_ENVIRONMENTA) + 1;
            for (const std::string& entry : reply->environment) {
                need += entry.size() + 1;
            }
            break;
        default:  // SERVICE_CONFIG_FAILURE_ACTIONS_FLAG: the manager refused other levels
            need = sizeof(SERVICE_FAILURE_ACTIONS_FLAG);
            break;
    }
    *pcbBytesNeeded = static_cast<DWORD>(need);
    if (lpBuffer == nullptr || cbBufSize < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (dwInfoLevel == SERVICE_CONFIG_DESCRIPTION) {
        auto* info = reinterpret_cast<SERVICE_DESCRIPTIONA*>(lpBuffer);
        BufferWriter writer(lpBuffer, sizeof *info);
        info->lpDescription = reply->description.empty() ? nullptr : writer.Put(reply->description);
    } else if (dwInfoLevel == SERVICE_CONFIG_FAILURE_ACTIONS) {
        auto* info = reinterpret_cast<SERVICE_FAILURE_ACTIONSA*>(lpBuffer);
        auto* actions = reinterpret_cast<SC_ACTION*>(lpBuffer + sizeof *info);
        info->dwResetPeriod = reply->resetPeriod;
        info->lpRebootMsg = nullptr;
        info->lpCommand = nullptr;
        info->cActions = static_cast<DWORD>(reply->actions.size());
        info->lpsaActions = reply->actions.empty() ? nullptr : actions;
        for (size_t i = 0; i < reply->actions.size(); ++i) {
            actions[i] = SC_ACTION{static_cast<SC_ACTION_TYPE>(reply->actions[i].type),
                                   reply->actions[i].delayMs};
        }
    } else if (dwInfoLevel == KV_SERVICE_CONFIG_ENVIRONMENT) {
        auto* info = reinterpret_cast<KV_SERVICE_ENVIRONMENTA*>(lpBuffer);
        std::string list;
        for (const std::string& entry : reply->environment) {
            list += entry;
            list += '\0';
        }
        list += '\0';
        BufferWriter writer(lpBuffer, sizeof *info);
        info->lpEnvironment = writer.Put(list.data(), list.size());
    } else if (dwInfoLevel == SERVICE_CONFIG_DELAYED_AUTO_START_INFO) {
        auto* info = reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(lpBuffer);
        info->fDelayedAutostart = reply->delayed != 0 ? TRUE : FALSE;
    } else if (dwInfoLevel == SERVICE_CONFIG_PRESHUTDOWN_INFO) {
        reinterpret_cast<SERVICE_PRESHUTDOWN_INFO*>(lpBuffer)->dwPreshutdownTimeout =
            reply->preshutdownMs;
    } else {
        auto* info = reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(lpBuffer);
        info->fFailureActionsOnNonCrashFailures = reply->nonCrash != 0 ? TRUE : FALSE;
    }
    return TRUE;
}

namespace kvwin32 {

namespace {

ServiceUsage UsageOf(uint32_t processes, uint32_t memoryKiB, int64_t cpuMs) {
    return ServiceUsage{processes, uint64_t{memoryKiB} * 1024, static_cast<uint64_t>(cpuMs)};
}

ServiceTableRow RowOf(const TableRow& row) {
    ServiceTableRow out;
    out.name = row.name;
    out.displayName = row.displayName;
    std::memcpy(&out.status, &row.status, sizeof row.status);
    out.status.dwProcessId = row.pid;
    out.hasConfig = (row.parts & kRowConfig) != 0;
    out.startType = row.startType;
    out.delayed = row.delayed != 0;
    out.account = row.account;
    out.hasUsage = (row.parts & kRowUsage) != 0;
    if (out.hasUsage) {
        out.usage = UsageOf(row.processes, row.memoryKiB, row.cpuMs);
    }
    return out;
}

}  // namespace

BOOL QueryServiceUsage(SC_HANDLE service, ServiceUsage& usage) {
    const auto object = Lookup(service, false);
    const auto reply = Ask<UsageReply>(object, QueryUsageRequest{object ? object->id : 0});
    if (!reply) {
        return FALSE;
    }
    usage = UsageOf(reply->processes, reply->memoryKiB, reply->cpuMs);
    return TRUE;
}

BOOL QueryServiceTable(SC_HANDLE manager, ServiceTableMark& mark, ServiceTableChanges& changes) {
    const auto object = Lookup(manager, true);
    TableRequest request{object ? object->id : 0, mark.instance,
                         static_cast<int64_t>(mark.generation), ""};
    changes = ServiceTableChanges{};
    ServiceTableMark next;
    bool first = true;
    bool anew = false;  // the pages were begun again from a full table
    for (;;) {
        const auto page = Ask<TableReply>(object, request);
        if (!page) {
            return FALSE;
        }
        if (first) {
            next = ServiceTableMark{page->instance, static_cast<uint64_t>(page->generation)};
            changes.full = page->full != 0;
            first = false;
        } else if ((page->full != 0) != changes.full || page->instance != next.instance) {
            // The manager forgot removals that the pages before did not show: all of it anew.
            if (anew) {
                SetLastError(ERROR_INVALID_DATA);
                return FALSE;
            }
            anew = true;
            first = true;
            request = TableRequest{object->id, 0, 0, ""};
            changes = ServiceTableChanges{};
            continue;
        }
        for (const TableRow& row : page->rows) {
            changes.rows.push_back(RowOf(row));
        }
        for (const TableUsage& record : page->usage) {
            changes.usage.push_back(
                {record.name, UsageOf(record.processes, record.memoryKiB, record.cpuMs)});
        }
        changes.removed.insert(changes.removed.end(), page->removed.begin(), page->removed.end());
        if (page->next.empty()) {
            break;
        }
        // Each page must move on, or a manager could keep the caller here.
        if (FoldName(page->next) <= FoldName(request.after)) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        request.after = page->next;
    }
    mark = next;
    return TRUE;
}

BOOL ShutdownServiceManager(SC_HANDLE manager) {
    const auto object = Lookup(manager, true);
    return Ask<ErrorReply>(object, ShutdownManagerRequest{object ? object->id : 0}) ? TRUE : FALSE;
}

}  // namespace kvwin32
