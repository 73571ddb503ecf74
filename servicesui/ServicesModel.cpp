/*
 * Talks to the Windows service manager of one machine and reports each problem as a Failure, where
 * an empty one means success. Connect opens the manager handle that listing, control and settings
 * calls rely on; without it they return ERROR_INVALID_HANDLE. Refresh merges the changes since
 * tableMark_ into table_, copies that into the caller's rows and then moves pending restarts
 * forward. A restart therefore spans several calls: Control sends the stop, a later Refresh sends
 * the start, and TakeRestartFailures hands out what went wrong. Settings are read as a whole but
 * saved as differences, and the event log is reached by machine name rather than through the
 * handle.
 */
#include "servicesui/ServicesModel.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "sctool/EventMessages.h"
#include "sctool/LogSelection.h"
#include "sctool/ScCalls.h"
#include "sctool/ScText.h"
#include "win32/kernel/multi_string.h"
#include "win32/service_state.h"

namespace servicesui {

namespace {

// A service opened for `access`, closed when it goes.
class ServiceHandle : public kvsc::ScHandle {
  public:
    // A failed open leaves a handle that tests false. Callers check it at once and take the reason
    // from GetLastError.
    ServiceHandle(SC_HANDLE manager, const std::string& name, DWORD access)
        : ScHandle(OpenServiceA(manager, name.c_str(), access)) {}
};

// Has to be called straight after the call that failed, because a later Windows call on this
// thread may overwrite the error code.
Failure LastFailure(std::string what) {
    return Failure{GetLastError(), std::move(what)};
}

// The structure has a fixed size and no strings behind it, so one call with a local variable is
// enough and no growing buffer is needed.
bool ReadDelayed(SC_HANDLE service, bool& delayed) {
    SERVICE_DELAYED_AUTO_START_INFO info{};
    DWORD needed = 0;
    if (!QueryServiceConfig2A(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                              reinterpret_cast<BYTE*>(&info), sizeof info, &needed)) {
        return false;
    }
    delayed = info.fDelayedAutostart != FALSE;
    return true;
}

using kvwin32::SplitMultiString;
using kvwin32::Text;

// The four-iterator std::equal also compares lengths, so one restart and two identical restarts
// count as different lists. The order of the entries counts too.
bool SameActions(const std::vector<SC_ACTION>& a, const std::vector<SC_ACTION>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const SC_ACTION& x, const SC_ACTION& y) {
                          return x.Type == y.Type && x.Delay == y.Delay;
                      });
}

// How many entries one read of a service's log looks through at most: the pane is read on
// the window's thread.
constexpr size_t kLogScanLimit = 20000;

}  // namespace

// The verbs are in lower case to fit inside a sentence, as in "Opening SvcA to stop it"; Control
// raises the first letter for its titles.
const char* ActionVerb(Action action) {
    switch (action) {
        case Action::Start:
            return "start";
        case Action::Stop:
            return "stop";
        case Action::Pause:
            return "pause";
        case Action::Continue:
            return "continue";
        case Action::Restart:
            return "restart";
    }
    return "?";
}

// Judges by the row of the last listing, so the service may have changed since and the manager can
// still refuse the action.
bool ActionAllowed(const ServiceRow& row, Action action) {
    const bool stoppable = (row.controlsAccepted & SERVICE_ACCEPT_STOP) != 0;
    const bool pausable = (row.controlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) != 0;
    const bool up = kvwin32::IsSettled(row.state);
    switch (action) {
        case Action::Start:
            return !kvwin32::IsActive(row.state) && row.startType != SERVICE_DISABLED;
        case Action::Stop:
        // A restart begins with a stop, so it needs the same state and the same accepted control.
        case Action::Restart:
            return up && stoppable;
        case Action::Pause:
            return row.state == SERVICE_RUNNING && pausable;
        case Action::Continue:
            return row.state == SERVICE_PAUSED && pausable;
    }
    return false;
}

// what is the start of a sentence that " failed." completes. Code 5 with what "Starting SvcA"
// gives "Starting SvcA failed.", a blank line, "Error 5: " and the system's text; a detail follows
// after another blank line.
std::string Failure::Message() const {
    return what + " failed.\n\nError " + std::to_string(code) + ": " + kvsc::ErrorText(code) +
           (detail.empty() ? "" : "\n\n" + detail);
}

ServicesController::~ServicesController() {
    Close();
}

