// kvetto-sc: the command-line tool of the service manager.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "win32/eventlog.h"
#include "win32/win32.h"

namespace {

const char kUsage[] =
    "Usage: kvetto-sc COMMAND [SERVICE] [OPTIONS]\n"
    "\n"
    "  query [SERVICE]           the state of one service, or of every service\n"
    "  queryex [SERVICE]         the same with the process id\n"
    "  qc SERVICE                the registration of a service\n"
    "  create SERVICE binPath= PATH [option= value]...\n"
    "  config SERVICE option= value...\n"
    "        options: binPath= DisplayName= type= (own|share) start= (auto|demand|disabled)\n"
    "                 error= (ignore|normal|severe|critical) group= depend= (A/B/+Group)\n"
    "                 obj= (account) password=\n"
    "  start SERVICE [ARG...]    start a service with arguments\n"
    "  stop | pause | continue | interrogate SERVICE\n"
    "  control SERVICE CODE      send a custom control (128-255)\n"
    "  delete SERVICE            mark a service for deletion\n"
    "  log [SOURCE] [N]          the newest N entries (default 20) of the event log\n"
    "  --help                    this text\n"
    "\n"
    "Exit status: 0 on success, the Windows error code (modulo 256, at least 1) when the\n"
    "manager refuses, 2 for a usage error.\n";

std::string ErrorText(DWORD code) {
    char buffer[512] = {};
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       buffer, sizeof buffer, nullptr) == 0) {
        return "Unknown error";
    }
    std::string text = buffer;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

int Fail(const std::string& what) {
    const DWORD code = GetLastError();
    std::fprintf(stderr, "kvetto-sc: %s failed: error %u: %s\n", what.c_str(), code,
                 ErrorText(code).c_str());
    const int status = static_cast<int>(code % 256);
    return status == 0 || status == 2 ? 1 : status;
}

int Usage(const char* message) {
    std::fprintf(stderr, "kvetto-sc: %s (try --help)\n", message);
    return 2;
}

const char* StateName(DWORD state) {
    static const char* names[] = {"?",       "STOPPED",          "START_PENDING", "STOP_PENDING",
                                  "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    return state <= 7 ? names[state] : "?";
}

const char* TypeName(DWORD type) {
    return (type & SERVICE_WIN32_SHARE_PROCESS) != 0 ? "WIN32_SHARE_PROCESS" : "WIN32_OWN_PROCESS";
}

void PrintStatus(const std::string& name, const SERVICE_STATUS& s, const DWORD* pid) {
    std::printf("SERVICE_NAME: %s\n", name.c_str());
    std::printf("        TYPE               : %-4x %s\n", s.dwServiceType,
                TypeName(s.dwServiceType));
    std::printf("        STATE              : %-4u %s\n", s.dwCurrentState,
                StateName(s.dwCurrentState));
    std::printf("        CONTROLS_ACCEPTED  : 0x%x\n", s.dwControlsAccepted);
    std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", s.dwWin32ExitCode, s.dwWin32ExitCode);
    std::printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n", s.dwServiceSpecificExitCode,
                s.dwServiceSpecificExitCode);
    std::printf("        CHECKPOINT         : 0x%x\n", s.dwCheckPoint);
    std::printf("        WAIT_HINT          : 0x%x\n", s.dwWaitHint);
    if (pid != nullptr) {
        std::printf("        PID                : %u\n", *pid);
    }
    std::printf("\n");
}

