// The verbs that change a registration: create, config, failure, failureflag, description
// and delete. Their options are read in full before main opens anything.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sctool/Output.h"
#include "sctool/ScCalls.h"
#include "sctool/ScText.h"
#include "sctool/VerbHandlers.h"
#include "win32/kernel/command_line.h"

namespace kvsc {

namespace {

// depend= A/B/+Group as a multi-string.
std::string Dependencies(const std::string& text) {
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t slash = text.find('/', start);
        const std::string part =
            text.substr(start, slash == std::string::npos ? slash : slash - start);
        if (!part.empty()) {
            out += part;
            out.push_back('\0');
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    out.push_back('\0');
    return out;
}

// env= "A=1\nB=2" (one variable a line, as ParseOptions joins them) as a multi-string.
std::string EnvironmentList(const std::string& text) {
    std::string list;
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        if (end > start) {
            list.append(text, start, end - start);
            list.push_back('\0');
        }
        start = end + 1;
    }
    list.push_back('\0');
    return list;
}

// What create and config were told: the options as given and the values made of them.
struct Registration {
    std::string name;
    std::map<std::string, std::string> options;
    DWORD type = SERVICE_NO_CHANGE;
    DWORD start = SERVICE_NO_CHANGE;
    DWORD errorControl = SERVICE_NO_CHANGE;
    std::optional<BOOL> delayed;  // the delayed-start flag, when it is to be set
    std::optional<std::string> dependencies;
    std::optional<std::string> environment;

    // An option's value, nullptr when it was not given.
    const char* Option(const char* key) const {
        const auto it = options.find(key);
        return it == options.end() ? nullptr : it->second.c_str();
    }
    const char* DependencyList() const { return dependencies ? dependencies->c_str() : nullptr; }
};

// The options create and config take, as --help writes them (compared in lower case).
constexpr const char* kRegistrationOptions[] = {
    "binPath=", "DisplayName=", "type=", "start=",    "error=",
    "group=",   "depend=",      "obj=",  "password=", "env="};

std::string RegistrationOptionList() {
    std::string list;
    for (const char* option : kRegistrationOptions) {
        list += (list.empty() ? "" : " ") + std::string(option);
    }
    return list;
}

// Whether a command line has a single quote outside double quotes: a shell's way of
// grouping words, which the split of a service's command line does not know.
bool SingleQuoteOutsideDoubleQuotes(const std::string& line) {
    bool quoted = false;
    for (const char c : line) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\'' && !quoted) {
            return true;
        }
    }
    return false;
}

// What create and config say of a binPath= that the manager stores as given but that will
// not run as meant: a program that is not named by an absolute path (every start fails
// with 2), and single quotes, which group nothing in a service's command line.
void WarnAboutBinPath(const std::string& path) {
    const std::vector<std::string> args = kvwin32::SplitCommandLine(path);
    const std::string program = args.empty() ? std::string() : args[0];
    if (program.empty() || program[0] != '/') {
        std::fprintf(stderr,
                     "kvetto-sc: warning: binPath= names its program '%s', which is not an "
                     "absolute path: it is registered as given, but every start fails with "
                     "error 2 until binPath= names the program from / (services are started "
                     "without a shell or a search path)\n",
                     Printable(program).c_str());
    }
    if (SingleQuoteOutsideDoubleQuotes(path)) {
        std::fprintf(stderr,
                     "kvetto-sc: warning: binPath= has single quotes outside double quotes: a "
                     "service's command line is split by Windows' rules, not a shell's, so only "
                     "double quotes group words and single quotes stay in the arguments; a shell "
                     "command line is written binPath= \"/bin/sh -c \\\"echo hi; exit 3\\\"\"\n");
    }
}

