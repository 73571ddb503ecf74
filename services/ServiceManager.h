// The manager's service database and the state of every service: registration, start
// (with dependencies and shared processes), controls, deletion, and the host processes it
// launched. One lock guards it all; a request that waits for a host (a start, a control)
// waits on the condition without holding it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "services/ServiceConfig.h"
#include "win32/advapi/scm_protocol.h"

namespace kvscm {

struct Host;

struct Service {
    ServiceConfig config;
    SERVICE_STATUS status{};
    bool deletePending = false;
    bool removed = false;  // gone from the database; handles to it still exist
    int handles = 0;
    std::shared_ptr<Host> host;
};

struct ManagerSettings {
    int startTimeoutMs = 30000;     // a launched host must take the start within this
    int controlTimeoutMs = 30000;   // a handler must return within this
    int shutdownTimeoutMs = 20000;  // services get this long to stop when the manager ends
};

// The result of an operation: a Windows error code and, for some, the latest status.
struct StatusResult {
    DWORD error = ERROR_SUCCESS;
    SERVICE_STATUS status{};
    bool hasStatus = false;
};

class ServiceManager {
  public:
    explicit ServiceManager(ManagerSettings settings);

    void Load();
    void StartAutoServices();
    // Sends the shutdown control to the running services that accept it and waits, within
    // the bound, for every service to stop.
    void Shutdown();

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
    void AddHandle(const std::shared_ptr<Service>& service);
    void ReleaseHandle(const std::shared_ptr<Service>& service);
    // name, display name, status and pid of every service that matches.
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

  private:
    using Lock = std::unique_lock<std::mutex>;

    DWORD StartLocked(Lock& lock, const std::shared_ptr<Service>& service,
                      const std::vector<std::string>& args, std::set<Service*>& visiting);
    DWORD StartDependencies(Lock& lock, const std::shared_ptr<Service>& service,
                            std::set<Service*>& visiting);
    DWORD WaitRunning(Lock& lock, const std::shared_ptr<Service>& service);
    DWORD Launch(const std::shared_ptr<Service>& service, std::shared_ptr<Host>& host);
    void ServeHost(std::shared_ptr<Host> host);
    void HostMessage(const std::shared_ptr<Host>& host, const Message& message);
    void HostGone(const std::shared_ptr<Host>& host);
    bool HostActive(const Host& host) const;
    bool SendToHost(Host& host, const Message& message);
    void MaybeRemove(const std::shared_ptr<Service>& service);
    bool HasRunningDependents(const Service& service) const;
    bool NameInUse(const std::string& name, const Service* except) const;

    ManagerSettings settings_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<Service>> services_;  // by folded name
    std::vector<std::shared_ptr<Host>> hosts_;
    uint32_t nextControl_ = 1;
};

// Writes a line to the manager's log: the event log (and so syslog) and, in the
// foreground, standard error.
void LogEvent(WORD type, const std::string& text);
void SetLogToStderr(bool enabled);

}  // namespace kvscm
