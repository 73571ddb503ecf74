/*
 * Holds the registered services in memory and carries each through creation, start, control,
 * failure and removal. A start attaches the service to a Host, new or shared, queues the request
 * there and waits on `changed_`; the host's events come back through Host's overrides to the On...
 * methods, which update the state and wake the waiters. A failure reported there may queue a timed
 * restart for the recovery thread. `mutex_` guards this state, is released during waits and
 * launches, and is taken after `storeMutex_` where both are needed. A service that may go is taken
 * out of memory at once, but its stored registration is erased later by RemovePending, after
 * `mutex_` is released.
 */
#include "services/ServiceManager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <system_error>

#include "services/ProcessLauncher.h"
#include "win32/service_state.h"

namespace kvscm {

using kvwin32::AlreadyThere;
using kvwin32::ControlAnswer;
using kvwin32::ControlAnswerIn;
using kvwin32::IsActive;
using kvwin32::IsSettled;

// A host process as the state sees it: launching, connected, gone; the starts waiting for
// its dispatcher and the answers it gave. Its events come back to the manager.
struct Host : HostEvents, std::enable_shared_from_this<Host> {
    // Image path and account are copied, so a later ChangeConfig of the service does not alter
    // which other services may join this process; StartLocked compares candidates with these
    // copies.
    Host(ServiceManager& owner, const ServiceConfig& config)
        : manager(owner),
          imagePath(config.imagePath),
          account(config.account),
          shared((config.type & SERVICE_WIN32_SHARE_PROCESS) != 0) {}

    // All these callbacks lock the manager's `mutex_`, which is not recursive, so no thread may
    // call them while holding it. shared_from_this() needs the Host to be owned by a shared_ptr,
    // as StartLocked makes it, and keeps the Host alive through the handler even when OnGone takes
    // it out of `hosts_`.
    void HostHello(const std::vector<std::string>& names) override {
        manager.OnHello(shared_from_this(), names);
    }
    void HostStarted(const std::string& name, DWORD error) override {
        manager.OnStarted(shared_from_this(), name, error);
    }
    void HostStatus(const std::string& name, const SERVICE_STATUS& status) override {
        manager.OnStatus(shared_from_this(), name, status);
    }
    void HostControlDone(uint32_t sequence) override {
        manager.OnControlDone(shared_from_this(), sequence);
    }
    bool HostRunsServices() override { return manager.RunsServices(shared_from_this()); }
    void HostGone(int signal) override { manager.OnGone(shared_from_this(), signal); }

    ServiceManager& manager;
    const std::string imagePath;
    const std::string account;
    const bool shared;
    std::shared_ptr<HostChannel> channel;  // set once launched, dropped once gone
    pid_t pid = 0;
    bool connected = false;  // the dispatcher said hello
    bool gone = false;       // the process never ran, or its channel has closed
    // Set together with `gone` when the launch fails, so that a start which joined this host while
    // another thread was launching it returns the launch's own error.
    DWORD launchError = ERROR_SUCCESS;
    std::set<std::string> table;  // folded names of the process's service table
    // Held until the channel is set and the dispatcher has said hello. These two can happen in
    // either order, and whichever of LaunchHost and OnHello comes second sends the queue.
    std::vector<std::pair<std::string, std::vector<std::string>>> queued;  // starts
    // StartLocked erases a service's entry before each start, so that an answer found here belongs
    // to the current one.
    std::map<std::string, DWORD> startAnswers;  // folded name: the dispatcher's answer
    std::set<uint32_t> controlsDone;
    // Kept in step with each service's `host` by Attach and Detach. The two point at each other
    // with shared pointers, so neither is freed until Detach breaks the ring.
    std::set<std::shared_ptr<Service>> services;  // those it runs
};

namespace {

// All other fields are zero. The exit code is the manager's own reason when no host reported one,
// such as ERROR_PROCESS_ABORTED for a process that ended under its service.
SERVICE_STATUS Stopped(DWORD type, DWORD exitCode) {
    SERVICE_STATUS status{};
    status.dwServiceType = type;
    status.dwCurrentState = SERVICE_STOPPED;
    status.dwWin32ExitCode = exitCode;
    return status;
}

// `dependent` names `target` among its dependencies, by name or by its group.
bool DependsOn(const Service& dependent, const Service& target) {
    // A target without a group gives an empty string here, not a bare group sign, and the test
    // below skips it; a dependency that is only the sign therefore does not match every ungrouped
    // service.
    const std::string group = target.foldedGroup.empty()
                                  ? std::string()
                                  : std::string(1, SC_GROUP_IDENTIFIERA) + target.foldedGroup;
    return std::any_of(dependent.foldedDependencies.begin(), dependent.foldedDependencies.end(),
                       [&](const std::string& d) {
                           return d == target.foldedName || (!group.empty() && d == group);
                       });
}

// "signal 9 (SIGKILL)".
std::string SignalText(int signal) {
    // Null for a number that has no abbreviation; the text is then only "signal" and the number.
    const char* abbreviation = ::sigabbrev_np(signal);
    return "signal " + std::to_string(signal) +
           (abbreviation != nullptr ? " (SIG" + std::string(abbreviation) + ")" : "");
}

// The wait hint of a pending state that the manager sets on a service's behalf.
constexpr DWORD kManagerWaitHintMs = 2000;

template <typename Predicate>
bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int timeoutMs,
             Predicate predicate) {
    // Returns the predicate's last value, so a condition that comes true just at the deadline
    // still counts as met. The lock is released while waiting: callers must look again at whatever
    // they read before.
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), predicate);
}

// The states an entry is written for, named as Windows names them; the pending states
// pass without one.
const char* LoggedStateName(DWORD state) {
    switch (state) {
        case SERVICE_RUNNING:
            return "running";
        case SERVICE_STOPPED:
            return "stopped";
        case SERVICE_PAUSED:
            return "paused";
        default:
            return nullptr;
    }
}

// One count of changes for the process: a service's `changed` takes its next value at each
// change the services table shows, after the change itself, so that a table read after
// the count was taken sees the change.
std::atomic<uint64_t> changeCount{0};

uint64_t CurrentChange() {
    return changeCount.load();
}

// The count is raised before it is stored, so the first change gets 1 and a reader whose mark is 0
// is behind every change.
void Stamp(Service& service) {
    service.changed = ++changeCount;
}

// A manager's instance: never 0, which no mark names.
uint32_t NewInstance() {
    // Random, so that a mark handed out by one manager is very unlikely to match the next one;
    // TableAfter answers a mark of another instance with a full table.
    std::random_device random;
    uint32_t instance = 0;
    while (instance == 0) {
        instance = random();
    }
    return instance;
}

