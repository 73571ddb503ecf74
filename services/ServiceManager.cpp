#include "services/ServiceManager.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "runtime/System.h"

extern char** environ;

namespace kvscm {

struct Host {
    pid_t pid = 0;
    int fd = -1;
    std::string imagePath;
    std::string account;
    bool shared = false;
    bool connected = false;                     // the dispatcher said hello
    bool gone = false;                          // the channel has closed
    std::set<std::string> table;                // folded names of the process's service table
    std::vector<Message> queued;                // starts waiting for the dispatcher
    std::map<std::string, DWORD> startAnswers;  // folded name: the dispatcher's answer
    std::set<uint32_t> controlsDone;
    std::mutex sendMutex;
};

namespace {

std::atomic<bool> g_logToStderr{false};

// Names compare as everywhere in the layer, so the manager and the registry agree on
// which two names are one.
std::string Fold(const std::string& name) {
    return kvwin32::FoldName(name);
}

bool IsPending(DWORD state) {
    return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
           state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
}

SERVICE_STATUS Stopped(DWORD type, DWORD exitCode) {
    SERVICE_STATUS status{};
    status.dwServiceType = type;
    status.dwCurrentState = SERVICE_STOPPED;
    status.dwWin32ExitCode = exitCode;
    return status;
}

bool IsSystemAccount(const std::string& account) {
    const std::string folded = Fold(account);
    return folded.empty() || folded == Fold("LocalSystem") || folded == Fold(".\\LocalSystem");
}

// The user part of an account name such as ".\name" or "DOMAIN\name".
std::string AccountUser(const std::string& account) {
    const auto slash = account.rfind('\\');
    return slash == std::string::npos ? account : account.substr(slash + 1);
}

template <typename Predicate>
bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int timeoutMs,
             Predicate predicate) {
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), predicate);
}

}  // namespace

void SetLogToStderr(bool enabled) {
    g_logToStderr = enabled;
}

void LogEvent(WORD type, const std::string& text) {
    static HANDLE source = RegisterEventSourceA(nullptr, "kvetto-scm");
    if (source != nullptr) {
        LPCSTR strings[] = {text.c_str()};
        ReportEventA(source, type, 0, 1, nullptr, 1, 0, strings, nullptr);
    }
    if (g_logToStderr) {
        std::fprintf(stderr, "kvetto-scm: %s\n", text.c_str());
    }
}

ServiceManager::ServiceManager(ManagerSettings settings) : settings_(settings) {}

void ServiceManager::Load() {
    std::lock_guard lock(mutex_);
    for (ServiceConfig& config : LoadConfigs()) {
        auto service = std::make_shared<Service>();
        service->status = Stopped(config.type, ERROR_SUCCESS);
        service->config = std::move(config);
        services_[Fold(service->config.name)] = std::move(service);
    }
}

void ServiceManager::StartAutoServices() {
    std::vector<std::shared_ptr<Service>> autoStart;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [name, service] : services_) {
            if (service->config.startType == SERVICE_AUTO_START) {
                autoStart.push_back(service);
            }
        }
    }
    for (const auto& service : autoStart) {
        const DWORD error = Start(service, {});
        if (error != ERROR_SUCCESS && error != ERROR_SERVICE_ALREADY_RUNNING) {
            LogEvent(EVENTLOG_ERROR_TYPE, "The " + service->config.name +
                                              " service failed to start automatically: error " +
                                              std::to_string(error));
        }
    }
}

