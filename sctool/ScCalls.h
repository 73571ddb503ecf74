// The service-manager calls that kvetto-sc and the services window make the same way: a
// handle that closes itself, the two-step reads of a service's configuration, and the stop of a
// service together with the services that depend on it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "win32/win32.h"

namespace kvsc {

// A manager or service handle, closed when it goes.
class ScHandle {
  public:
    explicit ScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
    ~ScHandle() {
        if (handle_ != nullptr) {
            CloseServiceHandle(handle_);
        }
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE Get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    SC_HANDLE handle_;
};

// QueryServiceConfigA's reply (a QUERY_SERVICE_CONFIGA and its strings) in a buffer of the
// size it asks for; false with the last error set.
bool QueryConfig(SC_HANDLE service, std::vector<BYTE>& buffer);

// QueryServiceConfig2A's reply at one level, the same way.
bool QueryConfig2(SC_HANDLE service, DWORD level, std::vector<BYTE>& buffer);

// A service that depends on another, as EnumDependentServicesA names it.
struct DependentService {
    std::string name;
    std::string displayName;
};

// The services that depend on `service`, directly or through others, and are not stopped,
// in the order they must stop: each before the services it needs. `service` needs
// SERVICE_ENUMERATE_DEPENDENTS. False with the last error set.
bool RunningDependents(SC_HANDLE service, std::vector<DependentService>& dependents);

// What StopWithDependents did: the dependents it stopped, in the order it stopped them, and
// the service it was at when a step failed.
struct StopOutcome {
    std::vector<DependentService> stopped;
    std::string failedAt;
};

// Stops the running dependents of service `name` in order, waiting until each has stopped
// (`timeout` each), and then the service itself, waited for as well when `waitForService`.
// Gives ERROR_SUCCESS or the code of the step that failed (ERROR_SERVICE_REQUEST_TIMEOUT
// for a service that did not stop in time); the manager needs SC_MANAGER_CONNECT.
DWORD StopWithDependents(SC_HANDLE manager, const std::string& name, std::chrono::seconds timeout,
                         bool waitForService, StopOutcome& outcome);

}  // namespace kvsc