// May be called repeatedly, with or without a connection. Pending restarts and their failures are
// dropped too, since they belong to the connection that ends here.
void ServicesController::Close() {
    if (manager_ != nullptr) {
        CloseServiceHandle(manager_);
        manager_ = nullptr;
    }
    table_.clear();
    // Must be reset together with the table: the mark tells the next query which changes are
    // already in table_, and with an old mark an emptied table would not be filled again.
    tableMark_ = {};
    restarts_.clear();
    restartFailures_.clear();
}

// An empty name means this machine. The new connection is opened before the old one is closed, so
// a failed attempt leaves the old handle, table and machine name in use.
Failure ServicesController::Connect(const std::string& machine) {
    // The rights to list; each change opens its service with the rights it needs, so a
    // user who may only query still sees every service.
    SC_HANDLE manager = OpenSCManagerA(machine.empty() ? nullptr : machine.c_str(), nullptr,
                                       SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    if (manager == nullptr) {
        Failure failed = LastFailure("Connecting to the service manager of " +
                                     (machine.empty() ? std::string("this machine") : machine));
        if (!machine.empty()) {
            failed.detail = kvwin32::LastRemoteManagerDiagnostic();
        }
        return failed;
    }
    Close();
    // Compared before machine_ is overwritten. Connecting again to the same machine keeps its log
    // connection.
    if (machine != machine_) {
        kvwin32::CloseRemoteEventLog();  // the log connection of the machine left, if any
    }
    manager_ = manager;
    machine_ = machine;
    return {};
}

// Gives the full list each time, although the query brings only changes. On failure rows is empty,
// but table_ is left as it was for the next try.
Failure ServicesController::Refresh(std::vector<ServiceRow>& rows) {
    rows.clear();
    if (manager_ == nullptr) {
        return Failure{ERROR_INVALID_HANDLE, "Listing the services"};
    }
    kvwin32::ServiceTableChanges changes;
    if (!kvwin32::QueryServiceTable(manager_, tableMark_, changes)) {
        return LastFailure("Listing the services");
    }
    ApplyTableChanges(changes);
    rows.reserve(table_.size());
    for (const auto& [key, row] : table_) {
        rows.push_back(row);
    }
    // Pending restarts move on only here, so they depend on Refresh being called again and again.
    // Their failures do not make the listing fail; they wait for TakeRestartFailures.
    CarryOnRestarts(rows);
    return {};
}

// The order of the steps matters: removals come before the new rows, so a service deleted and
// created again under the same name between two queries ends up in the table.
void ServicesController::ApplyTableChanges(const kvwin32::ServiceTableChanges& changes) {
    if (changes.full) {
        table_.clear();
    }
    for (const std::string& name : changes.removed) {
        table_.erase(kvwin32::FoldName(name));
    }
    // Figures are of now: a running service that the manager gave none has none.
    for (auto& [key, row] : table_) {
        row.hasUsage = false;
    }
    for (const kvwin32::ServiceTableRow& changed : changes.rows) {
        // Built from scratch rather than updated, so a registration that can no longer be read
        // does not leave old values behind.
        ServiceRow row;
        row.name = changed.name;
        row.displayName = changed.displayName;
        row.serviceType = changed.status.dwServiceType;
        row.state = changed.status.dwCurrentState;
        row.controlsAccepted = changed.status.dwControlsAccepted;
        row.processId = changed.status.dwProcessId;
        // A service the caller may not query shows without its registration.
        if (changed.hasConfig) {
            row.startType = changed.startType;
            // The delay flag can stay set in the registration of a service that is not automatic;
            // here it counts only together with an automatic start.
            row.delayed = changed.startType == SERVICE_AUTO_START && changed.delayed;
            row.account = changed.account;
        }
        row.hasUsage = changed.hasUsage;
        row.usage = changed.usage;
        // The key is the folded name, as in the removals above and the usage lookup below; the row
        // keeps the name as the manager spells it.
        table_[kvwin32::FoldName(row.name)] = std::move(row);
    }
    for (const kvwin32::ServiceTableUsage& figures : changes.usage) {
        const auto it = table_.find(kvwin32::FoldName(figures.name));
        // Figures for a service not in the table are skipped; looking it up with [] would have
        // added an empty row.
        if (it != table_.end()) {
            it->second.hasUsage = true;
            it->second.usage = figures.usage;
        }
    }
}

// Works on the listing just made. A pending restart ends when the service is gone, has stopped and
// is sent its start, or has run past its deadline; otherwise it waits for the next round.
void ServicesController::CarryOnRestarts(const std::vector<ServiceRow>& rows) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = restarts_.begin(); it != restarts_.end();) {
        // A reference into the map entry, so the entry may be erased only after the last use of
        // the name.
        const std::string& name = it->first;
        const std::string key = kvwin32::FoldName(name);
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const ServiceRow& r) {
            return kvwin32::FoldName(r.name) == key;
        });
        if (row == rows.end()) {
            restartFailures_.push_back(Failure{ERROR_SERVICE_DOES_NOT_EXIST, "Restarting " + name});
        } else if (!kvwin32::IsActive(row->state)) {
            // Stopped is tested before the deadline, so a service found stopped is started even
            // when the time has just run out.
            if (Failure failed = StartService(name)) {
                failed.what = "Starting " + name + " again after its stop";
                restartFailures_.push_back(std::move(failed));
            }
        } else if (now >= it->second.deadline) {
            // The entry is erased below, so the service is not started by this restart if it stops
            // later.
            restartFailures_.push_back(Failure{ERROR_SERVICE_REQUEST_TIMEOUT,
                                               "Restarting " + name + " (it did not stop within " +
                                                   std::to_string(kRestartStopTimeout.count()) +
                                                   " seconds)"});
        } else {
            ++it;
            continue;
        }
        // erase returns the next entry, which is why the waiting branch above advances by itself
        // and skips this line.
        it = restarts_.erase(it);
    }
}