void ServiceManager::Shutdown() {
    Lock lock(mutex_);
    for (const auto& [name, service] : services_) {
        const DWORD state = service->status.dwCurrentState;
        if (service->host && (state == SERVICE_RUNNING || state == SERVICE_PAUSED) &&
            (service->status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) != 0) {
            SendToHost(*service->host, Message{Op::kHostControl,
                                               {SERVICE_CONTROL_SHUTDOWN, nextControl_++},
                                               {service->config.name}});
        }
    }
    const bool allStopped = WaitFor(lock, changed_, settings_.shutdownTimeoutMs, [&] {
        return std::all_of(services_.begin(), services_.end(), [](const auto& entry) {
            return entry.second->status.dwCurrentState == SERVICE_STOPPED;
        });
    });
    if (!allStopped) {
        LogEvent(EVENTLOG_WARNING_TYPE, "Some services had not stopped when the manager ended");
    }
}

std::shared_ptr<Service> ServiceManager::Find(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto it = services_.find(Fold(name));
    return it == services_.end() ? nullptr : it->second;
}

bool ServiceManager::NameInUse(const std::string& name, const Service* except) const {
    const std::string folded = Fold(name);
    for (const auto& [key, service] : services_) {
        if (service.get() != except &&
            (key == folded || Fold(service->config.displayName) == folded)) {
            return true;
        }
    }
    return false;
}

namespace {

// A name becomes a registry key, whose name has at most 255 characters.
bool ValidName(const std::string& name) {
    return !name.empty() && name.size() <= 255 && name.find_first_of("/\\") == std::string::npos;
}

bool ValidType(DWORD type) {
    const DWORD base = type & ~static_cast<DWORD>(SERVICE_INTERACTIVE_PROCESS);
    return base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
}

bool ValidStart(DWORD start) {
    // Boot and system starts belong to drivers, which this manager does not run.
    return start == SERVICE_AUTO_START || start == SERVICE_DEMAND_START ||
           start == SERVICE_DISABLED;
}

bool ValidAccount(const std::string& account) {
    return IsSystemAccount(account) || ::getpwnam(AccountUser(account).c_str()) != nullptr;
}

}  // namespace

DWORD ServiceManager::Create(ServiceConfig config, bool wantTag,
                             std::shared_ptr<Service>& created) {
    if (!ValidName(config.name)) {
        return ERROR_INVALID_NAME;
    }
    if (!ValidType(config.type) || !ValidStart(config.startType) ||
        config.errorControl > SERVICE_ERROR_CRITICAL || config.imagePath.empty() ||
        config.displayName.size() > 256) {
        return ERROR_INVALID_PARAMETER;
    }
    for (const std::string& dependency : config.dependencies) {
        if (dependency.empty() || dependency == std::string(1, SC_GROUP_IDENTIFIERA)) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    if (!ValidAccount(config.account)) {
        return ERROR_INVALID_SERVICE_ACCOUNT;
    }
    if (config.displayName.empty()) {
        config.displayName = config.name;
    }
    if (config.account.empty()) {
        config.account = "LocalSystem";
    }
    std::lock_guard lock(mutex_);
    const auto existing = services_.find(Fold(config.name));
    if (existing != services_.end()) {
        return existing->second->deletePending ? ERROR_SERVICE_MARKED_FOR_DELETE
                                               : ERROR_SERVICE_EXISTS;
    }
    if (NameInUse(config.name, nullptr) || NameInUse(config.displayName, nullptr)) {
        return ERROR_DUPLICATE_SERVICE_NAME;
    }
    if (wantTag && !config.group.empty()) {
        // Tags count up within a load-order group.
        DWORD highest = 0;
        for (const auto& [key, service] : services_) {
            if (Fold(service->config.group) == Fold(config.group)) {
                highest = std::max(highest, service->config.tag);
            }
        }
        config.tag = highest + 1;
    }
    const DWORD error = SaveConfig(config);
    if (error != ERROR_SUCCESS) {
        RemoveConfig(config.name);
        return error;
    }
    auto service = std::make_shared<Service>();
    service->status = Stopped(config.type, ERROR_SUCCESS);
    service->config = std::move(config);
    services_[Fold(service->config.name)] = service;
    created = service;
    return ERROR_SUCCESS;
}

DWORD ServiceManager::ChangeConfig(const std::shared_ptr<Service>& service, const Message& request,
                                   DWORD& tag) {
    std::lock_guard lock(mutex_);
    if (service->removed || service->deletePending) {
        return ERROR_SERVICE_MARKED_FOR_DELETE;
    }
    ServiceConfig config = service->config;
    const DWORD type = request.Num(1);
    const DWORD start = request.Num(2);
    const DWORD error = request.Num(3);
    const uint32_t mask = request.Num(6);
    if (type != SERVICE_NO_CHANGE) {
        config.type = type;
    }
    if (start != SERVICE_NO_CHANGE) {
        config.startType = start;
    }
    if (error != SERVICE_NO_CHANGE) {
        config.errorControl = error;
    }
    if ((mask & kChangePath) != 0) {
        config.imagePath = request.Str(0);
    }
    if ((mask & kChangeGroup) != 0) {
        config.group = request.Str(1);
    }
    if ((mask & kChangeAccount) != 0) {
        config.account = request.Str(2).empty() ? "LocalSystem" : request.Str(2);
    }
    if ((mask & kChangeDisplay) != 0) {
        config.displayName = request.Str(3).empty() ? config.name : request.Str(3);
    }
    if ((mask & kChangeDependencies) != 0) {
        config.dependencies.assign(request.strs.begin() + 4, request.strs.end());
    }
    if (!ValidType(config.type) || !ValidStart(config.startType) ||
        config.errorControl > SERVICE_ERROR_CRITICAL || config.imagePath.empty() ||
        config.displayName.size() > 256) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!ValidAccount(config.account)) {
        return ERROR_INVALID_SERVICE_ACCOUNT;
    }
    if (NameInUse(config.displayName, service.get())) {
        return ERROR_DUPLICATE_SERVICE_NAME;
    }
    const DWORD saved = SaveConfig(config);
    if (saved != ERROR_SUCCESS) {
        return saved;
    }
    service->config = std::move(config);
    tag = service->config.tag;
    return ERROR_SUCCESS;
}

