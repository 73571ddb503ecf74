// The host side of the service manager: the dispatcher of a service process, its control
// handlers and its status reports. The daemon launches a host with one end of a socket
// pair, named in an environment variable; only a process started that way has a channel,
// so a host started by hand gets ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/advapi/scm_protocol.h"
#include "win32/kernel/internal.h"

namespace kvwin32 {

namespace {

using kvscm::Message;

struct TableEntry {
    std::string name;  // the service's name at the manager
    std::string folded;
    std::string tableFolded;  // the name the program's table gave it, folded
    LPSERVICE_MAIN_FUNCTIONA proc = nullptr;
    LPHANDLER_FUNCTION handler = nullptr;
    bool running = false;  // started and not yet reported stopped
};

// The process's dispatcher: its table and its channel. The table is written before the
// channel speaks and only the handler and running fields change afterwards.
struct HostState {
    std::mutex mutex;
    int fd = -1;
    bool dispatching = false;
    std::vector<TableEntry> table;
    int running = 0;
};

HostState& Host() {
    static HostState* state = new HostState;  // lives until the process ends
    return *state;
}

// The channel descriptor that the daemon gave this process, or -1. It is taken once: the
// variable is removed and the descriptor is not passed on to programs the host runs.
int TakeChannel() {
    const char* value = std::getenv(kvscm::kChannelVariable);
    if (value == nullptr) {
        return -1;
    }
    char* end = nullptr;
    const long fd = std::strtol(value, &end, 10);
    ::unsetenv(kvscm::kChannelVariable);
    struct stat info {};
    if (end == value || *end != '\0' || fd < 0 || fd > 65535 ||
        ::fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return -1;
    }
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
}

// The service that the manager knows as `name`, or also the one the program's table knows
// so when `orTableName`.
TableEntry* FindEntry(HostState& host, const std::string& name, bool orTableName = false) {
    const std::string folded = FoldName(name);
    for (TableEntry& entry : host.table) {
        if (entry.folded == folded || (orTableName && entry.tableFolded == folded)) {
            return &entry;
        }
    }
    return nullptr;
}

// The service an own-process host runs, named by the manager, or empty for a shared host.
// It is taken once, like the channel.
std::string TakeOwnService() {
    const char* value = std::getenv(kvscm::kOwnServiceVariable);
    std::string name = value != nullptr ? value : "";
    ::unsetenv(kvscm::kOwnServiceVariable);
    return name;
}

void Send(HostState& host, const Message& message) {
    // Reports come from service threads and the dispatcher alike: one frame at a time.
    std::lock_guard lock(host.mutex);
    if (host.fd >= 0) {
        kvscm::WriteFrame(host.fd, message);
    }
}

void RunService(LPSERVICE_MAIN_FUNCTIONA proc, std::vector<std::string> args) {
    std::vector<LPSTR> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    proc(static_cast<DWORD>(args.size()), argv.data());
}

void StartOne(HostState& host, const kvscm::HostStart& message) {
    const std::string& name = message.name;
    LPSERVICE_MAIN_FUNCTIONA proc = nullptr;
    std::string tableName;
    {
        std::lock_guard lock(host.mutex);
        TableEntry* entry = FindEntry(host, name);
        if (entry != nullptr && !entry->running) {
            entry->running = true;
            ++host.running;
            proc = entry->proc;
            tableName = entry->name;
        }
    }
    if (proc == nullptr) {
        Send(host, kvscm::Pack(kvscm::HostStarted{ERROR_SERVICE_NOT_IN_EXE, name}));
        return;
    }
    // The procedure gets the service's name first, then the start arguments.
    std::vector<std::string> args{tableName};
    args.insert(args.end(), message.arguments.begin(), message.arguments.end());
    std::thread(RunService, proc, std::move(args)).detach();
    Send(host, kvscm::Pack(kvscm::HostStarted{ERROR_SUCCESS, tableName}));
}

void DeliverControl(HostState& host, const kvscm::HostControl& message) {
    LPHANDLER_FUNCTION handler = nullptr;
    {
        std::lock_guard lock(host.mutex);
        if (TableEntry* entry = FindEntry(host, message.name)) {
            handler = entry->handler;
        }
    }
    if (handler != nullptr) {
        handler(message.code);
    }
    Send(host, kvscm::Pack(kvscm::HostControlDone{message.sequence}));
}

}  // namespace

}  // namespace kvwin32