// `fromHost`: the host reported the status. A change it made unasked is charged to its
// account and held to the service's rate; the change that answers a request is always
// written, charged to root.
void SetStatus(Service& service, const SERVICE_STATUS& reported, bool fromHost = false) {
    SERVICE_STATUS status = reported;
    if (!IsActive(status)) {
        // Whatever its last report said, a stopped service takes no control and has
        // nothing under way.
        status.dwControlsAccepted = 0;
        status.dwCheckPoint = 0;
        status.dwWaitHint = 0;
    }
    DWORD before = 0;
    {
        // Once a service is indexed, its status is written with both `mutex_` and this lock held,
        // so holding either one is enough to read it. Status() relies on this and takes only this
        // lock.
        std::lock_guard lock(service.statusMutex);
        before = service.status.dwCurrentState;
        service.status = status;
        Stamp(service);
    }
    // A service's first status (loaded or created stopped) is no change.
    const char* name = LoggedStateName(status.dwCurrentState);
    // For a requested start, stopped to start-pending has no name, so nothing is written and
    // `requested` stays set; the later running report writes the entry, charged to root, and
    // clears the mark. A second running report finds the same state before and after and writes
    // nothing.
    if (before != 0 && before != status.dwCurrentState && name != nullptr) {
        const std::string text =
            "The " + service.config.displayName + " service entered the " + name + " state.";
        if (fromHost && !service.requested) {
            LogHostEvent(service.hostUid, EVENTLOG_INFORMATION_TYPE, kEventStateChange,
                         service.config.name, text);
        } else {
            LogServiceEvent(EVENTLOG_INFORMATION_TYPE, kEventStateChange, service.config.name,
                            text);
        }
        service.requested = false;
    }
}

// A change of process counts as a change of the service, because the table shows the process id
// beside the status.
void SetProcessId(Service& service, pid_t pid) {
    std::lock_guard lock(service.statusMutex);
    service.processId = pid;
    Stamp(service);
}

// The host's pid is still 0 when its launch has not finished; LaunchHost then gives the real one
// to every service attached by that time. The caller holds `mutex_`.
void Attach(const std::shared_ptr<Service>& service, const std::shared_ptr<Host>& host) {
    service->host = host;
    gid_t gid = 0;
    // `hostUid` is the account that unrequested state changes are charged to. The system account
    // and an account that cannot be looked up both fall back to the manager's own effective user;
    // the group id is not used.
    if (IsSystemAccount(service->config.account) ||
        !LookupAccount(service->config.account, service->hostUid, gid)) {
        service->hostUid = ::geteuid();
    }
    host->services.insert(service);
    SetProcessId(*service, host->pid);
}

// Does nothing for a service without a host. The set is reached through `service->host`, so that
// pointer is dropped after the erase. Since this removes from `host->services`, a loop over that
// set must run over a copy, as in LaunchHost and OnGone.
void Detach(const std::shared_ptr<Service>& service) {
    if (service->host) {
        service->host->services.erase(service);
        service->host.reset();
        SetProcessId(*service, 0);
    }
}

// Must run after each change of the names, group or dependencies in `config`, as the lookups
// compare only folded forms. An indexed service has to be unindexed first, because Unindex finds
// its entries by the old folded names.
void Refold(Service& service) {
    service.foldedName = FoldName(service.config.name);
    service.foldedDisplay = FoldName(service.config.displayName);
    service.foldedGroup = FoldName(service.config.group);
    service.foldedDependencies.clear();
    for (const std::string& dependency : service.config.dependencies) {
        service.foldedDependencies.push_back(FoldName(dependency));
    }
}

}  // namespace

// `store_` and `launcher_` are references bound to the objects made here, so the owning members
// have to be declared, and thus initialised, before them.
ServiceManager::ServiceManager(ManagerSettings settings)
    : settings_(settings),
      ownStore_(std::make_unique<RegistryStore>()),
      ownLauncher_(std::make_unique<ProcessLauncher>(
          LauncherSettings{settings.useCgroups, settings.killGraceMs})),
      store_(*ownStore_),
      launcher_(*ownLauncher_),
      instance_(NewInstance()) {}

// The store and launcher given here are not owned and must outlive the manager, whose recovery
// thread may use them until the destructor has joined it.
ServiceManager::ServiceManager(ManagerSettings settings, ServiceStore& store,
                               HostLauncher& launcher)
    : settings_(settings), store_(store), launcher_(launcher), instance_(NewInstance()) {}

ServiceManager::~ServiceManager() {
    {
        // The flag is set under the lock so that RecoveryLoop cannot miss it between testing its
        // condition and going to sleep. The join comes after the lock is released, because the
        // loop needs `mutex_` to wake and leave; it can last as long as a restart that is under
        // way.
        std::lock_guard lock(mutex_);
        ending_ = true;
        recoveryWake_.notify_all();
    }
    if (recoveryThread_.joinable()) {
        recoveryThread_.join();
    }
}

// The caller holds `mutex_` and has already refused names in use, as an entry under the same key
// would be overwritten. `displayNames_` holds plain pointers to services that `services_` keeps
// alive, so both maps must be changed together.
void ServiceManager::Index(const std::shared_ptr<Service>& service) {
    services_[service->foldedName] = service;
    displayNames_[service->foldedDisplay] = service.get();
    removals_.erase(service->foldedName);  // a new service of that name is a change itself
    Stamp(*service);
}

// The caller must hold its own shared_ptr: the first erase may drop the map's reference, and the
// service is still read after it. The display entry goes only if it points to this very service,
// so an entry that belongs to another one stays.
void ServiceManager::Unindex(const Service& service) {
    services_.erase(service.foldedName);
    const auto it = displayNames_.find(service.foldedDisplay);
    if (it != displayNames_.end() && it->second == &service) {
        displayNames_.erase(it);
    }
}

// Service names and display names share one space: if a service is named "alpha", another may not
// take "alpha" as its display name. `except` lets a service keep its own names through a change;
// with null, any match counts.
bool ServiceManager::NameInUse(const std::string& folded, const Service* except) const {
    const auto byName = services_.find(folded);
    if (byName != services_.end() && byName->second.get() != except) {
        return true;
    }
    const auto byDisplay = displayNames_.find(folded);
    return byDisplay != displayNames_.end() && byDisplay->second != except;
}

void ServiceManager::Load() {
    // Held over both the read and the indexing, so that no Create or Delete can change the store
    // between them.
    std::lock_guard store(storeMutex_);
    LoadedConfigs loaded = store_.Load();
    for (const std::string& line : loaded.refused) {
        LogEvent(EVENTLOG_ERROR_TYPE, line);
    }
    std::lock_guard lock(mutex_);
    for (ServiceConfig& config : loaded.configs) {
        auto service = std::make_shared<Service>();
        SetStatus(*service, Stopped(config.type, ERROR_SUCCESS));
        service->config = std::move(config);
        Refold(*service);
        // Of two registrations that share a name, the one loaded first is kept. The other is left
        // out of memory only; its stored registration is not touched here.
        if (NameInUse(service->foldedName, nullptr) || NameInUse(service->foldedDisplay, nullptr)) {
            LogEventAbout(EVENTLOG_ERROR_TYPE, service->config.name,
                          "The " + service->config.name +
                              " service shares a name with another; it is left out");
            continue;
        }
        Index(service);
    }
}

void ServiceManager::StartAutoServices() {
    // The services marked as delayed come in a second round, whose delay is counted from the end
    // of the first, after each of its starts was answered or timed out. The list is gathered after
    // the delay, so configuration changes made meanwhile count, and it is copied because Start
    // takes `mutex_` itself.
    for (const bool delayed : {false, true}) {
        std::vector<std::shared_ptr<Service>> autoStart;
        {
            Lock lock(mutex_);
            if (delayed) {
                recoveryWake_.wait_for(lock,
                                       std::chrono::milliseconds(settings_.delayedAutoStartMs),
                                       [&] { return ending_ || shuttingDown_; });
                if (ending_ || shuttingDown_) {
                    return;
                }
            }
            for (const auto& [name, service] : services_) {
                if (service->config.startType == SERVICE_AUTO_START &&
                    service->config.delayedAutoStart == delayed) {
                    autoStart.push_back(service);
                }
            }
        }
        StartAll(autoStart);
    }
}