DWORD ServiceManager::Delete(const std::shared_ptr<Service>& service) {
    std::shared_ptr<Service> keep = service;
    std::lock_guard lock(mutex_);
    if (service->removed || service->deletePending) {
        return ERROR_SERVICE_MARKED_FOR_DELETE;
    }
    service->deletePending = true;
    MaybeRemove(service);
    return ERROR_SUCCESS;
}

// A service marked for deletion goes once it has stopped and its last handle is closed.
void ServiceManager::MaybeRemove(const std::shared_ptr<Service>& service) {
    if (!service->deletePending || service->removed || service->handles > 0 ||
        service->status.dwCurrentState != SERVICE_STOPPED) {
        return;
    }
    service->removed = true;
    services_.erase(Fold(service->config.name));
    const DWORD error = RemoveConfig(service->config.name);
    if (error != ERROR_SUCCESS) {
        LogEvent(EVENTLOG_ERROR_TYPE, "Cannot remove the registration of " + service->config.name +
                                          ": error " + std::to_string(error));
    }
}

void ServiceManager::AddHandle(const std::shared_ptr<Service>& service) {
    std::lock_guard lock(mutex_);
    ++service->handles;
}

void ServiceManager::ReleaseHandle(const std::shared_ptr<Service>& service) {
    std::lock_guard lock(mutex_);
    --service->handles;
    MaybeRemove(service);
}

SERVICE_STATUS ServiceManager::Status(const std::shared_ptr<Service>& service, DWORD* pid) {
    std::lock_guard lock(mutex_);
    if (pid != nullptr) {
        *pid = service->host && service->status.dwCurrentState != SERVICE_STOPPED
                   ? static_cast<DWORD>(service->host->pid)
                   : 0;
    }
    return service->status;
}

ServiceConfig ServiceManager::Config(const std::shared_ptr<Service>& service) {
    std::lock_guard lock(mutex_);
    return service->config;
}

