// The state of every service and the rules that move it: registration (through the
// service database), start with dependencies and shared processes, controls, deletion,
// and what the host processes report. Processes are the launcher's (HostLauncher).
//
// Locks: `mutex_` guards the state and is never held across blocking I/O: not while the
// store writes, not while a host is launched, not while a host's channel is written (its
// queue takes the message), and not while a request waits for a host. `storeMutex_`
// orders the changes of registrations among themselves.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/HostLauncher.h"
#include "services/Log.h"
#include "services/ServiceConfig.h"
#include "services/ServiceStore.h"

namespace kvscm {

struct Host;

struct Service {
    ServiceConfig config;
    // Written with both the manager's lock and `statusMutex` held; read with either, so
    // that status queries never wait for the manager's lock.
    SERVICE_STATUS status{};
    pid_t processId = 0;
    std::mutex statusMutex;
    bool deletePending = false;
    bool removed = false;  // gone from the database; handles to it still exist
    int handles = 0;
    std::shared_ptr<Host> host;
    // The uid of the host's account, whose share pays for what the host causes.
    uid_t hostUid = 0;
    // A start or control asked for by a caller (or the manager) is on its way: the state
    // change that answers it is logged whatever the host did before, charged to root.
    bool requested = false;
    // Counts the host's reports about this service, so that a control can tell whether
    // the service said anything while its handler ran.
    uint64_t reports = 0;
    // Folded forms, for lookups without folding again.
    std::string foldedName;
    std::string foldedDisplay;
    std::string foldedGroup;
    std::vector<std::string> foldedDependencies;
    // Recovery: the failures counted since the count last started over, and when the
    // latest was. `recovery` grows with each failure, so a restart scheduled for an earlier
    // one is dropped.
    DWORD failureCount = 0;
    std::chrono::steady_clock::time_point lastFailure;
    uint64_t recovery = 0;
    // The start limit: when its latest starts were (those within the interval count); a
    // start by a client begins the count anew.
    std::deque<std::chrono::steady_clock::time_point> starts;
    // The change count at its latest change that the services table shows (registration,
    // status, process): a table asked for with a mark holds only what changed after it.
    std::atomic<uint64_t> changed{0};
};

struct ManagerSettings {
    int startTimeoutMs = 30000;       // a launched host must take the start within this
    int controlTimeoutMs = 30000;     // a handler must return within this
    int shutdownTimeoutMs = 20000;    // services get this long to stop when the manager ends
    int delayedAutoStartMs = 120000;  // delayed auto-start services start this long after
    int killGraceMs = 5000;           // between SIGTERM and SIGKILL for what a host leaves
    bool useCgroups = true;           // a cgroup leaf per host where one can be made
    // Failure actions stop restarting a service started this often within the interval.
    int startLimitBurst = 5;
    int startLimitIntervalMs = 10000;
};

// The result of an operation: a Windows error code and, for some, the latest status.
struct StatusResult {
    DWORD error = ERROR_SUCCESS;
    SERVICE_STATUS status{};
    bool hasStatus = false;
};

// The time of the manager's bounded waits at its shutdown: the steady clock, or for a test
// one whose time it moves by hand (ServiceManager::SetShutdownClock).
class ShutdownClock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~ShutdownClock() = default;
    virtual TimePoint Now() { return std::chrono::steady_clock::now(); }
    // Waits on `cv`, whose mutex `lock` holds, until `done` gives true or this clock has
    // reached `deadline`; gives what `done` gave last.
    virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           TimePoint deadline, const std::function<bool()>& done) {
        return cv.wait_until(lock, deadline, done);
    }
};