void ServiceManager::StartAll(const std::vector<std::shared_ptr<Service>>& autoStart) {
    // One at a time, each waiting for its answer. A service that an earlier one already started as
    // its dependency comes back as ERROR_SERVICE_ALREADY_RUNNING, which is no failure here.
    for (const auto& service : autoStart) {
        const DWORD error = Start(service, {});
        if (error != ERROR_SUCCESS && error != ERROR_SERVICE_ALREADY_RUNNING) {
            LogEventAbout(EVENTLOG_ERROR_TYPE, service->config.name,
                          "The " + service->config.name +
                              " service failed to start automatically: error " +
                              std::to_string(error));
        }
    }
}

void ServiceManager::Shutdown() {
    Lock lock(mutex_);
    // Set before any control is sent: OnFailure queues no restart once it is set, so a service
    // that fails while it is stopped does not come back.
    shuttingDown_ = true;
    restarts_.clear();
    recoveryWake_.notify_all();  // a wait for the delayed auto-starts ends too
    // A running service that accepts it is sent `code` on its host's channel.
    const auto sendAll = [this](DWORD code, DWORD accepted) {
        // Nothing is waited for here. Shared pointers are collected because the caller's waits
        // release the lock, and the service map may change meanwhile. A sequence number is used up
        // only for a service that passes the tests before SendControl.
        std::vector<std::shared_ptr<Service>> sent;
        for (const auto& [name, service] : services_) {
            const DWORD state = service->status.dwCurrentState;
            if (service->host && service->host->channel && IsSettled(state) &&
                (service->status.dwControlsAccepted & accepted) != 0 &&
                service->host->channel->SendControl(service->config.name, code, nextControl_++)) {
                sent.push_back(service);
            }
        }
        return sent;
    };
    // Preshutdown first, as on Windows: each service that takes it has its own timeout to
    // stop in, all counted from now, so that they overlap instead of adding up; the shutdown
    // control follows for those still running.
    ShutdownClock& clock = *shutdownClock_;
    const auto began = clock.Now();
    for (const auto& service : sendAll(SERVICE_CONTROL_PRESHUTDOWN, SERVICE_ACCEPT_PRESHUTDOWN)) {
        // With timeouts of 10 and 30 seconds both deadlines count from `began`, so this loop is
        // over after 30 seconds at the latest, not 40.
        const auto deadline =
            began + std::chrono::milliseconds(service->config.preshutdownTimeoutMs);
        clock.WaitUntil(lock, changed_, deadline, [&] { return !IsActive(service->status); });
    }
    // The list of those sent is not needed: the wait below is for every service. One that does not
    // accept the control is waited for too, and can hold the manager for the whole of
    // `shutdownTimeoutMs`.
    sendAll(SERVICE_CONTROL_SHUTDOWN, SERVICE_ACCEPT_SHUTDOWN);
    const auto bound = clock.Now() + std::chrono::milliseconds(settings_.shutdownTimeoutMs);
    const bool allStopped = clock.WaitUntil(lock, changed_, bound, [&] {
        return std::all_of(services_.begin(), services_.end(),
                           [](const auto& entry) { return !IsActive(entry.second->status); });
    });
    if (!allStopped) {
        LogEvent(EVENTLOG_WARNING_TYPE, "Some services had not stopped when the manager ended");
    }
    // Released first, because the events of hosts that end now lock `mutex_`.
    lock.unlock();
    // Nothing of a service outlives the manager: hosts that did not stop, and whatever
    // the others left behind.
    const size_t ended = launcher_.EndAll();
    if (ended > 0) {
        LogEvent(EVENTLOG_WARNING_TYPE, std::to_string(ended) +
                                            " process(es) of services were still running when "
                                            "the manager ended; they were ended");
    }
}

// Null brings back the manager's own steady clock. Another clock is not owned: Shutdown picks the
// pointer up once near its start, so it must be set before that and stay alive until Shutdown
// returns.
void ServiceManager::SetShutdownClock(ShutdownClock* clock) {
    std::lock_guard lock(mutex_);
    shutdownClock_ = clock != nullptr ? clock : &steadyClock_;
}

// A service marked for deletion is still found until MaybeRemove takes it out. A caller may keep
// the pointer beyond that, which is why the other methods test `removed`.
std::shared_ptr<Service> ServiceManager::Find(const std::string& name) {
    const std::string folded = FoldName(name);
    std::lock_guard lock(mutex_);
    const auto it = services_.find(folded);
    return it == services_.end() ? nullptr : it->second;
}

// ---- Registrations ------------------------------------------------------------------------
// Each is: a candidate, the one validation, one store transaction, then the swap into the
// state. The store is written with only storeMutex_ held.

DWORD ServiceManager::Create(ServiceConfig config, bool wantTag,
                             std::shared_ptr<Service>& created) {
    FillDefaults(config);
    // A tag given by the caller is discarded; the only way to get one is `wantTag` together with a
    // group.
    config.tag = 0;
    DWORD error = ValidateConfig(config);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    auto service = std::make_shared<Service>();
    service->config = std::move(config);
    Refold(*service);
    // Held to the end, so that no other Create or ChangeConfig can take the names between the test
    // below and the Index at the end, although `mutex_` is free while the store is written.
    std::lock_guard store(storeMutex_);
    {
        std::lock_guard lock(mutex_);
        const auto existing = services_.find(service->foldedName);
        // A clash with another service's own name tells whether that one is on its way out; a
        // clash that involves a display name is reported below as a duplicate.
        if (existing != services_.end()) {
            return existing->second->deletePending ? ERROR_SERVICE_MARKED_FOR_DELETE
                                                   : ERROR_SERVICE_EXISTS;
        }
        if (NameInUse(service->foldedName, nullptr) || NameInUse(service->foldedDisplay, nullptr)) {
            return ERROR_DUPLICATE_SERVICE_NAME;
        }
        if (wantTag && !service->config.group.empty()) {
            // Tags count up within a load-order group.
            DWORD highest = 0;
            // One above the highest in the group, so gaps are not filled: with tags 1, 2 and 5 the
            // new service gets 6, and the first one in a group gets 1.
            for (const auto& [key, other] : services_) {
                if (other->foldedGroup == service->foldedGroup) {
                    highest = std::max(highest, other->config.tag);
                }
            }
            service->config.tag = highest + 1;
        }
        // The create replaces the key whole: a removal still to be made is made by it.
        pendingRemovals_.erase(std::remove_if(pendingRemovals_.begin(), pendingRemovals_.end(),
                                              [&](const std::string& name) {
                                                  return FoldName(name) == service->foldedName;
                                              }),
                               pendingRemovals_.end());
    }
    error = store_.Save(service->config, true);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Given its stopped status before Index, so that no reader can find the service without a
    // state.
    SetStatus(*service, Stopped(service->config.type, ERROR_SUCCESS));
    std::lock_guard lock(mutex_);
    Index(service);
    created = service;
    return ERROR_SUCCESS;
}