class Handle {
  public:
    explicit Handle(SC_HANDLE h = nullptr) : h_(h) {}
    ~Handle() {
        if (h_ != nullptr) {
            CloseServiceHandle(h_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    SC_HANDLE Get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

  private:
    SC_HANDLE h_;
};

// sc-style options: "name= value" pairs, the name case-insensitive with its '='.
bool ParseOptions(int argc, char** argv, int first, std::map<std::string, std::string>& out,
                  std::string& error) {
    for (int i = first; i < argc; ++i) {
        std::string key = argv[i];
        if (key.empty() || key.back() != '=') {
            error = "expected an option such as binPath= but got '" + key + "'";
            return false;
        }
        for (char& c : key) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (i + 1 >= argc) {
            error = "option " + key + " needs a value";
            return false;
        }
        out[key] = argv[++i];
    }
    return true;
}

bool Lookup(const std::map<std::string, std::string>& options, const char* key,
            const std::map<std::string, DWORD>& values, DWORD& out, std::string& error) {
    const auto it = options.find(key);
    if (it == options.end()) {
        return true;
    }
    std::string v = it->second;
    for (char& c : v) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const auto found = values.find(v);
    if (found == values.end()) {
        error = std::string("bad value '") + it->second + "' for " + key;
        return false;
    }
    out = found->second;
    return true;
}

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

int Configure(SC_HANDLE manager, bool create, const std::string& name, int argc, char** argv) {
    std::map<std::string, std::string> options;
    std::string error;
    if (!ParseOptions(argc, argv, 3, options, error)) {
        return Usage(error.c_str());
    }
    const DWORD none = SERVICE_NO_CHANGE;
    DWORD type = create ? SERVICE_WIN32_OWN_PROCESS : none;
    DWORD start = create ? SERVICE_DEMAND_START : none;
    DWORD errorControl = create ? SERVICE_ERROR_NORMAL : none;
    if (!Lookup(options, "type=",
                {{"own", SERVICE_WIN32_OWN_PROCESS}, {"share", SERVICE_WIN32_SHARE_PROCESS}}, type,
                error) ||
        !Lookup(options, "start=",
                {{"auto", SERVICE_AUTO_START},
                 {"demand", SERVICE_DEMAND_START},
                 {"disabled", SERVICE_DISABLED}},
                start, error) ||
        !Lookup(options, "error=", {{"ignore", 0}, {"normal", 1}, {"severe", 2}, {"critical", 3}},
                errorControl, error)) {
        return Usage(error.c_str());
    }
    auto opt = [&](const char* key) -> const char* {
        const auto it = options.find(key);
        return it == options.end() ? nullptr : it->second.c_str();
    };
    std::string depend;
    if (opt("depend=") != nullptr) {
        depend = Dependencies(opt("depend="));
    }
    const char* dependencies = opt("depend=") != nullptr ? depend.c_str() : nullptr;
    if (create) {
        if (opt("binpath=") == nullptr) {
            return Usage("create needs binPath=");
        }
        Handle service(CreateServiceA(manager, name.c_str(), opt("displayname="),
                                      SERVICE_ALL_ACCESS, type, start, errorControl,
                                      opt("binpath="), opt("group="), nullptr, dependencies,
                                      opt("obj="), opt("password=")));
        if (!service) {
            return Fail("CreateService " + name);
        }
        std::printf("[SC] CreateService SUCCESS: %s\n", name.c_str());
        return 0;
    }
    Handle service(OpenServiceA(manager, name.c_str(), SERVICE_CHANGE_CONFIG));
    if (!service) {
        return Fail("OpenService " + name);
    }
    if (!ChangeServiceConfigA(service.Get(), type, start, errorControl, opt("binpath="),
                              opt("group="), nullptr, dependencies, opt("obj="), opt("password="),
                              opt("displayname="))) {
        return Fail("ChangeServiceConfig " + name);
    }
    std::printf("[SC] ChangeServiceConfig SUCCESS: %s\n", name.c_str());
    return 0;
}

// Every service, a page at a time: the buffer holds what it holds and the resume point
// brings the rest.
int QueryAll(SC_HANDLE manager, bool ex) {
    std::vector<BYTE> buffer(64 * 1024);
    DWORD needed = 0;
    DWORD count = 0;
    DWORD resume = 0;
    for (;;) {
        const BOOL done = EnumServicesStatusExA(
            manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buffer.data(),
            static_cast<DWORD>(buffer.size()), &needed, &count, &resume, nullptr);
        if (!done && GetLastError() != ERROR_MORE_DATA) {
            return Fail("EnumServicesStatusEx");
        }
        const auto* entries = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSA*>(buffer.data());
        for (DWORD i = 0; i < count; ++i) {
            SERVICE_STATUS s{};
            std::memcpy(&s, &entries[i].ServiceStatusProcess, sizeof s);
            std::printf("DISPLAY_NAME: %s\n", entries[i].lpDisplayName);
            PrintStatus(entries[i].lpServiceName, s,
                        ex ? &entries[i].ServiceStatusProcess.dwProcessId : nullptr);
        }
        if (done) {
            return 0;
        }
        if (count == 0) {
            // Not even one entry fitted: make room for the next one.
            buffer.resize(buffer.size() + needed);
        }
    }
}

int QueryConfig(SC_HANDLE manager, const std::string& name) {
    Handle service(OpenServiceA(manager, name.c_str(), SERVICE_QUERY_CONFIG));
    if (!service) {
        return Fail("OpenService " + name);
    }
    DWORD needed = 0;
    QueryServiceConfigA(service.Get(), nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed + 1);
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
    if (!QueryServiceConfigA(service.Get(), c, static_cast<DWORD>(buffer.size()), &needed)) {
        return Fail("QueryServiceConfig " + name);
    }
    static const char* starts[] = {"BOOT_START", "SYSTEM_START", "AUTO_START", "DEMAND_START",
                                   "DISABLED"};
    static const char* errors[] = {"IGNORE", "NORMAL", "SEVERE", "CRITICAL"};
    std::printf("[SC] QueryServiceConfig SUCCESS\n\nSERVICE_NAME: %s\n", name.c_str());
    std::printf("        TYPE               : %-4x %s\n", c->dwServiceType,
                TypeName(c->dwServiceType));
    std::printf("        START_TYPE         : %-4u %s\n", c->dwStartType,
                c->dwStartType <= 4 ? starts[c->dwStartType] : "?");
    std::printf("        ERROR_CONTROL      : %-4u %s\n", c->dwErrorControl,
                c->dwErrorControl <= 3 ? errors[c->dwErrorControl] : "?");
    std::printf("        BINARY_PATH_NAME   : %s\n", c->lpBinaryPathName);
    std::printf("        LOAD_ORDER_GROUP   : %s\n", c->lpLoadOrderGroup);
    std::printf("        TAG                : %u\n", c->dwTagId);
    std::printf("        DISPLAY_NAME       : %s\n", c->lpDisplayName);
    const char* label = "DEPENDENCIES";
    for (const char* d = c->lpDependencies; d != nullptr && *d != '\0'; d += std::strlen(d) + 1) {
        std::printf("        %-19s: %s\n", label, d);
        label = "";
    }
    if (*label != '\0') {
        std::printf("        DEPENDENCIES       :\n");
    }
    std::printf("        SERVICE_START_NAME : %s\n", c->lpServiceStartName);
    return 0;
}

// failure NAME reset= N actions= type/delay/...: restart and none ("" as sc writes it);
// run and reboot are passed on for the manager to refuse.
int SetFailureActions(SC_HANDLE service, const std::string& name, int argc, char** argv) {
    std::map<std::string, std::string> options;
    std::string error;
    if (!ParseOptions(argc, argv, 3, options, error)) {
        return Usage(error.c_str());
    }
    for (const auto& [key, value] : options) {
        if (key == "reboot=" || key == "command=") {
            std::fprintf(stderr,
                         "kvetto-sc: %s is not supported: the manager restarts services and "
                         "neither runs commands nor restarts the machine\n",
                         key.c_str());
            return 2;
        }
        if (key != "reset=" && key != "actions=") {
            return Usage(("unknown option " + key + " for failure").c_str());
        }
    }
    if (options.count("actions=") != 0 && options.count("reset=") == 0) {
        return Usage("failure: actions= needs reset=");
    }
    SERVICE_FAILURE_ACTIONSA info{};
    std::vector<SC_ACTION> actions;
    if (options.count("reset=") != 0) {
        const std::string& reset = options["reset="];
        char* end = nullptr;
        const unsigned long long seconds = std::strtoull(reset.c_str(), &end, 10);
        if (reset == "infinite" || reset == "INFINITE") {
            info.dwResetPeriod = INFINITE;
        } else if (reset.empty() || *end != '\0' || reset[0] == '-' || seconds >= INFINITE) {
            return Usage(("bad value '" + reset + "' for reset=").c_str());
        } else {
            info.dwResetPeriod = static_cast<DWORD>(seconds);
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
            std::string type = parts[i];
            for (char& c : type) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            char* delayEnd = nullptr;
            const unsigned long long delay = std::strtoull(parts[i + 1].c_str(), &delayEnd, 10);
            const auto found = types.find(type);
            if (found == types.end()) {
                return Usage(("unknown action '" + parts[i] + "' (restart or none)").c_str());
            }
            if (parts[i + 1].empty() || *delayEnd != '\0' || parts[i + 1][0] == '-' ||
                delay > 0xFFFFFFFFull) {
                return Usage(("bad delay '" + parts[i + 1] + "' in actions=").c_str());
            }
            actions.push_back(SC_ACTION{found->second, static_cast<DWORD>(delay)});
        }
        info.cActions = static_cast<DWORD>(actions.size());
        info.lpsaActions = actions.data();
        if (actions.empty()) {
            static SC_ACTION none{};
            info.lpsaActions = &none;  // an empty list, not "no change"
        }
    }
    if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &info)) {
        const DWORD code = GetLastError();
        const int status = Fail("ChangeServiceConfig2 " + name);
        if (code == ERROR_NOT_SUPPORTED) {
            std::fprintf(stderr,
                         "kvetto-sc: the manager restarts services and neither runs commands "
                         "nor restarts the machine\n");
        }
        return status;
    }
    std::printf("[SC] ChangeServiceConfig2 SUCCESS\n");
    return 0;
}

// The reply of QueryServiceConfig2A at one level, in a buffer of the size it asks for.
bool QueryConfig2(SC_HANDLE service, DWORD level, std::vector<BYTE>& buffer) {
    DWORD needed = 0;
    if (QueryServiceConfig2A(service, level, nullptr, 0, &needed) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return false;
    }
    buffer.assign(needed, 0);
    return QueryServiceConfig2A(service, level, buffer.data(), needed, &needed) != FALSE;
}

int ShowConfig2(SC_HANDLE service, const std::string& name, DWORD level) {
    std::vector<BYTE> buffer;
    if (!QueryConfig2(service, level, buffer)) {
        return Fail("QueryServiceConfig2 " + name);
    }
    std::printf("[SC] QueryServiceConfig2 SUCCESS\n\nSERVICE_NAME: %s\n", name.c_str());
    if (level == SERVICE_CONFIG_DESCRIPTION) {
        const auto* info = reinterpret_cast<const SERVICE_DESCRIPTIONA*>(buffer.data());
        std::printf("DESCRIPTION:  %s\n",
                    info->lpDescription != nullptr ? info->lpDescription : "");
    } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
        const auto* info = reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(buffer.data());
        std::printf("        FAILURE_ACTIONS_ON_NONCRASH_FAILURES: %s\n",
                    info->fFailureActionsOnNonCrashFailures ? "TRUE" : "FALSE");
    } else {
        const auto* info = reinterpret_cast<const SERVICE_FAILURE_ACTIONSA*>(buffer.data());
        if (info->dwResetPeriod == INFINITE) {
            std::printf("        RESET_PERIOD (in seconds)    : INFINITE\n");
        } else {
            std::printf("        RESET_PERIOD (in seconds)    : %u\n", info->dwResetPeriod);
        }
        std::printf("        REBOOT_MESSAGE               : \n");
        std::printf("        COMMAND_LINE                 : \n");
        const char* label = "FAILURE_ACTIONS              :";
        for (DWORD i = 0; i < info->cActions; ++i) {
            const SC_ACTION& a = info->lpsaActions[i];
            std::printf("        %-30s %s -- Delay = %u milliseconds.\n", label,
                        a.Type == SC_ACTION_RESTART ? "RESTART" : "NONE", a.Delay);
            label = "";
        }
        if (info->cActions == 0) {
            std::printf("        FAILURE_ACTIONS              :\n");
        }
    }
    return 0;
}