using namespace kvwin32;

BOOL WINAPI StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable) {
    if (lpServiceStartTable == nullptr || lpServiceStartTable[0].lpServiceName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HostState& host = Host();
    {
        std::lock_guard lock(host.mutex);
        if (host.dispatching) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
        const int fd = TakeChannel();
        if (fd < 0) {
            SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
            return FALSE;
        }
        host.fd = fd;
        host.dispatching = true;
        host.table.clear();
        for (const SERVICE_TABLE_ENTRYA* e = lpServiceStartTable; e->lpServiceName != nullptr;
             ++e) {
            const std::string folded = FoldName(e->lpServiceName);
            host.table.push_back(
                TableEntry{e->lpServiceName, folded, folded, e->lpServiceProc, nullptr, false});
        }
        // A process of its own runs the entry of its service's name or, when the table
        // names no such service (many programs give "" or any name), the table's first
        // entry, which then takes the service's name.
        const std::string own = TakeOwnService();
        if (!own.empty() && FindEntry(host, own) == nullptr) {
            host.table.front().name = own;
            host.table.front().folded = FoldName(own);
        }
    }
    kvscm::HostHello hello{static_cast<uint32_t>(::getpid()), {}};
    for (const TableEntry& entry : host.table) {
        hello.names.push_back(entry.name);
    }
    Send(host, kvscm::Pack(hello));
    // Controls run their handler here, on the dispatcher's thread, in the order they come.
    // The loop ends when the last service has reported that it stopped (SetServiceStatus
    // then shuts the channel's reading side) or when the manager goes away.
    for (;;) {
        const auto payload = kvscm::ReadFrame(host.fd);
        if (!payload) {
            break;
        }
        const auto message = kvscm::DecodeDaemonToHost(*payload);
        if (!message) {
            break;
        }
        if (const auto start = kvscm::Unpack<kvscm::HostStart>(*message)) {
            StartOne(host, *start);
        } else if (const auto control = kvscm::Unpack<kvscm::HostControl>(*message)) {
            DeliverControl(host, *control);
        }
    }
    std::lock_guard lock(host.mutex);
    const bool allStopped = host.running == 0;
    ::close(host.fd);
    host.fd = -1;
    host.dispatching = false;
    if (!allStopped) {
        SetLastError(ERROR_NOT_CONNECTED);
        return FALSE;
    }
    return TRUE;
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerA(LPCSTR lpServiceName,
                                                         LPHANDLER_FUNCTION lpHandlerProc) {
    if (lpServiceName == nullptr || lpHandlerProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HostState& host = Host();
    std::lock_guard lock(host.mutex);
    TableEntry* entry = FindEntry(host, lpServiceName, true);
    if (entry == nullptr) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    entry->handler = lpHandlerProc;
    // The handle is the entry's place in the table, counted from one.
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(
        static_cast<uintptr_t>(entry - host.table.data()) + 1);
}

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus,
                             LPSERVICE_STATUS lpServiceStatus) {
    HostState& host = Host();
    const auto index = reinterpret_cast<uintptr_t>(hServiceStatus);
    std::unique_lock lock(host.mutex);
    if (index == 0 || index > host.table.size() || host.fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpServiceStatus == nullptr || lpServiceStatus->dwCurrentState < SERVICE_STOPPED ||
        lpServiceStatus->dwCurrentState > SERVICE_PAUSED) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    TableEntry& entry = host.table[index - 1];
    const SERVICE_STATUS& s = *lpServiceStatus;
    if (!kvscm::WriteFrame(host.fd, kvscm::Pack(kvscm::HostStatus{s, entry.name}))) {
        SetLastError(ERROR_NOT_CONNECTED);
        return FALSE;
    }
    if (s.dwCurrentState == SERVICE_STOPPED && entry.running) {
        entry.running = false;
        if (--host.running == 0) {
            // The last service of the process has stopped: the dispatcher returns.
            ::shutdown(host.fd, SHUT_RD);
        }
    }
    return TRUE;
}