class ServiceManager {
  public:
    // The real store and launcher: the platform root's registry and host processes.
    explicit ServiceManager(ManagerSettings settings);
    // Others, for tests.
    ServiceManager(ManagerSettings settings, ServiceStore& store, HostLauncher& launcher);
    ~ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // Reads the registrations; those refused are logged with the service's name.
    void Load();
    // Starts the auto-start services, then, a setting's delay later (unless the manager
    // shuts down meanwhile), the delayed ones. Returns once those have been started.
    void StartAutoServices();
    // Sends the preshutdown control to the running services that accept it, all at once,
    // and waits for them together: each to stop, at most its preshutdown timeout counted
    // from the start of the shutdown; then the shutdown control to those that accept it,
    // and waits, within the bound, for every service to stop. No failure action is taken
    // from then on.
    void Shutdown();
    // For tests: the clock of Shutdown's waits; null restores the steady clock.
    void SetShutdownClock(ShutdownClock* clock);

    // Looks a service up by name without regard to case; null when there is none.
    std::shared_ptr<Service> Find(const std::string& name);
    DWORD Create(ServiceConfig config, bool wantTag, std::shared_ptr<Service>& created);
    DWORD ChangeConfig(const std::shared_ptr<Service>& service, const ConfigChange& change,
                       DWORD& tag);
    DWORD Delete(const std::shared_ptr<Service>& service);
    DWORD Start(const std::shared_ptr<Service>& service, const std::vector<std::string>& args);
    StatusResult Control(const std::shared_ptr<Service>& service, DWORD code);
    SERVICE_STATUS Status(const std::shared_ptr<Service>& service, DWORD* pid = nullptr);
    ServiceConfig Config(const std::shared_ptr<Service>& service);
    // What a running service's processes cost now (its host's, shared with the other
    // services of a shared host): ERROR_SUCCESS, or ERROR_SERVICE_NOT_ACTIVE.
    DWORD Usage(const std::shared_ptr<Service>& service, ProcessUsage& usage);
    void AddHandle(const std::shared_ptr<Service>& service);
    void ReleaseHandle(const std::shared_ptr<Service>& service);
    // name, display name and status of every service that matches.
    struct Entry {
        std::string name;
        std::string displayName;
        SERVICE_STATUS status;
    };
    // In the order of the folded names, which stays put between calls (a resume index).
    std::vector<Entry> Enumerate(DWORD type, DWORD state);
    // The services that depend on this one, directly or through its group, and theirs in
    // turn, in the order they would have to be stopped (EnumDependentServicesA), filtered
    // by state (SERVICE_ACTIVE, SERVICE_INACTIVE, SERVICE_STATE_ALL).
    std::vector<Entry> Dependents(const std::shared_ptr<Service>& service, DWORD state);
    size_t Count();

    // The services table (TableRequest) from the service after the folded name `after` on,
    // by folded name: the services changed since change `since` of manager `instance`, the
    // running ones among the others (for their usage), and the services removed since. A
    // mark of another instance, or one older than the removals kept, makes it `full`:
    // every service, each `changed`.
    struct TableItem {
        std::string folded;
        std::shared_ptr<Service> service;  // null for a removed service
        std::string name;
        std::string displayName;
        std::string account;
        SERVICE_STATUS status{};
        DWORD pid = 0;
        DWORD startType = 0;
        bool delayed = false;
        bool changed = false;  // else it runs and only its usage is asked for
    };
    struct Table {
        uint32_t instance = 0;
        uint64_t generation = 0;  // the mark that the next table is asked with
        bool full = false;
        std::vector<TableItem> items;
    };
    Table TableAfter(uint32_t instance, uint64_t since, const std::string& after);
    // How many removals the table keeps: a mark older than the oldest forgotten gets all.
    static constexpr size_t kKeptRemovals = 4096;

  private:
    friend struct Host;
    using Lock = std::unique_lock<std::mutex>;

    void StartAll(const std::vector<std::shared_ptr<Service>>& services);