// Reads create's and config's options (from the argument after the service's name). An
// option neither knows would be dropped without a word, and a config without one would
// change nothing and say SUCCESS: both are mistakes of the command line.
int ReadRegistration(const Invocation& invocation, bool create, Registration& out) {
    out.name = invocation.Name();
    std::string error;
    if (!ParseOptions(invocation.args, 1, out.options, error)) {
        return Usage(error);
    }
    for (const auto& [key, value] : out.options) {
        if (std::none_of(std::begin(kRegistrationOptions), std::end(kRegistrationOptions),
                         [&](const char* known) { return Lower(known) == key; })) {
            return Usage("unknown option " + key + " for " + invocation.command + " (it takes " +
                         RegistrationOptionList() + ")");
        }
    }
    if (!create && out.options.empty()) {
        return Usage("config needs at least one option to change: " + RegistrationOptionList());
    }
    if (create) {
        out.type = SERVICE_WIN32_OWN_PROCESS;
        out.start = SERVICE_DEMAND_START;
        out.errorControl = SERVICE_ERROR_NORMAL;
    }
    if (!Lookup(out.options, "type=",
                {{"own", SERVICE_WIN32_OWN_PROCESS}, {"share", SERVICE_WIN32_SHARE_PROCESS}},
                out.type, error) ||
        !Lookup(out.options, "start=",
                {{"auto", SERVICE_AUTO_START},
                 {"delayed-auto", SERVICE_AUTO_START},
                 {"demand", SERVICE_DEMAND_START},
                 {"disabled", SERVICE_DISABLED}},
                out.start, error) ||
        !Lookup(out.options,
                "error=", {{"ignore", 0}, {"normal", 1}, {"severe", 2}, {"critical", 3}},
                out.errorControl, error)) {
        return Usage(error);
    }
    if (create && out.Option("binpath=") == nullptr) {
        return Usage("create needs binPath=");
    }
    // start= delayed-auto is an auto start with the delayed flag; any other start= clears
    // the flag, as sc does. A new service has it clear already.
    const std::string start = Lower(out.Option("start=") != nullptr ? out.Option("start=") : "");
    if (start == "delayed-auto" || (!create && !start.empty())) {
        out.delayed = start == "delayed-auto" ? TRUE : FALSE;
    }
    if (out.Option("depend=") != nullptr) {
        out.dependencies = Dependencies(out.Option("depend="));
    }
    // env= A=1 B=2: the service's own variables ("" removes them). An entry that is no
    // NAME=VALUE would make the manager refuse the whole list with 87, naming none.
    if (out.Option("env=") != nullptr) {
        const std::string text = out.Option("env=");
        for (size_t start = 0; start <= text.size();) {
            const size_t end = std::min(text.find('\n', start), text.size());
            const std::string entry = text.substr(start, end - start);
            if (!entry.empty() && (entry.find('=') == std::string::npos || entry[0] == '=')) {
                return Usage("env= takes NAME=VALUE entries; '" + Printable(entry) +
                             "' is none (quote a value with blanks: env= \"A=two words\")");
            }
            start = end + 1;
        }
        out.environment = EnvironmentList(text);
    }
    if (const char* path = out.Option("binpath=")) {
        WarnAboutBinPath(path);
    }
    return 0;
}

// The delayed-start flag and the environment, which ChangeServiceConfig2A sets.
bool ApplyDelayed(SC_HANDLE service, const Registration& r) {
    SERVICE_DELAYED_AUTO_START_INFO info{r.delayed.value_or(FALSE)};
    return !r.delayed ||
           ChangeServiceConfig2A(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info);
}

bool ApplyEnvironment(SC_HANDLE service, const Registration& r) {
    if (!r.environment) {
        return true;
    }
    std::string list = *r.environment;
    KV_SERVICE_ENVIRONMENTA info{list.data()};
    return ChangeServiceConfig2A(service, KV_SERVICE_CONFIG_ENVIRONMENT, &info);
}

