// What the services window shows and does, without a toolkit: the services of one machine's
// manager, their controls, their settings and their event log entries. The window's widgets
// call this and show its results; the tests drive it against a manager of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sctool/ScCalls.h"
#include "win32/eventlog.h"
#include "win32/win32.h"

namespace servicesui {

// One line of the table.
struct ServiceRow {
    std::string name;
    std::string displayName;
    DWORD serviceType = 0;
    DWORD state = 0;
    DWORD controlsAccepted = 0;
    DWORD processId = 0;
    // From the registration; SERVICE_NO_CHANGE and "" where the caller may not query it.
    DWORD startType = SERVICE_NO_CHANGE;
    bool delayed = false;
    std::string account;
    // What a running service costs (as kvwin32::QueryServiceUsage gives it), on every
    // refresh.
    bool hasUsage = false;
    kvwin32::ServiceUsage usage;
};

enum class Action { Start, Stop, Pause, Continue, Restart };
constexpr Action kActions[] = {Action::Start, Action::Stop, Action::Pause, Action::Continue,
                               Action::Restart};

// "start", "stop", ...: the verb of an action in messages.
const char* ActionVerb(Action action);

// Whether an action makes sense for a service in its state, with the controls it accepts
// and its start type: a disabled service cannot be started, only a running service that
// accepts pause and continue can be paused, and so on.
bool ActionAllowed(const ServiceRow& row, Action action);

// Everything the properties dialog shows; the dependencies are only shown.
struct ServiceSettings {
    std::string displayName;
    std::string description;
    std::string binaryPath;
    std::string account;
    DWORD startType = SERVICE_DEMAND_START;
    bool delayed = false;
    DWORD resetPeriod = 0;  // seconds; INFINITE never resets the failure count
    std::vector<SC_ACTION> actions;
    bool failureFlag = false;               // a stop with an exit code counts as a failure
    std::vector<std::string> dependencies;  // services and +groups this one needs
    std::vector<std::string> dependents;    // services that need this one
};

// A call that failed: the Windows code and what was being done ("Starting WinSvc").
struct Failure {
    Failure() = default;
    Failure(DWORD failedCode, std::string failedWhat, std::string why = {})
        : code(failedCode), what(std::move(failedWhat)), detail(std::move(why)) {}

    DWORD code = ERROR_SUCCESS;
    std::string what;
    std::string detail;  // why another machine could not be reached, in ssh's words

    explicit operator bool() const { return code != ERROR_SUCCESS; }
    // "<what> failed.\n\nError <code>: <the Windows text>", and the detail below that
    std::string Message() const;
};

// The connection to one machine's service manager and what the window does through it.
// Not thread-safe: the window calls it from its own thread.
class ServicesController {
  public:
    ServicesController() = default;
    ~ServicesController();
    ServicesController(const ServicesController&) = delete;
    ServicesController& operator=(const ServicesController&) = delete;

    // Opens the manager of `machine` ("" is this machine) with OpenSCManagerA as typed.
    // A failure keeps the current connection and gives OpenSCManagerA's error.
    Failure Connect(const std::string& machine);
    bool Connected() const { return manager_ != nullptr; }
    const std::string& Machine() const { return machine_; }

    // Every service, in the manager's order (by name), in one request to the manager
    // (kvwin32::QueryServiceTable): the services whose registration or status changed
    // since the last call, the usage of the running ones and the services that went away.
    // Carries on the restarts under way.
    Failure Refresh(std::vector<ServiceRow>& rows);

    // Sends a control or starts a service. A restart stops the service and starts it again
    // once a later Refresh sees it stopped (or reports that it did not stop in time); a
    // stopped service is simply started.
    Failure Control(const std::string& name, Action action);

    // What the restarts under way came to since the last call: the failures only.
    std::vector<Failure> TakeRestartFailures();
    bool RestartPending(const std::string& name) const;
    // The services whose restart waits for their stop.
    std::vector<std::string> RestartsUnderWay() const;

    // The services that depend on `name` and are not stopped, in the order they must stop
    // (those that need others first): what a stop refused with 1051 would have to stop too.
    Failure RunningDependents(const std::string& name,
                              std::vector<kvsc::DependentService>& dependents);
    // Stops the running dependents of `name`, each waited for (kRestartStopTimeout each),
    // and then the service. With `startAgain` (a restart) it waits for that stop as well,
    // then starts the service and the dependents it stopped, those needed first.
    Failure StopWithDependents(const std::string& name, bool startAgain);

    Failure ReadSettings(const std::string& name, ServiceSettings& settings);
    // Saves what differs between `before` and `after`, and the password when one is given
    // (it is passed to the manager and kept nowhere). The steps go in order (the
    // registration, the delayed flag, the description, the failure actions, the flag); a
    // failed step names itself and says whether earlier ones were saved.
    Failure ApplySettings(const std::string& name, const ServiceSettings& before,
                          const ServiceSettings& after, const std::string& password);

    // The newest `count` entries of the event log about the service, newest first, from
    // the log of the machine connected to (another machine's over ssh, as its login); and,
    // when `shown` is given, the text the log pane shows of each, as `kvetto-sc log` shows
    // it (kvsc::EventMessage: the message from the source's message files, or the
    // strings). Those are read here, on the worker's thread, never on the window's.
    Failure ReadLog(const std::string& name, size_t count,
                    std::vector<kvwin32::EventLogRecord>& records,
                    std::vector<std::string>* shown = nullptr);

    // How long the restart of a service may wait for its stop.
    static constexpr std::chrono::seconds kRestartStopTimeout{30};

  private:
    struct PendingRestart {
        std::chrono::steady_clock::time_point deadline;
    };

    void Close();
    void ApplyTableChanges(const kvwin32::ServiceTableChanges& changes);
    void CarryOnRestarts(const std::vector<ServiceRow>& rows);
    Failure StartService(const std::string& name);

    SC_HANDLE manager_ = nullptr;
    std::string machine_;
    // The rows as the last refresh left them, by folded name (the manager's order), and the
    // mark that asks the manager for what changed since.
    std::map<std::string, ServiceRow> table_;
    kvwin32::ServiceTableMark tableMark_;
    std::map<std::string, PendingRestart> restarts_;  // by the name as given
    std::vector<Failure> restartFailures_;
};

}  // namespace servicesui