    DWORD StartLocked(Lock& lock, const std::shared_ptr<Service>& service,
                      const std::vector<std::string>& args, std::set<Service*>& visiting);
    DWORD StartDependencies(Lock& lock, const std::shared_ptr<Service>& service,
                            std::set<Service*>& visiting);
    DWORD WaitRunning(Lock& lock, const std::shared_ptr<Service>& service);
    // Launches a new host for `host` with the lock released meanwhile.
    DWORD LaunchHost(Lock& lock, const std::shared_ptr<Host>& host, const ServiceConfig& config);
    void QueueStart(const std::shared_ptr<Host>& host, const std::string& name,
                    std::vector<std::string> args);

    // What hosts report (Host forwards its events here).
    void OnHello(const std::shared_ptr<Host>& host, const std::vector<std::string>& table);
    void OnStarted(const std::shared_ptr<Host>& host, const std::string& name, DWORD error);
    void OnStatus(const std::shared_ptr<Host>& host, const std::string& name,
                  const SERVICE_STATUS& status);
    void OnControlDone(const std::shared_ptr<Host>& host, uint32_t sequence);
    void OnGone(const std::shared_ptr<Host>& host, int signal);
    bool RunsServices(const std::shared_ptr<Host>& host);

    // Recovery. OnFailure counts a failure of a service (a host that ended under it, or a
    // STOPPED report with an exit code when the service asks for that) and schedules the
    // failure action it calls for; the recovery thread restarts services when their delay
    // has passed. Both with mutex_ held (RecoveryLoop takes it).
    // `signal`: the one that ended its host, named in the entry (0: none known).
    void OnFailure(const std::shared_ptr<Service>& service, DWORD exitCode, bool crashed,
                   int signal = 0);
    void RecoveryLoop();
    // Whether the service was started StartLimitBurst times within StartLimitInterval.
    bool StartLimitReached(Service& service, std::chrono::steady_clock::time_point now) const;

    // A service marked for deletion leaves the state once it has stopped and its last
    // handle is closed; its registration is removed by RemovePending, outside the lock.
    void MaybeRemove(const std::shared_ptr<Service>& service);
    void RemovePending();        // takes storeMutex_
    void RemovePendingLocked();  // with storeMutex_ held
    bool HasRunningDependents(const Service& service) const;
    // Whether a folded name is a service's name or display name (other than `except`).
    bool NameInUse(const std::string& folded, const Service* except) const;
    void Index(const std::shared_ptr<Service>& service);
    void Unindex(const Service& service);

    ManagerSettings settings_;
    std::unique_ptr<ServiceStore> ownStore_;
    std::unique_ptr<HostLauncher> ownLauncher_;
    ServiceStore& store_;
    HostLauncher& launcher_;
    std::mutex storeMutex_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<Service>> services_;  // by folded name
    std::map<std::string, Service*> displayNames_;              // by folded display name
    std::vector<std::shared_ptr<Host>> hosts_;
    std::vector<std::string> pendingRemovals_;  // names whose registrations are to go
    std::atomic<bool> removalsPending_{false};
    uint32_t nextControl_ = 1;
    // Restarts to make, by when: the service and the failure (its `recovery`) they answer.
    struct Restart {
        std::weak_ptr<Service> service;
        uint64_t recovery;
    };
    std::multimap<std::chrono::steady_clock::time_point, Restart> restarts_;
    std::condition_variable recoveryWake_;
    std::thread recoveryThread_;  // started with the first restart scheduled
    bool shuttingDown_ = false;
    ShutdownClock steadyClock_;
    ShutdownClock* shutdownClock_ = &steadyClock_;
    bool ending_ = false;  // the destructor runs: the recovery thread leaves
    // The services table's marks: this manager's instance (a mark of another one is of no
    // use), the services removed with the change count of their removal (by folded name; the
    // oldest are forgotten beyond kKeptRemovals), and the newest count forgotten so.
    struct Removal {
        std::string name;
        uint64_t generation = 0;
    };
    const uint32_t instance_;
    std::map<std::string, Removal> removals_;
    uint64_t forgottenRemovals_ = 0;
};

}  // namespace kvscm