int SetConfig2(SC_HANDLE service, const std::string& name, DWORD level, void* info) {
    if (!ChangeServiceConfig2A(service, level, info)) {
        return Fail("ChangeServiceConfig2 " + name);
    }
    std::printf("[SC] ChangeServiceConfig2 SUCCESS\n");
    return 0;
}

// The verbs: how many arguments each takes after the verb (-1: any number), checked before
// anything connects.
struct Verb {
    const char* name;
    int minArguments;
    int maxArguments;
};

constexpr Verb kVerbs[] = {
    {"query", 0, 1},       {"queryex", 0, 1},      {"qc", 1, 1},          {"create", 1, -1},
    {"config", 1, -1},     {"start", 1, -1},       {"stop", 1, 1},        {"pause", 1, 1},
    {"continue", 1, 1},    {"interrogate", 1, 1},  {"control", 2, 2},     {"delete", 1, 1},
    {"failure", 1, -1},    {"qfailure", 1, 1},     {"failureflag", 2, 2}, {"qfailureflag", 1, 1},
    {"description", 2, 2}, {"qdescription", 1, 1},
};

const Verb* FindVerb(const std::string& name) {
    for (const Verb& verb : kVerbs) {
        if (name == verb.name) {
            return &verb;
        }
    }
    return nullptr;
}

