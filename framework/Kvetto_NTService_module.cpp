// Service modules: settings, defaults, access rules, the numbers for the service manager
// and the stored form.
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/Kvetto_NTService.h"

namespace kv {

// Builds a service module, takes in its settings and turns them into the numbers the service
// manager expects. Settings arrive through setters, or from a stored form whose texts SetProperty
// parses and passes to the same setters, so the setters' checks hold either way. Install and
// ReportStatus read them back through the value methods, so registration and status reports agree
// on the service type. The constructor makes the objects a run uses; the destructor first cuts off
// a waiting self-stop, and AwaitRunEnd gives the service thread time to leave its run.
KV_DEFINE_COMPONENT_CLASS(TNtService, TComponent);

namespace {

// Copies the bits of a function pointer into a plain address, because a static_cast between the
// two does not compile. A pointer of another size, as many member function pointers are, stops at
// the assertion.
template <typename Function>
void* CodeAddress(Function function) {
    void* address = nullptr;
    static_assert(sizeof function == sizeof address);
    std::memcpy(&address, &function, sizeof address);
    return address;
}

}  // namespace

// The base is given no owner, so the owner does not get to see a module whose thunks and lists do
// not exist yet.
TNtService::TNtService(TComponent* owner) : TComponent(nullptr) {
    selfStopLink_ = std::make_shared<SelfStopLink>();
    selfStopLink_->service = this;
    // The system calls a control handler with a code and no object. The thunks supply this module
    // as the first argument, the self of the three static functions.
    thunks_ = std::make_unique<TEntryThunks>(this, CodeAddress(&TNtService::ServiceMain),
                                             CodeAddress(&TNtService::ControlHandler),
                                             CodeAddress(&TNtService::ConsoleCtrlHandler));
    params_ = std::make_unique<TStringList>();
    dependsOnServices_ = std::make_unique<TStringList>();
    dependsOnGroups_ = std::make_unique<TStringList>();
    for (auto& list : lists_) {
        list = std::make_unique<TKvEventList>();
    }
    // Joining the owner comes last, as the data module's construction does.
    if (owner != nullptr) {
        owner->InsertComponent(this);
    }
}

TNtService::~TNtService() {
    {
        // A self-stop still waiting must not touch the module once it is gone.
        std::lock_guard lock(selfStopLink_->mutex);
        selfStopLink_->service = nullptr;
    }
    // Wakes a waiting TSelfStopThread now instead of after its full delay. It finds the service
    // pointer null and posts no stop. The link is held by a shared pointer because that thread may
    // still be using its mutex when the module is gone.
    selfStopLink_->gone.notify_all();
    Destroying();
    DestroyComponents();
    // HandleStop has already deleted it and set the pointer to null; a run ended by HandleShutdown
    // or HandlePreshutdown leaves it to be deleted here.
    delete synchronizer_;
    // ServiceMain takes the handle with the same exchange at the end of a run, so whichever comes
    // first closes it and the other finds null.
    if (const HANDLE handle = serviceThreadHandle_.exchange(nullptr)) {
        CloseHandle(handle);
    }
}

void TNtService::AwaitRunEnd() const {
    // The thread is still on its way out of the run after its report (its own state, the
    // drain of its queue). Only a thread that has reported STOPPED is waited for, and not
    // for long, so a thread that never leaves (its manager went away mid-run) does not
    // hold the program up.
    constexpr auto kLongest = std::chrono::seconds(2);
    const auto deadline = std::chrono::steady_clock::now() + kLongest;
    // ServiceMain adds one to run_ when a run begins and one when it ends, so an odd count means a
    // run under way: 0 before the first, 1 during it, 2 after. The service thread itself is let
    // through at once, as it would otherwise wait for its own end.
    while ((run_.load() & 1u) != 0 && state_.load() == ssStopped &&
           pauseGate_.ThreadId() != GetCurrentThreadId() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string TNtService::DisplayName() const {
    size_t first = 0;
    size_t last = displayName_.size();
    // The cast matters where char is signed: a letter above 127 would be negative and pass for a
    // blank.
    while (first < last && static_cast<unsigned char>(displayName_[first]) <= ' ') {
        ++first;
    }
    while (last > first && static_cast<unsigned char>(displayName_[last - 1]) <= ' ') {
        --last;
    }
    // The trimming only decides whether anything visible is there. A name of three spaces gives
    // Name(), while " Mail " comes back with its spaces.
    return first < last ? displayName_ : Name();
}

void TNtService::SetFailureActions(const std::vector<SC_ACTION>& value) {
    if (value.size() > 3) {
        throw Exception(Format("FailureActions takes at most 3 actions, not %d",
                               static_cast<int>(value.size())));
    }
    failureActions_ = value;
}

void TNtService::SetUseSynchronizer(bool value) {
    // HandleStart reads the flag once per run to decide whether to create the synchronizer, so a
    // change during a run would not match what exists.
    if (state_ != ssStopped) {
        throw Exception("Can not change UseSynchronizer while service run");
    }
    useSynchronizer_ = value;
}

void TNtService::SetOnStop(TNtServiceActionEvent e) {
    onStop_ = e;
    // Setting the event also makes the module accept the stop control, even if the event is empty.
    // To refuse stops, AllowStop must be set to false after this call.
    allowStop_ = true;
}

void TNtService::SetOnPause(TNtServiceActionEvent e) {
    onPause_ = e;
    allowPause_ = true;
}

void TNtService::SetOnContinue(TNtServiceActionEvent e) {
    onContinue_ = e;
    allowPause_ = true;
}

TNTEventLog& TNtService::EventLog() {
    // Created on first use, with the name the module has at that moment.
    if (!eventLog_) {
        eventLog_ = std::make_unique<TNTEventLog>(Name());
    }
    return *eventLog_;
}

void TNtService::LogError(const std::string& message) {
    EventLog().LogMessage(message, etError, 0, 1);
}

DWORD TNtService::ServiceTypeValue() const {
    switch (serviceType_) {
        case stDevice:
            return SERVICE_KERNEL_DRIVER;
        case stFileSystem:
            return SERVICE_FILE_SYSTEM_DRIVER;
        case stWin32:
        default: {
            const int count =
                ServiceApplication != nullptr ? ServiceApplication->ServiceCount() : 0;
            // Sharing takes both the setting and more than one service in the program. With
            // shareProcess_ set and a single service the result is SERVICE_WIN32_OWN_PROCESS,
            // 0x10, or 0x110 if interactive.
            DWORD value = shareProcess_ && count > 1 ? SERVICE_WIN32_SHARE_PROCESS
                                                     : SERVICE_WIN32_OWN_PROCESS;
            if (interactive_) {
                value |= SERVICE_INTERACTIVE_PROCESS;
            }
            return value;
        }
    }
}

DWORD TNtService::StartTypeValue() const {
    switch (startType_) {
        case stBoot:
            // Boot and system start are kept for stDevice; with the other service types both
            // become automatic start.
            return serviceType_ == stDevice ? SERVICE_BOOT_START : SERVICE_AUTO_START;
        case stSystem:
            return serviceType_ == stDevice ? SERVICE_SYSTEM_START : SERVICE_AUTO_START;
        case stAuto:
            return SERVICE_AUTO_START;
        case stManual:
            return SERVICE_DEMAND_START;
        case stDisabled:
        default:
            return SERVICE_DISABLED;
    }
}

DWORD TNtService::ErrorControlValue() const {
    // The enumerators must stay in the order of the SERVICE_ERROR_ constants, from 0 for ignore to
    // 3 for critical.
    return static_cast<DWORD>(errorSeverity_);
}

DWORD TNtService::ControlsAcceptedValue() const {
    // Stop is 1, pause and continue 2, shutdown 4, so a module allowing both stop and pause gives
    // 7. ReportStatus sends 0 instead while the start is pending.
    DWORD value = SERVICE_ACCEPT_SHUTDOWN;
    if (allowStop_) {
        value |= SERVICE_ACCEPT_STOP;
    }
    if (allowPause_) {
        value |= SERVICE_ACCEPT_PAUSE_CONTINUE;
    }
    if (onPreshutdown_.Assigned()) {
        value |= SERVICE_ACCEPT_PRESHUTDOWN;
    }
    return value;
}

DWORD TNtService::StateValue() const {
    // The manager counts its states from 1, SERVICE_STOPPED, and TServiceState from 0, so its
    // enumerators must keep the manager's order.
    return static_cast<DWORD>(state_) + 1;
}

// ---- Stored form --------------------------------------------------------------------------

namespace {

bool ParseBool(const std::string& name, const std::string& text) {
    if (CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, text.c_str(), -1, "True", -1) ==
        CSTR_EQUAL) {
        return true;
    }
    if (CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, text.c_str(), -1, "False", -1) ==
        CSTR_EQUAL) {
        return false;
    }
    throw Exception(Format("Invalid property value \"%s\" for %s", text.c_str(), name.c_str()));
}

long ParseNumber(const std::string& name, const std::string& text) {
    try {
        size_t used = 0;
        // Base 0 lets the prefix choose: "0x10" is 16 and "010" is 8. Text left over, as in
        // "12ab", fails the length check; no digits or a number too big for long makes stol throw.
        // Both end in the one error below.
        const long value = std::stol(text, &used, 0);
        if (used == text.size()) {
            return value;
        }
    } catch (const std::exception&) {
    }
    throw Exception(Format("Invalid property value \"%s\" for %s", text.c_str(), name.c_str()));
}

// The position in the table becomes the enum value, so a table must list its names in the order of
// the enum. Unlike ParseBool, the match is case-sensitive.
template <typename Enum, size_t N>
Enum ParseEnum(const std::string& name, const std::string& text, const char* const (&names)[N]) {
    for (size_t i = 0; i < N; ++i) {
        if (text == names[i]) {
            return static_cast<Enum>(i);
        }
    }
    throw Exception(Format("Invalid property value \"%s\" for %s", text.c_str(), name.c_str()));
}

// Actions as the command line writes them: type/delay pairs, "restart/60000/none/0"; the
// types none and restart, the delays in milliseconds; an empty text is no action.
std::vector<SC_ACTION> ParseActions(const std::string& name, const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (!text.empty()) {
        const size_t slash = text.find('/', start);
        parts.push_back(text.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    // A trailing slash adds an empty part, so "restart/60000/" has three parts and is refused. An
    // empty text has none and gives an empty list.
    if (parts.size() % 2 != 0) {
        throw Exception(Format("Invalid property value \"%s\" for %s", text.c_str(), name.c_str()));
    }
    std::vector<SC_ACTION> actions;
    for (size_t i = 0; i < parts.size(); i += 2) {
        // Zeroed, the type is already SC_ACTION_NONE, so "none" needs no assignment.
        SC_ACTION action{};
        if (parts[i] == "restart") {
            action.Type = SC_ACTION_RESTART;
        } else if (parts[i] != "none") {
            throw Exception(
                Format("Invalid property value \"%s\" for %s", text.c_str(), name.c_str()));
        }
        const long delay = ParseNumber(name, parts[i + 1]);
        if (delay < 0 || static_cast<unsigned long long>(delay) > 0xFFFFFFFFULL) {
            throw Exception(
                Format("Invalid property value \"%s\" for %s", text.c_str(), name.c_str()));
        }
        action.Delay = static_cast<DWORD>(delay);
        // The number of actions is not limited here; SetFailureActions refuses more than three.
        actions.push_back(action);
    }
    return actions;
}

TStringList ParseList(const std::string& text) {
    TStringList list;
    list.SetText(text);
    return list;
}

}  // namespace

void TNtService::SetProperty(const std::string& name, const std::string& value) {
    static const char* const kServiceTypes[] = {"stWin32", "stDevice", "stFileSystem"};
    static const char* const kSeverities[] = {"esIgnore", "esNormal", "esSevere", "esCritical"};
    static const char* const kStartTypes[] = {"stBoot", "stSystem", "stAuto", "stManual",
                                              "stDisabled"};
    if (name == "Name") {
        SetName(value);
    } else if (name == "AllowStop") {
        SetAllowStop(ParseBool(name, value));
    } else if (name == "AllowPause") {
        SetAllowPause(ParseBool(name, value));
    } else if (name == "SuspendOnPause") {
        SetSuspendOnPause(ParseBool(name, value));
    } else if (name == "DependsOnServices") {
        SetDependsOnServices(ParseList(value));
    } else if (name == "DependsOnGroups") {
        SetDependsOnGroups(ParseList(value));
    } else if (name == "DisplayName") {
        SetDisplayName(value);
    } else if (name == "ErrorSeverity") {
        SetErrorSeverity(ParseEnum<TErrorSeverity>(name, value, kSeverities));
    } else if (name == "Interactive") {
        SetInteractive(ParseBool(name, value));
    } else if (name == "LoadGroup") {
        SetLoadGroup(value);
    } else if (name == "ServiceType") {
        SetServiceType(ParseEnum<TServiceType>(name, value, kServiceTypes));
    } else if (name == "ShareProcess") {
        SetShareProcess(ParseBool(name, value));
    } else if (name == "StartType") {
        SetStartType(ParseEnum<TStartType>(name, value, kStartTypes));
    } else if (name == "TagID") {
        SetTagID(static_cast<DWORD>(ParseNumber(name, value)));
    } else if (name == "WaitHint") {
        SetWaitHint(static_cast<int32_t>(ParseNumber(name, value)));
    } else if (name == "Description") {
        SetDescription(value);
    } else if (name == "FailureResetPeriod") {
        SetFailureResetPeriod(static_cast<DWORD>(ParseNumber(name, value)));
    } else if (name == "FailureActions") {
        SetFailureActions(ParseActions(name, value));
    } else if (name == "FailureActionsOnNonCrash") {
        SetFailureActionsOnNonCrash(ParseBool(name, value));
    } else if (name == "DelayedAutoStart") {
        SetDelayedAutoStart(ParseBool(name, value));
    } else if (name == "UseSynchronizer") {
        SetUseSynchronizer(ParseBool(name, value));
    } else {
        throw Exception(Format("Property %s does not exist", name.c_str()));
    }
}

void TNtService::ReadStoredForm(const TStoredForm& form) {
    // Properties are applied in stored order before the events. One that throws ends the reading:
    // those before it stay set, and the rest and the events are not reached.
    for (const auto& [name, value] : form.properties) {
        SetProperty(name, value);
    }
    for (const auto& binding : form.events) {
        binding.second(this);
    }
}

}  // namespace kv