// The swap leaves the member empty, so each failure is handed out once.
std::vector<Failure> ServicesController::TakeRestartFailures() {
    std::vector<Failure> out;
    out.swap(restartFailures_);
    return out;
}

// True from the moment the stop was accepted until the Refresh that starts the service or gives up
// on it, or until the connection is closed.
bool ServicesController::RestartPending(const std::string& name) const {
    return restarts_.count(name) != 0;
}

// A copy of the names, so the caller can keep it while Refresh removes entries.
std::vector<std::string> ServicesController::RestartsUnderWay() const {
    std::vector<std::string> names;
    for (const auto& [name, pending] : restarts_) {
        names.push_back(name);
    }
    return names;
}

// Success means that the manager took the request; the service may still be starting. A failed
// open and a failed start give the same message, with the error code telling them apart.
Failure ServicesController::StartService(const std::string& name) {
    ServiceHandle service(manager_, name, SERVICE_START);
    if (!service || !StartServiceA(service.Get(), 0, nullptr)) {
        return LastFailure("Starting " + name);
    }
    return {};
}

// Sends the request and returns without waiting for the service to reach the new state. For a
// restart only the stop is sent here and the start is left to CarryOnRestarts.
Failure ServicesController::Control(const std::string& name, Action action) {
    if (manager_ == nullptr) {
        return Failure{ERROR_INVALID_HANDLE, "Connecting to a service manager"};
    }
    if (action == Action::Start) {
        return StartService(name);
    }
    // "Stop SvcA", "Pause SvcA", ...
    std::string title = std::string(ActionVerb(action)) + " " + name;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
    // Asks only for the rights the action needs. A restart asks for the start right at once, so a
    // user without it is refused before the service is stopped.
    ServiceHandle service(manager_, name,
                          action == Action::Restart
                              ? SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS
                          : action == Action::Stop ? SERVICE_STOP
                                                   : SERVICE_PAUSE_CONTINUE);
    if (!service) {
        return LastFailure("Opening " + name + " to " + ActionVerb(action) + " it");
    }
    SERVICE_STATUS status{};
    if (action == Action::Restart) {
        if (!QueryServiceStatus(service.Get(), &status)) {
            return LastFailure(title);
        }
        // A service that is not active has nothing to stop, and the stop request would be refused;
        // the restart is then just a start.
        if (!kvwin32::IsActive(status)) {
            return StartService(name);
        }
    }
    const DWORD control = action == Action::Pause      ? SERVICE_CONTROL_PAUSE
                          : action == Action::Continue ? SERVICE_CONTROL_CONTINUE
                                                       : SERVICE_CONTROL_STOP;
    if (!ControlService(service.Get(), control, &status)) {
        return LastFailure(title);
    }
    if (action == Action::Restart) {
        // Recorded only after the stop was accepted. Restarting the same name again replaces the
        // entry and so renews its deadline; steady_clock keeps that independent of changes to the
        // system time.
        restarts_[name] = PendingRestart{std::chrono::steady_clock::now() + kRestartStopTimeout};
    }
    return {};
}