DWORD ServiceManager::ChangeConfig(const std::shared_ptr<Service>& service,
                                   const ConfigChange& change, DWORD& tag) {
    // Held throughout, so two changes cannot start from the same old configuration and lose one of
    // them. Delete takes it too, so a service that passes the test below cannot become marked for
    // deletion before the swap at the end.
    std::lock_guard store(storeMutex_);
    ServiceConfig candidate;
    {
        std::lock_guard lock(mutex_);
        if (service->removed || service->deletePending) {
            return ERROR_SERVICE_MARKED_FOR_DELETE;
        }
        candidate = ApplyChange(service->config, change);
    }
    DWORD error = ValidateConfig(candidate);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    {
        std::lock_guard lock(mutex_);
        const std::string folded = FoldName(candidate.displayName);
        if (NameInUse(folded, service.get())) {
            return ERROR_DUPLICATE_SERVICE_NAME;
        }
        if (change.wantTag && !candidate.group.empty()) {
            const std::string group = FoldName(candidate.group);
            DWORD highest = 0;
            for (const auto& [key, other] : services_) {
                // The service's own tag is left out of the count: the only member of a group gets
                // 1 again when it asks again.
                if (other != service && other->foldedGroup == group) {
                    highest = std::max(highest, other->config.tag);
                }
            }
            candidate.tag = highest + 1;
        }
    }
    error = store_.Save(candidate, false);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::lock_guard lock(mutex_);
    // Must come before the new configuration and Refold: it finds the old map entries by the old
    // folded names, which would otherwise stay behind.
    Unindex(*service);
    service->config = std::move(candidate);
    Refold(*service);
    Index(service);
    tag = service->config.tag;
    return ERROR_SUCCESS;
}

DWORD ServiceManager::Delete(const std::shared_ptr<Service>& service) {
    std::lock_guard store(storeMutex_);
    std::string name;
    {
        std::lock_guard lock(mutex_);
        if (service->removed || service->deletePending) {
            return ERROR_SERVICE_MARKED_FOR_DELETE;
        }
        name = service->config.name;
    }
    // The store is marked before the memory, so an error leaves the service as it was, and a
    // service that is still running or has open handles stays marked in the store until it can go.
    const DWORD error = store_.MarkForDelete(name);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    {
        std::lock_guard lock(mutex_);
        service->deletePending = true;
        MaybeRemove(service);
    }
    // The variant for a caller that already holds `storeMutex_`; RemovePending would lock it a
    // second time.
    RemovePendingLocked();
    return ERROR_SUCCESS;
}

// Called with `mutex_` held wherever the last obstacle may have gone: a deletion, a stop, a
// released handle. It only queues the name, since the store is not written under `mutex_`; the
// caller has to see that RemovePending runs after the unlock.
void ServiceManager::MaybeRemove(const std::shared_ptr<Service>& service) {
    if (!service->deletePending || service->removed || service->handles > 0 ||
        IsActive(service->status)) {
        return;
    }
    service->removed = true;
    Unindex(*service);
    pendingRemovals_.push_back(service->config.name);
    removalsPending_ = true;
    removals_[service->foldedName] = Removal{service->config.name, ++changeCount};
    // When an old removal is dropped, its generation is remembered, and TableAfter sends a full
    // table to readers who may not have seen it. If generation 40 is forgotten, a reader at 39
    // gets everything, while one at 40 already knows of it.
    if (removals_.size() > kKeptRemovals) {
        const auto oldest = std::min_element(
            removals_.begin(), removals_.end(),
            [](const auto& a, const auto& b) { return a.second.generation < b.second.generation; });
        forgottenRemovals_ = std::max(forgottenRemovals_, oldest->second.generation);
        removals_.erase(oldest);
    }
}

// To be called without `mutex_`, as `storeMutex_` has to be taken before it. The flag spares the
// usual caller, with nothing to remove, both locks.
void ServiceManager::RemovePending() {
    if (!removalsPending_) {
        return;
    }
    std::lock_guard store(storeMutex_);
    RemovePendingLocked();
}

void ServiceManager::RemovePendingLocked() {
    std::vector<std::string> names;
    {
        // Swapped out so that the store work runs without `mutex_`. Each name is taken once and is
        // not queued again if its removal fails.
        std::lock_guard lock(mutex_);
        names.swap(pendingRemovals_);
        removalsPending_ = false;
    }
    // Those that went meanwhile go in one transaction; after a failure, each alone.
    if (names.empty() || (names.size() > 1 && store_.RemoveAll(names) == ERROR_SUCCESS)) {
        return;
    }
    for (const std::string& name : names) {
        // A failure leaves the registration marked: it goes at the next start-up.
        const DWORD error = store_.Remove(name);
        if (error != ERROR_SUCCESS) {
            LogEventAbout(EVENTLOG_ERROR_TYPE, name,
                          "Cannot remove the registration of " + name +
                              " (it goes at the next start): error " + std::to_string(error));
        }
    }
}

// An open handle keeps a service marked for deletion registered, so each call needs a matching
// ReleaseHandle, which removes the service if this was the last obstacle.
void ServiceManager::AddHandle(const std::shared_ptr<Service>& service) {
    std::lock_guard lock(mutex_);
    ++service->handles;
}

void ServiceManager::ReleaseHandle(const std::shared_ptr<Service>& service) {
    {
        std::lock_guard lock(mutex_);
        --service->handles;
        MaybeRemove(service);
    }
    RemovePending();
}

// ---- Queries ------------------------------------------------------------------------------

SERVICE_STATUS ServiceManager::Status(const std::shared_ptr<Service>& service, DWORD* pid) {
    // Takes only the status lock, so a query does not wait for work done under `mutex_`. The pid
    // is given as 0 for a stopped service even if `processId` is still set, as it is for a moment
    // between the stopped status and Detach.
    std::lock_guard lock(service->statusMutex);
    if (pid != nullptr) {
        *pid = IsActive(service->status) ? static_cast<DWORD>(service->processId) : 0;
    }
    return service->status;
}