int Create(SC_HANDLE manager, const Registration& r) {
    ScHandle service(CreateServiceA(manager, r.name.c_str(), r.Option("displayname="),
                                    SERVICE_ALL_ACCESS, r.type, r.start, r.errorControl,
                                    r.Option("binpath="), r.Option("group="), nullptr,
                                    r.DependencyList(), r.Option("obj="), r.Option("password=")));
    if (!service) {
        return Fail("CreateService " + r.name);
    }
    if (!ApplyDelayed(service.Get(), r)) {
        return Fail("ChangeServiceConfig2 " + r.name + " (created, but without the delay)");
    }
    if (!ApplyEnvironment(service.Get(), r)) {
        return Fail("ChangeServiceConfig2 " + r.name + " (created, but without env=)");
    }
    std::printf("[SC] CreateService SUCCESS: %s\n", r.name.c_str());
    return 0;
}

int Change(SC_HANDLE service, const Registration& r) {
    if (!ChangeServiceConfigA(service, r.type, r.start, r.errorControl, r.Option("binpath="),
                              r.Option("group="), nullptr, r.DependencyList(), r.Option("obj="),
                              r.Option("password="), r.Option("displayname="))) {
        return Fail("ChangeServiceConfig " + r.name);
    }
    if (!ApplyDelayed(service, r) || !ApplyEnvironment(service, r)) {
        return Fail("ChangeServiceConfig2 " + r.name);
    }
    std::printf("[SC] ChangeServiceConfig SUCCESS: %s\n", r.name.c_str());
    return 0;
}

int SetConfig2(SC_HANDLE service, const std::string& name, DWORD level, void* info) {
    if (!ChangeServiceConfig2A(service, level, info)) {
        return Fail("ChangeServiceConfig2 " + name);
    }
    std::printf("[SC] ChangeServiceConfig2 SUCCESS\n");
    return 0;
}

const char kNoCommandsNoReboot[] =
    "the manager restarts services and neither runs commands nor restarts the machine";

// failure's reset= and actions=: the reset period and the list of action/delay pairs.
struct FailureActions {
    bool given = false;  // reset= was given (else the call changes nothing)
    DWORD resetPeriod = 0;
    std::vector<SC_ACTION> actions;
};

// reset= N|infinite actions= type/delay/...: restart and none ("" as sc writes it); run and
// reboot are passed on for the manager to refuse.
int ReadFailureActions(const Invocation& invocation, FailureActions& out) {
    std::map<std::string, std::string> options;
    std::string error;
    if (!ParseOptions(invocation.args, 1, options, error)) {
        return Usage(error);
    }
    for (const auto& [key, value] : options) {
        if (key == "reboot=" || key == "command=") {
            std::fprintf(stderr, "kvetto-sc: %s is not supported: %s\n", key.c_str(),
                         kNoCommandsNoReboot);
            return 2;
        }
        if (key != "reset=" && key != "actions=") {
            return Usage("unknown option " + key + " for failure");
        }
    }
    if (options.count("actions=") != 0 && options.count("reset=") == 0) {
        return Usage("failure: actions= needs reset=");
    }
    if (options.count("reset=") == 0) {
        return 0;
    }
    out.given = true;
    const std::string& reset = options["reset="];
    char* end = nullptr;
    const unsigned long long seconds = std::strtoull(reset.c_str(), &end, 10);
    if (reset == "infinite" || reset == "INFINITE") {
        out.resetPeriod = INFINITE;
    } else if (reset.empty() || *end != '\0' || reset[0] == '-' || seconds >= INFINITE) {
        return Usage("bad value '" + reset + "' for reset=");
    } else {
        out.resetPeriod = static_cast<DWORD>(seconds);
    }
    const std::string list = options.count("actions=") != 0 ? options["actions="] : "";
    std::vector<std::string> parts;
    size_t start = 0;
    while (!list.empty()) {
        const size_t slash = list.find('/', start);
        parts.push_back(list.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    if (parts.size() % 2 != 0) {
        return Usage("actions= takes pairs: action/delay in milliseconds");
    }
    const std::map<std::string, SC_ACTION_TYPE> types = {{"", SC_ACTION_NONE},
                                                         {"none", SC_ACTION_NONE},
                                                         {"restart", SC_ACTION_RESTART},
                                                         {"reboot", SC_ACTION_REBOOT},
                                                         {"run", SC_ACTION_RUN_COMMAND}};
    for (size_t i = 0; i < parts.size(); i += 2) {
        char* delayEnd = nullptr;
        const unsigned long long delay = std::strtoull(parts[i + 1].c_str(), &delayEnd, 10);
        const auto found = types.find(Lower(parts[i]));
        if (found == types.end()) {
            return Usage("unknown action '" + parts[i] + "' (restart or none)");
        }
        if (parts[i + 1].empty() || *delayEnd != '\0' || parts[i + 1][0] == '-' ||
            delay > 0xFFFFFFFFull) {
            return Usage("bad delay '" + parts[i + 1] + "' in actions=");
        }
        out.actions.push_back(SC_ACTION{found->second, static_cast<DWORD>(delay)});
    }
    return 0;
}

int SetFailureActions(SC_HANDLE service, const std::string& name, FailureActions failure) {
    SERVICE_FAILURE_ACTIONSA info{};
    SC_ACTION none{};
    if (failure.given) {
        info.dwResetPeriod = failure.resetPeriod;
        info.cActions = static_cast<DWORD>(failure.actions.size());
        // An empty list is still a list: it removes the actions, where null changes nothing.
        info.lpsaActions = failure.actions.empty() ? &none : failure.actions.data();
    }
    if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &info)) {
        const DWORD code = GetLastError();
        const int status = Fail("ChangeServiceConfig2 " + name);
        if (code == ERROR_NOT_SUPPORTED) {
            std::fprintf(stderr, "kvetto-sc: %s\n", kNoCommandsNoReboot);
        }
        return status;
    }
    std::printf("[SC] ChangeServiceConfig2 SUCCESS\n");
    return 0;
}

}  // namespace