std::vector<ServiceManager::Entry> ServiceManager::Enumerate(DWORD type, DWORD state) {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    for (const auto& [key, service] : services_) {
        const bool active = service->status.dwCurrentState != SERVICE_STOPPED;
        if ((service->config.type & type) == 0 || ((state & SERVICE_ACTIVE) == 0 && active) ||
            ((state & SERVICE_INACTIVE) == 0 && !active)) {
            continue;
        }
        out.push_back(Entry{service->config.name, service->config.displayName, service->status});
    }
    return out;
}

size_t ServiceManager::Count() {
    std::lock_guard lock(mutex_);
    return services_.size();
}

// ---- Start --------------------------------------------------------------------------------

DWORD ServiceManager::Start(const std::shared_ptr<Service>& service,
                            const std::vector<std::string>& args) {
    Lock lock(mutex_);
    std::set<Service*> visiting;
    return StartLocked(lock, service, args, visiting);
}

bool ServiceManager::HostActive(const Host& host) const {
    return !host.gone;
}

DWORD ServiceManager::StartDependencies(Lock& lock, const std::shared_ptr<Service>& service,
                                        std::set<Service*>& visiting) {
    // The dependencies as they are now: a group stands for every service in it.
    std::vector<std::shared_ptr<Service>> needed;
    for (const std::string& dependency : service->config.dependencies) {
        if (dependency[0] == SC_GROUP_IDENTIFIERA) {
            const std::string group = Fold(dependency.substr(1));
            for (const auto& [key, other] : services_) {
                if (Fold(other->config.group) == group && other != service) {
                    needed.push_back(other);
                }
            }
        } else {
            const auto it = services_.find(Fold(dependency));
            if (it == services_.end()) {
                return ERROR_SERVICE_DEPENDENCY_FAIL;
            }
            needed.push_back(it->second);
        }
    }
    for (const auto& dependency : needed) {
        if (visiting.count(dependency.get()) != 0) {
            return ERROR_CIRCULAR_DEPENDENCY;
        }
        DWORD error = ERROR_SUCCESS;
        if (dependency->status.dwCurrentState == SERVICE_STOPPED) {
            error = StartLocked(lock, dependency, {}, visiting);
        }
        if (error == ERROR_CIRCULAR_DEPENDENCY) {
            return error;
        }
        if ((error != ERROR_SUCCESS && error != ERROR_SERVICE_ALREADY_RUNNING) ||
            WaitRunning(lock, dependency) != ERROR_SUCCESS) {
            return ERROR_SERVICE_DEPENDENCY_FAIL;
        }
    }
    return ERROR_SUCCESS;
}

