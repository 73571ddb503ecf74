// kvetto-sc: the command-line tool of the service manager.
#include <sys/stat.h>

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
    "Usage: kvetto-sc [--user] [--root] COMMAND [SERVICE] [OPTIONS]\n"
    "\n"
    "kvetto-sc talks to the system manager (of /var/lib/kvetto); a user other than root may\n"
    "query it and read its event log. A per-user manager is used only when chosen: with\n"
    "KVETTO_ROOT naming its root, or with --user (the root in $XDG_STATE_HOME/kvetto, else\n"
    "~/.local/state/kvetto).\n"
    "\n"
    "  --user                    use the per-user manager of the calling user\n"
    "  --root                    say which manager kvetto-sc talks to, and with which rights\n"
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
        // An entry of a user other than root names its writer: anyone may pick a source.
        const std::string writer = r.userId != 0 ? " (uid " + std::to_string(r.userId) + ")" : "";
        std::printf("%lld %s %-11s %s%s [%u] %s\n", static_cast<long long>(r.recordNumber), when,
                    kvwin32::EventTypeName(r.eventType).c_str(), r.source.c_str(), writer.c_str(),
                    r.eventId, text.c_str());
    }
    return 0;
}

}  // namespace

// Which manager this run talks to, and with which rights.
void DescribeManager(const char* chosenBy) {
    const std::string root = kvwin32::PlatformRoot();
    if (chosenBy == nullptr) {
        std::printf("the system manager of %s", root.c_str());
    } else {
        std::printf("the manager of %s (chosen by %s)", root.c_str(), chosenBy);
    }
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        std::printf(", which does not exist\n");
        return;
    }
    std::printf(kvwin32::StoresBrokered() ? ", with query rights only\n" : ", with every right\n");
}

// --user and --root before the command; gives the index of the command.
int GlobalOptions(int argc, char** argv, bool& describe, const char*& chosenBy) {
    chosenBy = std::getenv("KVETTO_ROOT") != nullptr && *std::getenv("KVETTO_ROOT") != '\0'
                   ? "KVETTO_ROOT"
                   : nullptr;
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--root") == 0) {
            describe = true;
        } else if (std::strcmp(argv[i], "--user") == 0) {
            std::string message;
            if (kvwin32::EnsureUserStateRoot(message) != ERROR_SUCCESS) {
                std::fprintf(stderr, "kvetto-sc: %s\n", message.c_str());
                return -1;
            }
            ::setenv("KVETTO_ROOT", kvwin32::UserStateRoot().c_str(), 1);
            chosenBy = "--user";
        } else {
            break;
        }
    }
    return i;
}

int main(int argc, char** argv) {
    bool describe = false;
    const char* chosenBy = nullptr;
    const int first = GlobalOptions(argc, argv, describe, chosenBy);
    if (first < 0) {
        return 1;
    }
    if (describe) {
        DescribeManager(chosenBy);
        if (first == argc) {
            return 0;
        }
    }
    // The command as if it came first.
    argv[first - 1] = argv[0];
    argv += first - 1;
    argc -= first - 1;
    if (std::string message; !kvwin32::StoresBrokered() && argc >= 2 && argv[1][0] != '-' &&
                             kvwin32::EnsurePlatformRoot(message) != ERROR_SUCCESS) {
        std::fprintf(stderr, "kvetto-sc: %s\n", message.c_str());
        return 1;
    }
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        if (argc >= 2) {
            std::printf("\nThis run talks to ");
            DescribeManager(chosenBy);
        }
        return argc < 2 ? 2 : 0;
    }
    const std::string command = argv[1];
    if (command == "log") {
        return ShowLog(argc, argv);
    }
    const bool needsService = command != "query" && command != "queryex";
    if (needsService && argc < 3) {
        return Usage(("'" + command + "' needs a service name").c_str());
    }
    const std::string name = argc >= 3 ? argv[2] : "";
    const bool readOnly = command == "query" || command == "queryex" || command == "qc";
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
        const long value = argc >= 4 ? std::strtol(argv[3], &end, 10) : 0;
        if (argc < 4 || *end != '\0' || value < 128 || value > 255) {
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