int HandleCreate(const Invocation& invocation, Call& call) {
    Registration registration;
    if (const int status = ReadRegistration(invocation, true, registration); status != 0) {
        return status;
    }
    call.run = [registration](const Opened& opened) {
        return Create(opened.manager, registration);
    };
    return 0;
}

int HandleConfig(const Invocation& invocation, Call& call) {
    Registration registration;
    if (const int status = ReadRegistration(invocation, false, registration); status != 0) {
        return status;
    }
    call.run = [registration](const Opened& opened) {
        return Change(opened.service, registration);
    };
    return 0;
}

int HandleFailure(const Invocation& invocation, Call& call) {
    FailureActions failure;
    if (const int status = ReadFailureActions(invocation, failure); status != 0) {
        return status;
    }
    call.run = [name = invocation.Name(), failure](const Opened& opened) {
        return SetFailureActions(opened.service, name, failure);
    };
    return 0;
}

int HandleFailureFlag(const Invocation& invocation, Call& call) {
    const std::string& value = invocation.args[1];
    if (value != "0" && value != "1") {
        return Usage("failureflag takes 0 or 1");
    }
    call.run = [name = invocation.Name(), on = value == "1"](const Opened& opened) {
        SERVICE_FAILURE_ACTIONS_FLAG flag{};
        flag.fFailureActionsOnNonCrashFailures = on ? TRUE : FALSE;
        return SetConfig2(opened.service, name, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
    };
    return 0;
}

int HandleDescription(const Invocation& invocation, Call& call) {
    call.run = [name = invocation.Name(), text = invocation.args[1]](const Opened& opened) {
        std::string copy = text;
        SERVICE_DESCRIPTIONA description{copy.data()};
        return SetConfig2(opened.service, name, SERVICE_CONFIG_DESCRIPTION, &description);
    };
    return 0;
}

int HandleDelete(const Invocation& invocation, Call& call) {
    call.run = [name = invocation.Name()](const Opened& opened) {
        if (!DeleteService(opened.service)) {
            return Fail("DeleteService " + name);
        }
        std::printf("[SC] DeleteService SUCCESS\n");
        return 0;
    };
    return 0;
}

}  // namespace kvsc
