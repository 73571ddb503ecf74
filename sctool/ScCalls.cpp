/*
 * Wraps service calls that need more than one step: queries whose result size is not known
 * beforehand, and a stop that takes the dependents down first. The queries return false and leave
 * the reason in the thread's last error, while the stop returns the code itself and tells in its
 * outcome how far it got. StopWithDependents gets its list from RunningDependents and then stops
 * one service at a time.
 */
#include "sctool/ScCalls.h"

#include <algorithm>
#include <thread>

#include "win32/service_state.h"

namespace kvsc {

// The first call only asks for the size. The buffer is never smaller than the bare structure, so
// callers can cast its start; the string pointers in it lead into the same buffer.
bool QueryConfig(SC_HANDLE service, std::vector<BYTE>& buffer) {
    DWORD needed = 0;
    if (!QueryServiceConfigA(service, nullptr, 0, &needed) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return false;
    }
    buffer.assign(std::max<DWORD>(needed, sizeof(QUERY_SERVICE_CONFIGA)), 0);
    return QueryServiceConfigA(service, reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data()),
                               static_cast<DWORD>(buffer.size()), &needed) != FALSE;
}

bool QueryConfig2(SC_HANDLE service, DWORD level, std::vector<BYTE>& buffer) {
    DWORD needed = 0;
    // With no buffer the expected answer is ERROR_INSUFFICIENT_BUFFER along with the size; any
    // other outcome counts as failure.
    if (QueryServiceConfig2A(service, level, nullptr, 0, &needed) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return false;
    }
    buffer.assign(needed, 0);
    return QueryServiceConfig2A(service, level, buffer.data(), needed, &needed) != FALSE;
}

namespace {

// Asks a service to stop and waits until it has (or `timeout` passes). One on its way
// already is waited for; one that has stopped since it was listed is done when
// `stoppedIsDone`, else the manager's 1062 is the answer, as for a plain stop.
DWORD StopAndWait(SC_HANDLE service, std::chrono::seconds timeout, bool wait, bool stoppedIsDone) {
    SERVICE_STATUS status{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
        const DWORD code = GetLastError();
        if ((code != ERROR_SERVICE_NOT_ACTIVE || !stoppedIsDone) &&
            code != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
            return code;
        }
    }
    if (!wait) {
        return ERROR_SUCCESS;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The state is looked at before the clock, so even a timeout of 0 gets one look, and a service
    // that stops just at the deadline counts as stopped.
    for (;;) {
        if (!QueryServiceStatus(service, &status)) {
            return GetLastError();
        }
        if (!kvwin32::IsActive(status)) {
            return ERROR_SUCCESS;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

bool RunningDependents(SC_HANDLE service, std::vector<DependentService>& dependents) {
    // Emptied first, so that a failure does not leave an earlier call's list behind.
    dependents.clear();
    std::vector<BYTE> buffer(sizeof(ENUM_SERVICE_STATUSA));
    DWORD needed = 0;
    DWORD count = 0;
    while (!EnumDependentServicesA(service, SERVICE_ACTIVE,
                                   reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer.data()),
                                   static_cast<DWORD>(buffer.size()), &needed, &count)) {
        if (GetLastError() != ERROR_MORE_DATA) {
            return false;
        }
        buffer.resize(buffer.size() + needed);
    }
    const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUSA*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
        dependents.push_back({entries[i].lpServiceName != nullptr ? entries[i].lpServiceName : "",
                              entries[i].lpDisplayName != nullptr ? entries[i].lpDisplayName : ""});
    }
    return true;
}

DWORD StopWithDependents(SC_HANDLE manager, const std::string& name, std::chrono::seconds timeout,
                         bool waitForService, StopOutcome& outcome) {
    outcome = StopOutcome{};
    // Names the service being worked on at each step, so every early return leaves the right one;
    // only full success clears it.
    outcome.failedAt = name;
    ScHandle service(OpenServiceA(
        manager, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS));
    std::vector<DependentService> dependents;
    // The last error is read before the handle's destructor runs, so closing it cannot change the
    // code returned.
    if (!service || !RunningDependents(service.Get(), dependents)) {
        return GetLastError();
    }
    // The manager's order: a dependent comes before the services it needs.
    for (const DependentService& dependent : dependents) {
        outcome.failedAt = dependent.name;
        ScHandle handle(
            OpenServiceA(manager, dependent.name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
        if (!handle) {
            return GetLastError();
        }
        // Waits even when `waitForService` is false, since the manager refuses to stop a service
        // while a dependent still runs. Each service gets the whole timeout: two dependents and 30
        // seconds can take 90 in all.
        if (const DWORD code = StopAndWait(handle.Get(), timeout, true, true);
            code != ERROR_SUCCESS) {
            return code;
        }
        // Recorded only once stopped, so after a later failure the list holds those already down.
        outcome.stopped.push_back(dependent);
    }
    outcome.failedAt = name;
    if (const DWORD code = StopAndWait(service.Get(), timeout, waitForService, false);
        code != ERROR_SUCCESS) {
        return code;
    }
    outcome.failedAt.clear();
    return ERROR_SUCCESS;
}

}  // namespace kvsc
