// The host side of the service manager: the dispatcher of a service process, its control
// handlers and its status reports. The daemon launches a host with one end of a socket
// pair, named in an environment variable; only a process started that way has a channel,
// so a host started by hand gets ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
//
// Locks: the table's lock (HostState::mutex) is held for lookups and counts only; every
// frame to the manager is written under the channel's own write lock, without the table's.
// A write waits while the manager does not read, and then holds up only other writes, never
// a registration, a lookup or the dispatcher's reading of the next start or control.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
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
    // A handler registered with RegisterServiceCtrlHandlerExA, and the context it gets back.
    LPHANDLER_FUNCTION_EX handlerEx = nullptr;
    LPVOID context = nullptr;
};

// The channel to the manager. Frames are written whole, one at a time; the descriptor is
// closed when the dispatcher and the last writer have let go of the channel, so a writer
// never writes to a descriptor that was closed (and perhaps reused) under it.
class Channel {
  public:
    explicit Channel(int fd) : fd_(fd) {}
    ~Channel() { ::close(fd_); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    int Fd() const { return fd_; }
    // Blocks while the manager does not read; false when the channel is broken.
    bool Write(const Message& message) {
        std::lock_guard lock(writeMutex_);
        return kvscm::WriteFrame(fd_, message);
    }

  private:
    const int fd_;
    std::mutex writeMutex_;
};

// The process's dispatcher: its table and its channel. The table is written before the
// channel speaks and only the handler and running fields change afterwards; `mutex` guards
// them and is never held across a write to the channel.
struct HostState {
    std::mutex mutex;
    std::shared_ptr<Channel> channel;  // while the dispatcher runs
    std::vector<TableEntry> table;
    int running = 0;
    // STOPPED reports counted in `running` already but still on their way to the manager;
    // the dispatcher neither stops reading nor returns before they have gone.
    int stopsInFlight = 0;
    std::condition_variable stopsSent;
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

void RunService(LPSERVICE_MAIN_FUNCTIONA proc, std::vector<std::string> args) {
    std::vector<LPSTR> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    proc(static_cast<DWORD>(args.size()), argv.data());
}

void StartOne(HostState& host, Channel& channel, const kvscm::HostStart& message) {
    const std::string& name = message.name;
    LPSERVICE_MAIN_FUNCTIONA proc = nullptr;
    // The name the manager knows the service by, in the letter case of the entry (an
    // own-process host's entry took it from the manager), whatever the table called it.
    std::string serviceName;
    {
        std::lock_guard lock(host.mutex);
        TableEntry* entry = FindEntry(host, name);
        if (entry != nullptr && !entry->running) {
            entry->running = true;
            ++host.running;
            proc = entry->proc;
            serviceName = entry->name;
        }
    }
    if (proc == nullptr) {
        channel.Write(kvscm::Pack(kvscm::HostStarted{ERROR_SERVICE_NOT_IN_EXE, name}));
        return;
    }
    // The procedure gets the service's name first, then the start arguments.
    std::vector<std::string> args{serviceName};
    args.insert(args.end(), message.arguments.begin(), message.arguments.end());
    std::thread(RunService, proc, std::move(args)).detach();
    channel.Write(kvscm::Pack(kvscm::HostStarted{ERROR_SUCCESS, serviceName}));
}

void DeliverControl(HostState& host, Channel& channel, const kvscm::HostControl& message) {
    LPHANDLER_FUNCTION handler = nullptr;
    LPHANDLER_FUNCTION_EX handlerEx = nullptr;
    LPVOID context = nullptr;
    {
        std::lock_guard lock(host.mutex);
        if (TableEntry* entry = FindEntry(host, message.name)) {
            handler = entry->handler;
            handlerEx = entry->handlerEx;
            context = entry->context;
        }
    }
    if (handlerEx != nullptr) {
        // The controls that carry no event data: the event type is 0 and the data null.
        handlerEx(message.code, 0, nullptr, context);
    } else if (handler != nullptr) {
        handler(message.code);
    }
    channel.Write(kvscm::Pack(kvscm::HostControlDone{message.sequence}));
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
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lock(host.mutex);
        if (host.channel) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
        const int fd = TakeChannel();
        if (fd < 0) {
            SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
            return FALSE;
        }
        channel = std::make_shared<Channel>(fd);
        host.channel = channel;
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
    channel->Write(kvscm::Pack(hello));
    // Controls run their handler here, on the dispatcher's thread, in the order they come.
    // The loop ends when the last service has reported that it stopped (SetServiceStatus
    // then shuts the channel's reading side) or when the manager goes away.
    for (;;) {
        const auto payload = kvscm::ReadFrame(channel->Fd());
        if (!payload) {
            break;
        }
        const auto message = kvscm::DecodeDaemonToHost(*payload);
        if (!message) {
            break;
        }
        if (const auto start = kvscm::Unpack<kvscm::HostStart>(*message)) {
            StartOne(host, *channel, *start);
        } else if (const auto control = kvscm::Unpack<kvscm::HostControl>(*message)) {
            DeliverControl(host, *channel, *control);
        }
    }
    std::unique_lock lock(host.mutex);
    // A STOPPED report on its way decides whether every service stopped: it is sent, or it
    // fails because the manager has gone and its service counts as running again.
    host.stopsSent.wait(lock, [&] { return host.stopsInFlight == 0; });
    const bool allStopped = host.running == 0;
    host.channel.reset();  // closed once the last writer lets go
    if (!allStopped) {
        SetLastError(ERROR_NOT_CONNECTED);
        return FALSE;
    }
    return TRUE;
}

namespace {

// One registration for both forms: the last one made for a service is the one its controls
// reach.
SERVICE_STATUS_HANDLE RegisterHandler(LPCSTR serviceName, LPHANDLER_FUNCTION handler,
                                      LPHANDLER_FUNCTION_EX handlerEx, LPVOID context) {
    if (serviceName == nullptr || (handler == nullptr && handlerEx == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HostState& host = Host();
    std::lock_guard lock(host.mutex);
    TableEntry* entry = FindEntry(host, serviceName, true);
    if (entry == nullptr) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    entry->handler = handler;
    entry->handlerEx = handlerEx;
    entry->context = context;
    // The handle is the entry's place in the table, counted from one.
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(
        static_cast<uintptr_t>(entry - host.table.data()) + 1);
}

}  // namespace

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerA(LPCSTR lpServiceName,
                                                         LPHANDLER_FUNCTION lpHandlerProc) {
    return RegisterHandler(lpServiceName, lpHandlerProc, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExA(LPCSTR lpServiceName,
                                                           LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                           LPVOID lpContext) {
    return RegisterHandler(lpServiceName, nullptr, lpHandlerProc, lpContext);
}

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus,
                             LPSERVICE_STATUS lpServiceStatus) {
    HostState& host = Host();
    const auto index = reinterpret_cast<uintptr_t>(hServiceStatus);
    SERVICE_STATUS status{};
    std::shared_ptr<Channel> channel;
    std::string name;
    bool stops = false;  // this report ends the service's run
    {
        std::lock_guard lock(host.mutex);
        if (index == 0 || index > host.table.size() || !host.channel) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (lpServiceStatus == nullptr || lpServiceStatus->dwCurrentState < SERVICE_STOPPED ||
            lpServiceStatus->dwCurrentState > SERVICE_PAUSED) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        status = *lpServiceStatus;
        TableEntry& entry = host.table[index - 1];
        channel = host.channel;
        name = entry.name;
        if (status.dwCurrentState == SERVICE_STOPPED && entry.running) {
            // Free before the report leaves: a start that the manager sends as soon as it
            // has the report finds the entry ready to run again.
            entry.running = false;
            --host.running;
            ++host.stopsInFlight;
            stops = true;
        }
    }
    const bool sent = channel->Write(kvscm::Pack(kvscm::HostStatus{status, name}));
    if (stops) {
        bool noneInFlight = false;
        {
            std::lock_guard lock(host.mutex);
            --host.stopsInFlight;
            noneInFlight = host.stopsInFlight == 0;
            // The table stays as it is while a stop is in flight (the dispatcher waits).
            TableEntry& entry = host.table[index - 1];
            if (!sent && !entry.running) {
                // The manager never got the report: the service still counts as running.
                entry.running = true;
                ++host.running;
            } else if (sent && host.running == 0 && noneInFlight) {
                // The last service of the process has stopped and every report has gone:
                // the dispatcher returns.
                ::shutdown(channel->Fd(), SHUT_RD);
            }
        }
        if (noneInFlight) {
            host.stopsSent.notify_all();
        }
    }
    if (!sent) {
        SetLastError(ERROR_NOT_CONNECTED);
        return FALSE;
    }
    return TRUE;
}