DWORD ServiceManager::Usage(const std::shared_ptr<Service>& service, ProcessUsage& usage) {
    std::shared_ptr<HostChannel> channel;
    {
        // The channel is copied so that it stays alive for the reading below even if OnGone drops
        // the host's pointer meanwhile. While the process is still being launched there is no
        // channel, and a start-pending service is reported as not active.
        std::lock_guard lock(mutex_);
        if (IsActive(service->status) && service->host) {
            channel = service->host->channel;
        }
    }
    if (!channel) {
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    usage = channel->Usage();  // reads /proc: without the lock
    return ERROR_SUCCESS;
}

ServiceConfig ServiceManager::Config(const std::shared_ptr<Service>& service) {
    std::lock_guard lock(mutex_);
    return service->config;
}

std::vector<ServiceManager::Entry> ServiceManager::Enumerate(DWORD type, DWORD state) {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    out.reserve(services_.size());
    for (const auto& [key, service] : services_) {
        const bool active = IsActive(service->status);
        // `type` and `state` are bit masks. With only SERVICE_ACTIVE set, a stopped service fails
        // the SERVICE_INACTIVE test and is skipped; with neither bit set, nothing is listed.
        if ((service->config.type & type) == 0 || ((state & SERVICE_ACTIVE) == 0 && active) ||
            ((state & SERVICE_INACTIVE) == 0 && !active)) {
            continue;
        }
        out.push_back(Entry{service->config.name, service->config.displayName, service->status});
    }
    return out;
}

std::vector<ServiceManager::Entry> ServiceManager::Dependents(
    const std::shared_ptr<Service>& service, DWORD state) {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    // Starts with the service itself, so that a dependency cycle ends there and does not list it
    // as its own dependent.
    std::set<const Service*> seen{service.get()};
    // Depth first: a dependent's own dependents come before it, as they must stop first.
    std::function<void(const Service&)> visit = [&](const Service& target) {
        for (const auto& [key, other] : services_) {
            if (seen.count(other.get()) != 0 || !DependsOn(*other, target)) {
                continue;
            }
            // If B depends on A and C on B, a call for A visits B, finds C and lists C, then B.
            // The state filter applies only to the listing: a stopped B is left out but still
            // walked through, so a running C is found.
            seen.insert(other.get());
            visit(*other);
            const bool active = IsActive(other->status);
            if (((state & SERVICE_ACTIVE) != 0 && active) ||
                ((state & SERVICE_INACTIVE) != 0 && !active)) {
                out.push_back(Entry{other->config.name, other->config.displayName, other->status});
            }
        }
    };
    visit(*service);
    return out;
}

ServiceManager::Table ServiceManager::TableAfter(uint32_t instance, uint64_t since,
                                                 const std::string& after) {
    Table table;
    table.instance = instance_;
    // Taken first: a change counted after it may show now, and shows again next time.
    table.generation = CurrentChange();
    std::lock_guard lock(mutex_);
    // A mark from another instance, or one older than a removal no longer kept, cannot be answered
    // with changes alone. A full table carries no removals, since the reader has to replace
    // everything it holds.
    table.full = instance != instance_ || since < forgottenRemovals_;
    auto service = services_.upper_bound(after);
    auto removal = removals_.upper_bound(after);
    while (service != services_.end() || removal != removals_.end()) {
        // Walks both maps in step, the smaller folded name first, so the items come out in one
        // order and a reader can go on from the last name by passing it as `after`. Index erases
        // the removal of a name that is registered again, so no name stands in both.
        if (service == services_.end() ||
            (removal != removals_.end() && removal->first < service->first)) {
            if (!table.full && removal->second.generation > since) {
                TableItem item;
                item.folded = removal->first;
                item.name = removal->second.name;
                table.items.push_back(std::move(item));
            }
            ++removal;
            continue;
        }
        Service& s = *service->second;
        TableItem item;
        {
            // Status, process id and change number are read under one lock, so that they belong to
            // the same moment.
            std::lock_guard status(s.statusMutex);
            item.status = s.status;
            item.pid = IsActive(s.status) ? static_cast<DWORD>(s.processId) : 0;
            item.changed = table.full || s.changed > since;
        }
        // A running service is listed even without a change. It then carries only its name,
        // status, pid and service pointer; the configuration fields are filled only if something
        // changed since the reader's mark.
        if (item.changed || IsActive(item.status)) {
            item.folded = service->first;
            item.service = service->second;
            item.name = s.config.name;
            if (item.changed) {
                item.displayName = s.config.displayName;
                item.account = s.config.account;
                item.startType = s.config.startType;
                item.delayed = s.config.delayedAutoStart;
            }
            table.items.push_back(std::move(item));
        }
        ++service;
    }
    return table;
}

size_t ServiceManager::Count() {
    std::lock_guard lock(mutex_);
    return services_.size();
}

// ---- Start --------------------------------------------------------------------------------

DWORD ServiceManager::Start(const std::shared_ptr<Service>& service,
                            const std::vector<std::string>& args) {
    DWORD error = ERROR_SUCCESS;
    {
        Lock lock(mutex_);
        // A start asked for replaces a restart still waiting for its delay, and lifts the
        // start limit.
        ++service->recovery;
        // A restart already queued stays in `restarts_` with the old recovery number, and
        // RecoveryLoop drops it when it falls due. This holds even if the start asked for now
        // fails.
        service->starts.clear();
        // The services whose dependencies are being started in this one request, used to recognise
        // a cycle.
        std::set<Service*> visiting;
        error = StartLocked(lock, service, args, visiting);
    }
    RemovePending();  // a failed start may have let a service marked for deletion go
    return error;
}

DWORD ServiceManager::StartDependencies(Lock& lock, const std::shared_ptr<Service>& service,
                                        std::set<Service*>& visiting) {
    // The dependencies as they are now: a group stands for every service in it.
    std::vector<std::shared_ptr<Service>> needed;
    // All dependencies are gathered before the first is started, so a missing one fails the start
    // with nothing launched. They are held by shared pointers because starting and waiting release
    // the lock. A group without other members adds nothing and is no error.
    for (const std::string& dependency : service->foldedDependencies) {
        if (dependency[0] == SC_GROUP_IDENTIFIERA) {
            const std::string group = dependency.substr(1);
            for (const auto& [key, other] : services_) {
                if (other->foldedGroup == group && other != service) {
                    needed.push_back(other);
                }
            }
        } else {
            const auto it = services_.find(dependency);
            if (it == services_.end()) {
                return ERROR_SERVICE_DEPENDENCY_FAIL;
            }
            needed.push_back(it->second);
        }
    }
    for (const auto& dependency : needed) {
        // If A needs B and B needs A, starting A has both in `visiting` when B's dependency A
        // comes up. This error is handed up unchanged to the first caller, while other failures
        // turn into ERROR_SERVICE_DEPENDENCY_FAIL.
        if (visiting.count(dependency.get()) != 0) {
            return ERROR_CIRCULAR_DEPENDENCY;
        }
        DWORD error = ERROR_SUCCESS;
        if (!IsActive(dependency->status)) {
            error = StartLocked(lock, dependency, {}, visiting);
        }
        if (error == ERROR_CIRCULAR_DEPENDENCY) {
            return error;
        }
        // A dependency that was already active, or that another request started, may still be
        // start-pending, so it is waited for as well.
        if ((error != ERROR_SUCCESS && error != ERROR_SERVICE_ALREADY_RUNNING) ||
            WaitRunning(lock, dependency) != ERROR_SUCCESS) {
            return ERROR_SERVICE_DEPENDENCY_FAIL;
        }
    }
    return ERROR_SUCCESS;
}

// Waits until a started service runs; it must not leave the start for the stopped state.
DWORD ServiceManager::WaitRunning(Lock& lock, const std::shared_ptr<Service>& service) {
    // Any state other than start-pending ends the wait, and only a stopped one is then a failure:
    // a service that has already paused itself counts as running. The timeout applies to each
    // dependency separately.
    const bool settled = WaitFor(lock, changed_, settings_.startTimeoutMs, [&] {
        return service->status.dwCurrentState != SERVICE_START_PENDING;
    });
    if (!settled) {
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    return !IsActive(service->status) ? ERROR_SERVICE_DEPENDENCY_FAIL : ERROR_SUCCESS;
}

void ServiceManager::QueueStart(const std::shared_ptr<Host>& host, const std::string& name,
                                std::vector<std::string> args) {
    // Both are needed: the channel is set when Launch returns, and the hello may arrive before or
    // after that. A send that fails is stored as the start's answer, so that StartLocked returns
    // it instead of waiting out its timeout.
    if (host->channel && host->connected) {
        if (!host->channel->SendStart(name, args)) {
            host->startAnswers[FoldName(name)] = ERROR_SERVICE_REQUEST_TIMEOUT;
        }
    } else {
        host->queued.emplace_back(name, std::move(args));
    }
}

DWORD ServiceManager::LaunchHost(Lock& lock, const std::shared_ptr<Host>& host,
                                 const ServiceConfig& config) {
    const LaunchRequest request{config.name, config.imagePath, config.account,
                                (config.type & SERVICE_WIN32_OWN_PROCESS) != 0, config.environment};
    std::shared_ptr<HostChannel> channel;
    // Released because launching may take time and the new process may already report events,
    // which lock `mutex_`. Meanwhile other shared starts can attach to this host and queue behind
    // it, so everything below covers all of its services, not only the one being started.
    lock.unlock();
    const DWORD error = launcher_.Launch(request, host, channel);
    lock.lock();
    if (error != ERROR_SUCCESS) {
        // The process never ran: every start waiting for it fails with the launch's error.
        host->gone = true;
        host->launchError = error;
        hosts_.erase(std::remove(hosts_.begin(), hosts_.end(), host), hosts_.end());
        const auto waiting = host->services;
        for (const auto& service : waiting) {
            SetStatus(*service, Stopped(service->config.type, error));
            Detach(service);
            MaybeRemove(service);
        }
        changed_.notify_all();
        return error;
    }
    host->pid = channel->Pid();
    for (const auto& service : host->services) {
        SetProcessId(*service, host->pid);
    }
    // The process may already have ended during the launch. OnGone has then run, and storing the
    // channel now would leave a dead host with one.
    if (!host->gone) {
        host->channel = std::move(channel);
        // The hello came before the channel was set, so OnHello left the queue for this point.
        // With both set, QueueStart sends and does not append to the vector being looped over.
        if (host->connected) {
            for (auto& [name, args] : host->queued) {
                QueueStart(host, name, std::move(args));
            }
            host->queued.clear();
        }
    }
    return ERROR_SUCCESS;
}

// Called with the lock held and returns with it held, but releases it while launching and waiting.
// This is why the state of the service is tested again after its dependencies.
DWORD ServiceManager::StartLocked(Lock& lock, const std::shared_ptr<Service>& service,
                                  const std::vector<std::string>& args,
                                  std::set<Service*>& visiting) {
    if (service->removed || service->deletePending) {
        return ERROR_SERVICE_MARKED_FOR_DELETE;
    }
    if (service->config.startType == SERVICE_DISABLED) {
        return ERROR_SERVICE_DISABLED;
    }
    if (IsActive(service->status)) {
        return ERROR_SERVICE_ALREADY_RUNNING;
    }
    visiting.insert(service.get());
    const DWORD dependencies = StartDependencies(lock, service, visiting);
    // Taken out again so that a shared dependency is not mistaken for a cycle: if A needs B and C,
    // and both need D, then D has left the set by the time C asks for it.
    visiting.erase(service.get());
    if (dependencies != ERROR_SUCCESS) {
        return dependencies;
    }
    // Another request may have started it while the dependencies were started.
    if (IsActive(service->status)) {
        return ERROR_SERVICE_ALREADY_RUNNING;
    }
    if (service->removed || service->deletePending) {
        return ERROR_SERVICE_MARKED_FOR_DELETE;
    }
    // A copy, because the lock is released below and ChangeConfig may replace the original
    // meanwhile.
    const ServiceConfig config = service->config;
    const std::string folded = service->foldedName;
    std::shared_ptr<Host> host;
    if ((config.type & SERVICE_WIN32_SHARE_PROCESS) != 0) {
        for (const auto& candidate : hosts_) {
            // A process that has said hello is used only if its table contains the service. One
            // that has not is joined without knowing its table, and the start waits in its queue.
            // Image path and account must match exactly.
            if (candidate->shared && !candidate->gone && candidate->imagePath == config.imagePath &&
                candidate->account == config.account &&
                (!candidate->connected || candidate->table.count(folded) != 0)) {
                host = candidate;
                break;
            }
        }
    }
    const bool launch = !host;
    if (launch) {
        host = std::make_shared<Host>(*this, config);
        // Listed before the launch, so that another service of the same shared process joins this
        // host instead of launching a second one.
        hosts_.push_back(host);
    }
    Attach(service, host);
    // Each start that gets this far is recorded, automatic restarts included, for
    // StartLimitReached. No more than the burst is kept: with a burst of 5, the sixth start drops
    // the oldest.
    service->starts.push_back(std::chrono::steady_clock::now());
    if (service->starts.size() > static_cast<size_t>(std::max(settings_.startLimitBurst, 1))) {
        service->starts.pop_front();
    }
    // No controls are accepted yet, so a stop sent now is refused until the service itself
    // reports.
    SetStatus(*service,
              SERVICE_STATUS{config.type, SERVICE_START_PENDING, 0, 0, 0, 0, kManagerWaitHintMs});
    service->requested = true;
    // Must come before QueueStart, which may itself store an answer when sending fails. Without
    // it, a second start in the same process would take the answer to the first.
    host->startAnswers.erase(folded);
    QueueStart(host, config.name, args);
    if (launch) {
        const DWORD error = LaunchHost(lock, host, config);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    const bool answered = WaitFor(lock, changed_, settings_.startTimeoutMs, [&] {
        return host->gone || host->startAnswers.count(folded) != 0;
    });
    DWORD error = ERROR_SUCCESS;
    // An answer counts even if the process has ended since. A successful one means only that the
    // dispatcher took the start: the service may still be start-pending, and its running state
    // arrives through OnStatus.
    if (host->startAnswers.count(folded) != 0) {
        error = host->startAnswers[folded];
    } else if (!answered) {
        error = ERROR_SERVICE_REQUEST_TIMEOUT;
        // Only a process that never connected is killed. One that connected but did not answer is
        // left, as it may be running other services.
        if (!host->connected && host->channel) {
            // A launched program that never connects its dispatcher is not a service host.
            LogEventAbout(EVENTLOG_ERROR_TYPE, config.name,
                          "The " + config.name + " service did not connect to the manager in time");
            host->channel->Kill();
        }
    } else if (host->launchError != ERROR_SUCCESS) {
        error = host->launchError;
    } else {
        // A program that ends before its dispatcher connects never answered the start: the
        // caller learns what it would have learnt by waiting, as on Windows.
        error = host->connected ? ERROR_PROCESS_ABORTED : ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    // While the lock was released, OnGone or a failed launch may have detached the service
    // already, and a later start may have given it a new host. Its status then no longer belongs
    // to this start.
    if (error != ERROR_SUCCESS && service->host == host) {
        SetStatus(*service, Stopped(config.type, error));
        Detach(service);
        MaybeRemove(service);
        changed_.notify_all();
    }
    return error;
}

// ---- Hosts --------------------------------------------------------------------------------

void ServiceManager::OnHello(const std::shared_ptr<Host>& host,
                             const std::vector<std::string>& table) {
    std::lock_guard lock(mutex_);
    host->connected = true;
    for (const std::string& name : table) {
        host->table.insert(FoldName(name));
    }
    // Without a channel the launch has not returned yet, and LaunchHost sends the queue when it
    // does.
    if (host->channel) {
        for (auto& [name, args] : host->queued) {
            QueueStart(host, name, std::move(args));
        }
        host->queued.clear();
    }
    changed_.notify_all();
}

void ServiceManager::OnStarted(const std::shared_ptr<Host>& host, const std::string& name,
                               DWORD error) {
    const std::string folded = FoldName(name);
    std::lock_guard lock(mutex_);
    host->startAnswers[folded] = error;
    changed_.notify_all();
}

void ServiceManager::OnControlDone(const std::shared_ptr<Host>& host, uint32_t sequence) {
    std::lock_guard lock(mutex_);
    host->controlsDone.insert(sequence);
    changed_.notify_all();
}

void ServiceManager::OnStatus(const std::shared_ptr<Host>& host, const std::string& name,
                              const SERVICE_STATUS& status) {
    const std::string folded = FoldName(name);
    {
        std::lock_guard lock(mutex_);
        const auto it = services_.find(folded);
        // The second test also drops a late report from an earlier process of a service that has
        // since been started in another one.
        if (it == services_.end() || it->second->host != host) {
            return;  // not a service this process runs: ignored
        }
        // A copy of the pointer, because MaybeRemove may erase the map entry that `it` refers to.
        const std::shared_ptr<Service> service = it->second;
        // Lets Control see whether the service reported anything while its handler ran.
        ++service->reports;
        SetStatus(*service, status, true);
        if (!IsActive(status)) {
            Detach(service);
            MaybeRemove(service);
            // A service that stops itself with an error code counts as a failure only if its
            // configuration says so. The host stays in `hosts_`, so a shared process can take
            // further starts.
            if (status.dwWin32ExitCode != ERROR_SUCCESS && service->config.actionsOnNonCrash) {
                OnFailure(service, status.dwWin32ExitCode, false);
            }
        }
        changed_.notify_all();
    }
    RemovePending();
}

bool ServiceManager::RunsServices(const std::shared_ptr<Host>& host) {
    std::lock_guard lock(mutex_);
    return std::any_of(
        host->services.begin(), host->services.end(),
        [](const std::shared_ptr<Service>& service) { return IsActive(service->status); });
}

void ServiceManager::OnGone(const std::shared_ptr<Host>& host, int signal) {
    {
        std::lock_guard lock(mutex_);
        host->gone = true;
        host->channel.reset();
        // Services of a process that ended without stopping them end with it.
        const auto orphans = host->services;
        for (const auto& service : orphans) {
            // Read before the status is overwritten, as every service looks stopped after the next
            // line.
            const bool crashed = IsActive(service->status);
            SetStatus(*service, Stopped(service->config.type, ERROR_PROCESS_ABORTED));
            Detach(service);
            MaybeRemove(service);
            if (crashed) {
                OnFailure(service, ERROR_PROCESS_ABORTED, true, signal);
            }
        }
        hosts_.erase(std::remove(hosts_.begin(), hosts_.end(), host), hosts_.end());
        changed_.notify_all();
    }
    RemovePending();
}

// ---- Recovery ---------------------------------------------------------------------------

void ServiceManager::OnFailure(const std::shared_ptr<Service>& service, DWORD exitCode,
                               bool crashed, int signal) {
    const ServiceConfig& config = service->config;
    const auto now = std::chrono::steady_clock::now();
    // The period runs from the last failure, not the first. With 60 seconds, failures at 0 and 30
    // count 1 and 2; one at 95 comes 65 seconds after the last, so it counts as 1 again. INFINITE
    // keeps the count growing.
    if (service->failureCount > 0 && config.resetPeriod != INFINITE &&
        now - service->lastFailure >= std::chrono::seconds(config.resetPeriod)) {
        service->failureCount = 0;
    }
    ++service->failureCount;
    service->lastFailure = now;
    // Makes any restart queued for an earlier failure out of date; the one queued below carries
    // the new number.
    ++service->recovery;
    const std::string count =
        " It has done this " + std::to_string(service->failureCount) + " time(s).";
    const std::string text =
        "The " + config.displayName + " service " +
        (crashed ? "terminated unexpectedly (exit code " + std::to_string(exitCode) + ")."
                 : "terminated with the following error: " + std::to_string(exitCode) + ".") +
        (signal != 0 ? " Its process was killed by " + SignalText(signal) + "." : "") + count;
    const bool active = !shuttingDown_ && !service->removed && !service->deletePending &&
                        !config.failureActions.empty();
    if (!active) {
        LogServiceEvent(EVENTLOG_ERROR_TYPE, crashed ? kEventCrashed : kEventTerminatedWithError,
                        config.name, text);
        return;
    }
    // The nth failure takes the nth action; those after the last take the last again.
    const size_t index = std::min<size_t>(service->failureCount, config.failureActions.size()) - 1;
    // With two actions, failures 1, 2 and 3 give indexes 0, 1 and 1.
    const SC_ACTION action = config.failureActions[index];
    if (action.Type == SC_ACTION_RESTART && StartLimitReached(*service, now)) {
        LogServiceEvent(EVENTLOG_ERROR_TYPE, kEventCrashed, config.name,
                        text + " It was started " + std::to_string(service->starts.size()) +
                            " times within " + std::to_string(settings_.startLimitIntervalMs) +
                            " ms: it is not restarted until it is started again.");
        return;
    }
    // Restart is the only action carried out. Any other type is only logged, as no action.
    if (action.Type != SC_ACTION_RESTART) {
        LogServiceEvent(EVENTLOG_ERROR_TYPE, kEventCrashedWithAction, config.name,
                        text +
                            " The following corrective action will be taken: no action "
                            "(action " +
                            std::to_string(index + 1) + ").");
        return;
    }
    LogServiceEvent(
        EVENTLOG_ERROR_TYPE, kEventCrashedWithAction, config.name,
        text + " The following corrective action will be taken in " + std::to_string(action.Delay) +
            " milliseconds: restart the service (action " + std::to_string(index + 1) + ").");
    restarts_.emplace(now + std::chrono::milliseconds(action.Delay),
                      Restart{service, service->recovery});
    // The thread is created at the first restart and then kept until the manager ends. If it
    // cannot be created, the queue is emptied, since nothing would serve it.
    if (!recoveryThread_.joinable()) {
        try {
            recoveryThread_ = std::thread(&ServiceManager::RecoveryLoop, this);
        } catch (const std::system_error&) {
            restarts_.clear();
            LogEventAbout(
                EVENTLOG_ERROR_TYPE, config.name,
                "No thread for recovery: the " + config.name + " service is not restarted");
            return;
        }
    }
    // The loop may be asleep until a later restart: if it waits for one due in 60 seconds and this
    // one is due in 5, it has to wake and take the earlier time.
    recoveryWake_.notify_all();
}

bool ServiceManager::StartLimitReached(Service& service,
                                       std::chrono::steady_clock::time_point now) const {
    // A burst of 0 or less turns the limit off. With a burst of 3 and an interval of 10000 ms,
    // starts at 0, 2 and 4 seconds reach the limit for a crash at 5 seconds; for a crash at 11 the
    // first has left the window, two remain, and the service may restart.
    if (settings_.startLimitBurst <= 0) {
        return false;
    }
    const auto interval = std::chrono::milliseconds(settings_.startLimitIntervalMs);
    while (!service.starts.empty() && now - service.starts.front() >= interval) {
        service.starts.pop_front();
    }
    return service.starts.size() >= static_cast<size_t>(settings_.startLimitBurst);
}

void ServiceManager::RecoveryLoop() {
    Lock lock(mutex_);
    while (!ending_) {
        if (restarts_.empty()) {
            recoveryWake_.wait(lock, [&] { return ending_ || !restarts_.empty(); });
            continue;
        }
        const auto due = restarts_.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            // No condition is given: after any wake-up the loop starts over and looks again at
            // `ending_` and at the earliest entry, which may be a new one. `due` is a copy, as the
            // entry may be gone by then.
            recoveryWake_.wait_until(lock, due);
            continue;
        }
        const Restart restart = restarts_.begin()->second;
        // Removed before the start, which releases the lock and lets other threads change
        // `restarts_`.
        restarts_.erase(restarts_.begin());
        const std::shared_ptr<Service> service = restart.service.lock();
        // A later failure, a start or stop asked for meanwhile, or a deletion replace it.
        if (!service || service->recovery != restart.recovery || shuttingDown_ ||
            service->removed || service->deletePending || IsActive(service->status)) {
            continue;
        }
        std::set<Service*> visiting;
        const std::string name = service->config.name;
        // Not Start(): that would clear the recorded starts and so lift the start limit for a
        // service that keeps crashing, besides locking `mutex_` again.
        const DWORD error = StartLocked(lock, service, {}, visiting);
        if (error == ERROR_SUCCESS) {
            LogEventAbout(EVENTLOG_INFORMATION_TYPE, name,
                          "The " + name + " service was restarted after its failure");
        } else {
            LogEventAbout(EVENTLOG_ERROR_TYPE, name,
                          "The " + name + " service could not be restarted after its failure: " +
                              "error " + std::to_string(error));
            // A deletion asked for meanwhile may let it go now (the store's lock first).
            lock.unlock();
            RemovePending();
            lock.lock();
        }
    }
}

// ---- Controls ---------------------------------------------------------------------------

namespace {

// The flag of dwControlsAccepted without which a service is not sent `code`; 0 for the
// controls every running service takes (interrogate, its own 128 to 255).
DWORD AcceptFlagOf(DWORD code) {
    switch (code) {
        case SERVICE_CONTROL_STOP:
            return SERVICE_ACCEPT_STOP;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
            return SERVICE_ACCEPT_PAUSE_CONTINUE;
        case SERVICE_CONTROL_SHUTDOWN:
            return SERVICE_ACCEPT_SHUTDOWN;
        case SERVICE_CONTROL_PARAMCHANGE:
            return SERVICE_ACCEPT_PARAMCHANGE;
        case SERVICE_CONTROL_NETBINDADD:
        case SERVICE_CONTROL_NETBINDREMOVE:
        case SERVICE_CONTROL_NETBINDENABLE:
        case SERVICE_CONTROL_NETBINDDISABLE:
            return SERVICE_ACCEPT_NETBINDCHANGE;
        case SERVICE_CONTROL_PRESHUTDOWN:
            return SERVICE_ACCEPT_PRESHUTDOWN;
        default:
            return 0;
    }
}

}  // namespace

// Only direct dependents count, by name or group. A running service that depends on this one
// through a stopped service does not block the stop.
bool ServiceManager::HasRunningDependents(const Service& service) const {
    return std::any_of(services_.begin(), services_.end(), [&](const auto& entry) {
        return IsActive(entry.second->status) && DependsOn(*entry.second, service);
    });
}

StatusResult ServiceManager::Control(const std::shared_ptr<Service>& service, DWORD code) {
    Lock lock(mutex_);
    StatusResult result;
    // A refusal carries the current status along with the error. The results for running
    // dependents and for a control that timed out do not.
    auto refuse = [&](DWORD error) {
        result.error = error;
        result.status = service->status;
        result.hasStatus = true;
        return result;
    };
    // A reference to the live status, not a copy; it must not be taken for the state before the
    // control once the lock has been released in the wait.
    const SERVICE_STATUS& s = service->status;
    const ControlAnswer answer = ControlAnswerIn(s.dwCurrentState);
    if (answer == ControlAnswer::NotActive || !service->host) {
        return refuse(ERROR_SERVICE_NOT_ACTIVE);
    }
    if (code == SERVICE_CONTROL_STOP && HasRunningDependents(*service)) {
        result.error = ERROR_DEPENDENT_SERVICES_RUNNING;
        return result;
    }
    // Interrogate, the service's own controls and whatever its last report accepts.
    if (answer == ControlAnswer::NotNow) {
        return refuse(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    }
    if (const DWORD needs = AcceptFlagOf(code); needs != 0 && (s.dwControlsAccepted & needs) == 0) {
        return refuse(ERROR_INVALID_SERVICE_CONTROL);
    }
    if (AlreadyThere(s.dwCurrentState, code)) {
        // A second pause, a continue of a running service: nothing to do, nothing sent.
        result.status = s;
        result.hasStatus = true;
        return result;
    }
    // Held here because `service->host` may be reset while this waits.
    const std::shared_ptr<Host> host = service->host;
    service->requested = true;
    // Ties the host's answer to this call, so that several controls can be under way in one
    // process at once.
    const uint32_t sequence = nextControl_++;
    const uint64_t reportsBefore = service->reports;
    if (!host->channel || !host->channel->SendControl(service->config.name, code, sequence)) {
        return refuse(host->channel ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_SERVICE_NOT_ACTIVE);
    }
    // A process that ends while handling the control also ends the wait; OnGone has by then marked
    // its services stopped in the same locked section.
    const bool done = WaitFor(lock, changed_, settings_.controlTimeoutMs, [&] {
        return host->gone || host->controlsDone.count(sequence) != 0;
    });
    host->controlsDone.erase(sequence);
    if (!done) {
        result.error = ERROR_SERVICE_REQUEST_TIMEOUT;
        return result;
    }
    // A handler that passes a pause or continue on to the service's thread returns before
    // that thread reports: the control is under way, and the caller is told so (as by a
    // service that reports the pending state from its handler) instead of the state it
    // set out from. The service's own reports follow and replace it.
    const kvwin32::PauseStep* step = kvwin32::PauseStepOf(code);
    // Applies only if nothing else has spoken: same host, no report since the control was sent,
    // and still the state the step starts from. If the service reported during its handler,
    // `reports` differs and that report stands.
    if (step != nullptr && !host->gone && service->host == host &&
        service->reports == reportsBefore && service->status.dwCurrentState == step->from) {
        // Starts from the current status, so the service type and the accepted controls stay as
        // last reported.
        SERVICE_STATUS pending = service->status;
        pending.dwCurrentState = step->pending;
        pending.dwCheckPoint = 0;
        pending.dwWaitHint = kManagerWaitHintMs;
        SetStatus(*service, pending);
    }
    result.status = service->status;
    result.hasStatus = true;
    return result;
}

}  // namespace kvscm