// All or nothing for the caller: the first part that cannot be read ends the call with a Failure
// naming that part, and settings may then be partly filled.
Failure ServicesController::ReadSettings(const std::string& name, ServiceSettings& settings) {
    settings = ServiceSettings{};
    if (manager_ == nullptr) {
        return Failure{ERROR_INVALID_HANDLE, "Reading the settings of " + name};
    }
    const std::string what = "Reading the settings of " + name;
    // The second right is for listing the dependents at the end; asking for both here makes a
    // missing one show before anything is read.
    ServiceHandle service(manager_, name, SERVICE_QUERY_CONFIG | SERVICE_ENUMERATE_DEPENDENTS);
    if (!service) {
        return LastFailure(what);
    }
    std::vector<BYTE> buffer;
    if (!kvsc::QueryConfig(service.Get(), buffer)) {
        return LastFailure(what);
    }
    // The strings of the structure lie in the same buffer, so they are copied out before the
    // buffer is reused for the description.
    const auto* c = reinterpret_cast<const QUERY_SERVICE_CONFIGA*>(buffer.data());
    settings.displayName = Text(c->lpDisplayName);
    settings.binaryPath = Text(c->lpBinaryPathName);
    settings.account = Text(c->lpServiceStartName);
    settings.startType = c->dwStartType;
    // The manager gives the dependencies as strings one after another, ended by an empty one;
    // names of load order groups carry a leading +.
    settings.dependencies = SplitMultiString(c->lpDependencies);
    if (!ReadDelayed(service.Get(), settings.delayed)) {
        return LastFailure(what + " (delayed start)");
    }
    if (!kvsc::QueryConfig2(service.Get(), SERVICE_CONFIG_DESCRIPTION, buffer)) {
        return LastFailure(what + " (description)");
    }
    settings.description =
        Text(reinterpret_cast<const SERVICE_DESCRIPTIONA*>(buffer.data())->lpDescription);
    if (!kvsc::QueryConfig2(service.Get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer)) {
        return LastFailure(what + " (failure actions)");
    }
    const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSA*>(buffer.data());
    settings.resetPeriod = failure->dwResetPeriod;
    // Copied out of the buffer as well. With a count of 0 the range is empty and the list becomes
    // empty.
    settings.actions.assign(failure->lpsaActions, failure->lpsaActions + failure->cActions);
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    DWORD needed = 0;
    if (!QueryServiceConfig2A(service.Get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                              reinterpret_cast<BYTE*>(&flag), sizeof flag, &needed)) {
        return LastFailure(what + " (failure actions flag)");
    }
    settings.failureFlag = flag.fFailureActionsOnNonCrashFailures != FALSE;

    // Starts with room for a single entry and grows on demand, since the size is not known
    // beforehand.
    buffer.assign(sizeof(ENUM_SERVICE_STATUSA), 0);
    DWORD count = 0;
    while (!EnumDependentServicesA(service.Get(), SERVICE_STATE_ALL,
                                   reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer.data()),
                                   static_cast<DWORD>(buffer.size()), &needed, &count)) {
        if (GetLastError() != ERROR_MORE_DATA) {
            return LastFailure(what + " (dependent services)");
        }
        // Adds the reported need to the present size: 48 bytes with 200 reported become 248.
        // Growing may move the buffer, so its address is taken anew for each call and read only
        // after the loop.
        buffer.resize(buffer.size() + needed);
    }
    const auto* dependents = reinterpret_cast<const ENUM_SERVICE_STATUSA*>(buffer.data());
    // count comes from the last, successful call, which lists from the beginning, so the failed
    // attempts leave no duplicates.
    for (DWORD i = 0; i < count; ++i) {
        settings.dependents.emplace_back(Text(dependents[i].lpServiceName));
    }
    return {};
}