// Waits until a started service runs; it must not leave the start for the stopped state.
DWORD ServiceManager::WaitRunning(Lock& lock, const std::shared_ptr<Service>& service) {
    const bool settled = WaitFor(lock, changed_, settings_.startTimeoutMs, [&] {
        return service->status.dwCurrentState != SERVICE_START_PENDING;
    });
    if (!settled) {
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    return service->status.dwCurrentState == SERVICE_STOPPED ? ERROR_SERVICE_DEPENDENCY_FAIL
                                                             : ERROR_SUCCESS;
}

DWORD ServiceManager::StartLocked(Lock& lock, const std::shared_ptr<Service>& service,
                                  const std::vector<std::string>& args,
                                  std::set<Service*>& visiting) {
    if (service->removed || service->deletePending) {
        return ERROR_SERVICE_MARKED_FOR_DELETE;
    }
    if (service->config.startType == SERVICE_DISABLED) {
        return ERROR_SERVICE_DISABLED;
    }
    if (service->status.dwCurrentState != SERVICE_STOPPED) {
        return ERROR_SERVICE_ALREADY_RUNNING;
    }
    visiting.insert(service.get());
    const DWORD dependencies = StartDependencies(lock, service, visiting);
    visiting.erase(service.get());
    if (dependencies != ERROR_SUCCESS) {
        return dependencies;
    }
    // Another request may have started it while the dependencies were started.
    if (service->status.dwCurrentState != SERVICE_STOPPED) {
        return ERROR_SERVICE_ALREADY_RUNNING;
    }
    const std::string folded = Fold(service->config.name);
    std::shared_ptr<Host> host;
    if ((service->config.type & SERVICE_WIN32_SHARE_PROCESS) != 0) {
        for (const auto& candidate : hosts_) {
            if (candidate->shared && HostActive(*candidate) &&
                candidate->imagePath == service->config.imagePath &&
                candidate->account == service->config.account &&
                (!candidate->connected || candidate->table.count(folded) != 0)) {
                host = candidate;
                break;
            }
        }
    }
    const bool launched = !host;
    if (launched) {
        const DWORD error = Launch(service, host);
        if (error != ERROR_SUCCESS) {
            service->status = Stopped(service->config.type, error);
            return error;
        }
    }
    service->host = host;
    service->status = SERVICE_STATUS{service->config.type, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
    host->startAnswers.erase(folded);
    Message start{Op::kHostStart, {}, {service->config.name}};
    start.strs.insert(start.strs.end(), args.begin(), args.end());
    if (host->connected) {
        SendToHost(*host, start);
    } else {
        host->queued.push_back(std::move(start));
    }
    const bool answered = WaitFor(lock, changed_, settings_.startTimeoutMs, [&] {
        return host->gone || host->startAnswers.count(folded) != 0;
    });
    DWORD error = ERROR_SUCCESS;
    if (host->startAnswers.count(folded) != 0) {
        error = host->startAnswers[folded];
    } else if (!answered) {
        error = ERROR_SERVICE_REQUEST_TIMEOUT;
        if (!host->connected && !host->gone) {
            // A launched program that never connects its dispatcher is not a service host.
            LogEvent(EVENTLOG_ERROR_TYPE, "The " + service->config.name +
                                              " service did not connect to the manager in time");
            ::kill(host->pid, SIGKILL);
        }
    } else {
        error = ERROR_PROCESS_ABORTED;
    }
    if (error != ERROR_SUCCESS && service->host == host) {
        service->status = Stopped(service->config.type, error);
        service->host.reset();
        changed_.notify_all();
    }
    return error;
}

DWORD ServiceManager::Launch(const std::shared_ptr<Service>& service, std::shared_ptr<Host>& out) {
    const ServiceConfig& config = service->config;
    const std::vector<std::string> args = kv::SplitCommandLine(config.imagePath.c_str());
    if (args.empty() || args[0].empty() || args[0][0] != '/') {
        return ERROR_FILE_NOT_FOUND;  // run without a shell: only an absolute program path
    }
    // The account: the manager's own for the system account; as root any user; otherwise
    // only the manager's own user.
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    if (!IsSystemAccount(config.account)) {
        const passwd* pw = ::getpwnam(AccountUser(config.account).c_str());
        if (pw == nullptr) {
            return ERROR_SERVICE_LOGON_FAILED;
        }
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        if (::geteuid() == 0) {
            switchUser = uid != 0;
        } else if (uid != ::geteuid()) {
            return ERROR_SERVICE_LOGON_FAILED;
        }
    }
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    int failure[2];
    if (::pipe2(failure, O_CLOEXEC) != 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Everything the child needs is built before the fork: after it only async-signal-safe
    // calls are made.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, kChannelVariable, std::strlen(kChannelVariable)) != 0) {
            envStrings.emplace_back(*e);
        }
    }
    envStrings.push_back(std::string(kChannelVariable) + "=" + std::to_string(channel[1]));
    std::vector<char*> envp;
    for (std::string& e : envStrings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = args;
    std::vector<char*> argv;
    for (std::string& a : argStrings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGCHLD, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        int code = 0;
        if (switchUser && (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
            code = -EPERM;
        } else if (::fcntl(channel[1], F_SETFD, 0) == 0) {
            ::execve(argv[0], argv.data(), envp.data());
            code = errno;
        } else {
            code = errno;
        }
        [[maybe_unused]] ssize_t ignored = ::write(failure[1], &code, sizeof code);
        ::_exit(127);
    }
    ::close(channel[1]);
    ::close(failure[1]);
    if (pid < 0) {
        ::close(channel[0]);
        ::close(failure[0]);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    int code = 0;
    ssize_t n;
    while ((n = ::read(failure[0], &code, sizeof code)) < 0 && errno == EINTR) {
    }
    ::close(failure[0]);
    if (n == static_cast<ssize_t>(sizeof code)) {
        ::close(channel[0]);
        LogEvent(EVENTLOG_ERROR_TYPE, "Cannot run " + args[0] + " for the " + config.name +
                                          " service: " + std::strerror(code < 0 ? -code : code));
        if (code == -EPERM) {
            return ERROR_SERVICE_LOGON_FAILED;
        }
        return code == ENOENT || code == ENOTDIR ? ERROR_FILE_NOT_FOUND
               : code == EACCES                  ? ERROR_ACCESS_DENIED
                                                 : ERROR_BAD_EXE_FORMAT;
    }
    // A host that stops reading must not hold the manager up for long.
    timeval timeout{2, 0};
    ::setsockopt(channel[0], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    auto host = std::make_shared<Host>();
    host->pid = pid;
    host->fd = channel[0];
    host->imagePath = config.imagePath;
    host->account = config.account;
    host->shared = (config.type & SERVICE_WIN32_SHARE_PROCESS) != 0;
    hosts_.push_back(host);
    std::thread(&ServiceManager::ServeHost, this, host).detach();
    out = host;
    return ERROR_SUCCESS;
}

bool ServiceManager::SendToHost(Host& host, const Message& message) {
    std::lock_guard lock(host.sendMutex);
    return !host.gone && WriteFrame(host.fd, message);
}

// ---- Hosts ----------------------------------------------------------------------------

void ServiceManager::ServeHost(std::shared_ptr<Host> host) {
    for (;;) {
        bool bad = false;
        const auto payload = ReadFrame(host->fd, &bad);
        if (!payload) {
            if (bad) {
                LogEvent(EVENTLOG_WARNING_TYPE, "Malformed frame from service process " +
                                                    std::to_string(host->pid) + "; channel closed");
            }
            break;
        }
        const auto message = DecodeHostMessage(*payload);
        if (!message) {
            LogEvent(EVENTLOG_WARNING_TYPE, "Malformed message from service process " +
                                                std::to_string(host->pid) + "; channel closed");
            break;
        }
        HostMessage(host, *message);
    }
    HostGone(host);
}

void ServiceManager::HostMessage(const std::shared_ptr<Host>& host, const Message& message) {
    std::lock_guard lock(mutex_);
    switch (message.op) {
        case Op::kHostHello: {
            host->connected = true;
            for (const std::string& name : message.strs) {
                host->table.insert(Fold(name));
            }
            for (const Message& start : host->queued) {
                SendToHost(*host, start);
            }
            host->queued.clear();
            break;
        }
        case Op::kHostStarted:
            host->startAnswers[Fold(message.Str(0))] = message.Num(0);
            break;
        case Op::kHostControlDone:
            host->controlsDone.insert(message.Num(0));
            break;
        case Op::kHostStatus: {
            const auto it = services_.find(Fold(message.Str(0)));
            if (it == services_.end() || it->second->host != host) {
                break;  // not a service this process runs: ignored
            }
            Service& service = *it->second;
            SERVICE_STATUS& s = service.status;
            s = SERVICE_STATUS{message.Num(0), message.Num(1), message.Num(2), message.Num(3),
                               message.Num(4), message.Num(5), message.Num(6)};
            if (s.dwCurrentState == SERVICE_STOPPED) {
                service.host.reset();
                MaybeRemove(it->second);
            }
            break;
        }
        default:
            break;
    }
    changed_.notify_all();
}

void ServiceManager::HostGone(const std::shared_ptr<Host>& host) {
    std::lock_guard lock(mutex_);
    {
        std::lock_guard sendLock(host->sendMutex);
        host->gone = true;
        ::close(host->fd);
        host->fd = -1;
    }
    // Services of a process that ended without stopping them end with it.
    std::vector<std::shared_ptr<Service>> orphans;
    for (const auto& [key, service] : services_) {
        if (service->host == host) {
            orphans.push_back(service);
        }
    }
    for (const auto& service : orphans) {
        if (service->status.dwCurrentState != SERVICE_STOPPED) {
            LogEvent(EVENTLOG_ERROR_TYPE,
                     "The " + service->config.name + " service terminated unexpectedly");
        }
        service->status = Stopped(service->config.type, ERROR_PROCESS_ABORTED);
        service->host.reset();
        MaybeRemove(service);
    }
    hosts_.erase(std::remove(hosts_.begin(), hosts_.end(), host), hosts_.end());
    changed_.notify_all();
}

// ---- Controls ---------------------------------------------------------------------------

bool ServiceManager::HasRunningDependents(const Service& service) const {
    const std::string name = Fold(service.config.name);
    std::string group(1, SC_GROUP_IDENTIFIERA);
    group += Fold(service.config.group);
    for (const auto& [key, other] : services_) {
        if (other->status.dwCurrentState == SERVICE_STOPPED) {
            continue;
        }
        for (const std::string& dependency : other->config.dependencies) {
            const std::string folded = Fold(dependency);
            if (folded == name || (!service.config.group.empty() && folded == group)) {
                return true;
            }
        }
    }
    return false;
}

StatusResult ServiceManager::Control(const std::shared_ptr<Service>& service, DWORD code) {
    Lock lock(mutex_);
    StatusResult result;
    auto refuse = [&](DWORD error) {
        result.error = error;
        result.status = service->status;
        result.hasStatus = true;
        return result;
    };
    const SERVICE_STATUS& s = service->status;
    if (s.dwCurrentState == SERVICE_STOPPED || !service->host) {
        return refuse(ERROR_SERVICE_NOT_ACTIVE);
    }
    if (code == SERVICE_CONTROL_STOP && HasRunningDependents(*service)) {
        result.error = ERROR_DEPENDENT_SERVICES_RUNNING;
        return result;
    }
    if (IsPending(s.dwCurrentState)) {
        return refuse(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    }
    if ((code == SERVICE_CONTROL_STOP && (s.dwControlsAccepted & SERVICE_ACCEPT_STOP) == 0) ||
        ((code == SERVICE_CONTROL_PAUSE || code == SERVICE_CONTROL_CONTINUE) &&
         (s.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) == 0)) {
        return refuse(ERROR_INVALID_SERVICE_CONTROL);
    }
    const std::shared_ptr<Host> host = service->host;
    const uint32_t sequence = nextControl_++;
    if (!SendToHost(*host, Message{Op::kHostControl, {code, sequence}, {service->config.name}})) {
        return refuse(ERROR_SERVICE_NOT_ACTIVE);
    }
    const bool done = WaitFor(lock, changed_, settings_.controlTimeoutMs, [&] {
        return host->gone || host->controlsDone.count(sequence) != 0;
    });
    host->controlsDone.erase(sequence);
    if (!done) {
        result.error = ERROR_SERVICE_REQUEST_TIMEOUT;
        return result;
    }
    result.status = service->status;
    result.hasStatus = true;
    return result;
}

}  // namespace kvscm