int ShowLog(int argc, char** argv) {
    kvwin32::EventLogQuery query;
    query.last = 20;
    for (int i = 2; i < argc; ++i) {
        char* end = nullptr;
        const long n = std::strtol(argv[i], &end, 10);
        if (end != argv[i] && *end == '\0' && n > 0) {
            query.last = static_cast<size_t>(n);
        } else {
            query.source = argv[i];
        }
    }
    std::vector<kvwin32::EventLogRecord> records;
    std::string error;
    if (kvwin32::ReadEventLog(query, records, error) != ERROR_SUCCESS) {
        std::fprintf(stderr, "kvetto-sc: cannot read the event log: %s\n", error.c_str());
        return 1;
    }
    for (const auto& r : records) {
        char when[32];
        const std::time_t t = static_cast<std::time_t>(r.timeWritten);
        std::tm tm{};
        ::localtime_r(&t, &tm);
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
        std::string text;
        for (const std::string& s : r.strings) {
            text += (text.empty() ? "" : " ") + s;
        }
        std::printf("%lld %s %-11s %s [%u] %s\n", static_cast<long long>(r.recordNumber), when,
                    kvwin32::EventTypeName(r.eventType).c_str(), r.source.c_str(), r.eventId,
                    text.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string command = argv[1];
    if (command == "log") {
        return ShowLog(argc, argv);
    }
    const Verb* verb = FindVerb(command);
    if (verb == nullptr) {
        return Usage(("unknown command '" + command + "'").c_str());
    }
    const int given = argc - 2;
    if (given < verb->minArguments) {
        return Usage(("'" + command + "' needs " +
                      (verb->minArguments == 1 ? std::string("a service name")
                                               : std::to_string(verb->minArguments) + " arguments"))
                         .c_str());
    }
    if (verb->maxArguments >= 0 && given > verb->maxArguments) {
        return Usage(
            ("too many arguments for '" + command + "': '" + argv[2 + verb->maxArguments] + "'")
                .c_str());
    }
    if (command == "failureflag" && std::strcmp(argv[3], "0") != 0 &&
        std::strcmp(argv[3], "1") != 0) {
        return Usage("failureflag takes 0 or 1");
    }
    const std::string name = argc >= 3 ? argv[2] : "";
    const bool readOnly = command == "query" || command == "queryex" || command == "qc" ||
                          command == "qfailure" || command == "qfailureflag" ||
                          command == "qdescription";
    Handle manager(OpenSCManagerA(
        nullptr, nullptr,
        readOnly ? SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE : SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        return Fail("OpenSCManager");
    }
    if ((command == "query" || command == "queryex") && argc < 3) {
        return QueryAll(manager.Get(), command == "queryex");
    }
    if (command == "query" || command == "queryex") {
        Handle service(OpenServiceA(manager.Get(), name.c_str(), SERVICE_QUERY_STATUS));
        SERVICE_STATUS_PROCESS p{};
        DWORD n = 0;
        if (!service || !QueryServiceStatusEx(service.Get(), SC_STATUS_PROCESS_INFO,
                                              reinterpret_cast<BYTE*>(&p), sizeof p, &n)) {
            return Fail("QueryService " + name);
        }
        SERVICE_STATUS s{};
        std::memcpy(&s, &p, sizeof s);
        PrintStatus(name, s, command == "queryex" ? &p.dwProcessId : nullptr);
        return 0;
    }
    if (command == "qc") {
        return QueryConfig(manager.Get(), name);
    }
    if (command == "create" || command == "config") {
        return Configure(manager.Get(), command == "create", name, argc, argv);
    }
    if (command == "qfailure" || command == "qfailureflag" || command == "qdescription") {
        Handle service(OpenServiceA(manager.Get(), name.c_str(), SERVICE_QUERY_CONFIG));
        if (!service) {
            return Fail("OpenService " + name);
        }
        return ShowConfig2(service.Get(), name,
                           command == "qfailure"       ? SERVICE_CONFIG_FAILURE_ACTIONS
                           : command == "qfailureflag" ? SERVICE_CONFIG_FAILURE_ACTIONS_FLAG
                                                       : SERVICE_CONFIG_DESCRIPTION);
    }
    Handle service(OpenServiceA(manager.Get(), name.c_str(), SERVICE_ALL_ACCESS));
    if (!service) {
        return Fail("OpenService " + name);
    }
    if (command == "start") {
        std::vector<LPCSTR> args(argv + 3, argv + argc);
        if (!StartServiceA(service.Get(), static_cast<DWORD>(args.size()), args.data())) {
            return Fail("StartService " + name);
        }
        SERVICE_STATUS s{};
        QueryServiceStatus(service.Get(), &s);
        PrintStatus(name, s, nullptr);
        return 0;
    }
    if (command == "failure") {
        return SetFailureActions(service.Get(), name, argc, argv);
    }
    if (command == "failureflag") {
        SERVICE_FAILURE_ACTIONS_FLAG flag{};
        flag.fFailureActionsOnNonCrashFailures = std::strcmp(argv[3], "1") == 0 ? TRUE : FALSE;
        return SetConfig2(service.Get(), name, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
    }
    if (command == "description") {
        std::string text = argv[3];
        SERVICE_DESCRIPTIONA description{text.data()};
        return SetConfig2(service.Get(), name, SERVICE_CONFIG_DESCRIPTION, &description);
    }
    if (command == "delete") {
        if (!DeleteService(service.Get())) {
            return Fail("DeleteService " + name);
        }
        std::printf("[SC] DeleteService SUCCESS\n");
        return 0;
    }
    const std::map<std::string, DWORD> controls = {{"stop", SERVICE_CONTROL_STOP},
                                                   {"pause", SERVICE_CONTROL_PAUSE},
                                                   {"continue", SERVICE_CONTROL_CONTINUE},
                                                   {"interrogate", SERVICE_CONTROL_INTERROGATE}};
    DWORD code = 0;
    if (command == "control") {
        char* end = nullptr;
        const long value = std::strtol(argv[3], &end, 10);
        if (*end != '\0' || value < 128 || value > 255) {
            return Usage("control needs a code from 128 to 255");
        }
        code = static_cast<DWORD>(value);
    } else if (const auto it = controls.find(command); it != controls.end()) {
        code = it->second;
    } else {
        return Usage(("unknown command '" + command + "'").c_str());
    }
    SERVICE_STATUS s{};
    if (!ControlService(service.Get(), code, &s)) {
        return Fail("ControlService " + name);
    }
    PrintStatus(name, s, nullptr);
    return 0;
}