// Sends only what differs between before and after, in up to five separate calls. There is no
// rollback: the first refusal ends the work, and the steps before it stay saved.
Failure ServicesController::ApplySettings(const std::string& name, const ServiceSettings& before,
                                          const ServiceSettings& after,
                                          const std::string& password) {
    if (manager_ == nullptr) {
        return Failure{ERROR_INVALID_HANDLE, "Saving the settings of " + name};
    }
    // Null means "leave as it is" to ChangeServiceConfigA. Otherwise the pointer leads into after,
    // which outlives the call; a text that was emptied gives an empty string, not null.
    auto changed = [](const std::string& a, const std::string& b) {
        return a != b ? b.c_str() : nullptr;
    };
    const bool startChanged = before.startType != after.startType;
    const char* path = changed(before.binaryPath, after.binaryPath);
    const char* account = changed(before.account, after.account);
    const char* display = changed(before.displayName, after.displayName);
    // These parts travel in one call. A password counts even when the account is unchanged, which
    // is how a new password for the same account gets saved.
    const bool registration = startChanged || path != nullptr || account != nullptr ||
                              display != nullptr || !password.empty();
    // The flag only means something for an automatic start; any other type clears it.
    const bool delayed = after.startType == SERVICE_AUTO_START && after.delayed;
    // Going from a delayed automatic start to manual makes delayed false against a saved true, so
    // the flag is cleared in its own step.
    const bool delayedChanged = delayed != before.delayed;
    const bool descriptionChanged = before.description != after.description;
    // The reset period and the list share one structure, so a change to either sends both.
    const bool actionsChanged =
        before.resetPeriod != after.resetPeriod || !SameActions(before.actions, after.actions);
    const bool flagChanged = before.failureFlag != after.failureFlag;
    if (!registration && !delayedChanged && !descriptionChanged && !actionsChanged &&
        !flagChanged) {
        return {};  // nothing to save: a user who may only look can press OK too
    }
    // Restart actions need the right to start the service, as on Windows.
    const bool restarts = actionsChanged && std::any_of(after.actions.begin(), after.actions.end(),
                                                        [](const SC_ACTION& a) {
                                                            return a.Type == SC_ACTION_RESTART;
                                                        });
    // The start right is asked for only when it is needed, so a user who may change the
    // configuration but not start the service can still save the rest.
    ServiceHandle service(manager_, name, SERVICE_CHANGE_CONFIG | (restarts ? SERVICE_START : 0));
    if (!service) {
        return LastFailure("Opening " + name + " to change its settings");
    }
    bool saved = false;
    // Called straight after a refused step, while its error code is still current. saved is
    // captured by reference, so the note appears only if an earlier step went through.
    auto failed = [&](const std::string& step) {
        Failure failure = LastFailure("Saving " + step + " of " + name);
        if (saved) {
            failure.what += " (what came before it was saved)";
        }
        return failure;
    };
    if (registration) {
        // SERVICE_NO_CHANGE and null leave a value alone; the three nulls in the middle are the
        // load order group, the tag and the dependencies.
        if (!ChangeServiceConfigA(service.Get(), SERVICE_NO_CHANGE,
                                  startChanged ? after.startType : SERVICE_NO_CHANGE,
                                  SERVICE_NO_CHANGE, path, nullptr, nullptr, nullptr, account,
                                  password.empty() ? nullptr : password.c_str(), display)) {
            return failed("the registration");
        }
        saved = true;
    }
    // Comes after the registration, so a change from manual to delayed automatic sets the flag on
    // a service that is already automatic.
    if (delayedChanged) {
        SERVICE_DELAYED_AUTO_START_INFO info{delayed ? TRUE : FALSE};
        if (!ChangeServiceConfig2A(service.Get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info)) {
            return failed("the delayed start");
        }
        saved = true;
    }
    if (descriptionChanged) {
        // The structure wants a pointer to writable text, hence the copy. An empty text deletes
        // the description, where null would leave it unchanged.
        std::string text = after.description;
        SERVICE_DESCRIPTIONA info{text.data()};
        if (!ChangeServiceConfig2A(service.Get(), SERVICE_CONFIG_DESCRIPTION, &info)) {
            return failed("the description");
        }
        saved = true;
    }
    if (actionsChanged) {
        std::vector<SC_ACTION> actions = after.actions;
        // Stands in for the list when it is empty: a null pointer would make the manager ignore
        // the count, while a valid pointer with count 0 deletes the actions. The reboot message
        // and command stay null and so unchanged.
        SC_ACTION none{};
        SERVICE_FAILURE_ACTIONSA info{};
        info.dwResetPeriod = after.resetPeriod;
        info.cActions = static_cast<DWORD>(actions.size());
        info.lpsaActions = actions.empty() ? &none : actions.data();  // empty, not "no change"
        if (!ChangeServiceConfig2A(service.Get(), SERVICE_CONFIG_FAILURE_ACTIONS, &info)) {
            return failed("the recovery actions");
        }
        saved = true;
    }
    if (flagChanged) {
        SERVICE_FAILURE_ACTIONS_FLAG info{after.failureFlag ? TRUE : FALSE};
        if (!ChangeServiceConfig2A(service.Get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &info)) {
            return failed("the failure actions flag");
        }
    }
    return {};
}

// Needs no manager handle, only the machine name of the last successful Connect. When shown is
// given, its entry i is the text for records[i]; with null the texts are not made. After a failure
// both lists are empty.
Failure ServicesController::ReadLog(const std::string& name, size_t count,
                                    std::vector<kvwin32::EventLogRecord>& records,
                                    std::vector<std::string>* shown) {
    records.clear();
    if (shown != nullptr) {
        shown->clear();
    }
    const std::string what = "Reading the event log about " + name +
                             (machine_.empty() ? std::string() : " on " + machine_);
    kvsc::EventSelection selection;
    selection.machine = machine_;
    selection.service = name;
    kvsc::SelectedEvents selected;
    std::string error;
    if (const DWORD code =
            kvsc::ReadSelectedEvents(selection, count, kLogScanLimit, selected, error);
        code != ERROR_SUCCESS) {
        return Failure{code, what + " (" + error + ")"};
    }
    // Moved, not copied; selected is not used after this.
    records = std::move(selected.newestFirst);
    if (shown != nullptr) {
        kvsc::EventMessages messages(machine_);
        for (const kvwin32::EventLogRecord& r : records) {
            shown->push_back(kvsc::EventMessage(r, &messages));
        }
    }
    return {};
}

// The list is emptied first, so a failure does not leave the dependents of an earlier call in it.
Failure ServicesController::RunningDependents(const std::string& name,
                                              std::vector<kvsc::DependentService>& dependents) {
    dependents.clear();
    const std::string what = "Listing the services that depend on " + name;
    if (manager_ == nullptr) {
        return Failure{ERROR_INVALID_HANDLE, what};
    }
    ServiceHandle service(manager_, name, SERVICE_ENUMERATE_DEPENDENTS);
    if (!service || !kvsc::RunningDependents(service.Get(), dependents)) {
        return LastFailure(what);
    }
    return {};
}

// Unlike Control, this does the whole job in one call, including the starts, and leaves no pending
// restart for Refresh.
Failure ServicesController::StopWithDependents(const std::string& name, bool startAgain) {
    const std::string title = (startAgain ? "Restarting " : "Stopping ") + name;
    if (manager_ == nullptr) {
        return Failure{ERROR_INVALID_HANDLE, title};
    }
    kvsc::StopOutcome outcome;
    const DWORD code =
        kvsc::StopWithDependents(manager_, name, kRestartStopTimeout, startAgain, outcome);
    if (code != ERROR_SUCCESS) {
        std::string what =
            title + " with the services that depend on it (at " + outcome.failedAt + ")";
        // A timeout gets its own wording, naming the service that did not stop, which need not be
        // the one that was asked for.
        if (code == ERROR_SERVICE_REQUEST_TIMEOUT) {
            what = title + " (" + outcome.failedAt + " did not stop within " +
                   std::to_string(kRestartStopTimeout.count()) + " seconds)";
        }
        return Failure{code, what};
    }
    if (!startAgain) {
        return {};
    }
    // The service itself goes first, because the stopped ones depend on it.
    if (Failure failed = StartService(name)) {
        failed.what = "Starting " + name + " again after its stop";
        return failed;
    }
    // The dependents in the reverse of their stopping order: each after what it needs.
    for (auto it = outcome.stopped.rbegin(); it != outcome.stopped.rend(); ++it) {
        // If C needs B and B needs the named A, the stopping order is C, B and the starting order
        // A, B, C.
        if (Failure failed = StartService(it->name)) {
            // Started already by the start of a service that needs it: nothing to do.
            if (failed.code == ERROR_SERVICE_ALREADY_RUNNING) {
                continue;
            }
            // The first dependent that fails to start ends the run; the ones after it are not
            // tried.
            failed.what = "Starting " + it->name + " again after the restart of " + name;
            return failed;
        }
    }
    return {};
}

}  // namespace servicesui
