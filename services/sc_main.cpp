// kvetto-sc: the command-line tool of the service manager.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "services/ScCalls.h"
#include "services/ScText.h"
#include "win32/eventlog.h"
#include "win32/win32.h"

namespace {

const char kUsage[] =
    "Usage: kvetto-sc [--user] [--root] [\\\\MACHINE...] COMMAND [SERVICE] [OPTIONS]\n"
    "\n"
    "kvetto-sc talks to the system manager (of /var/lib/kvetto); a user other than root may\n"
    "query it and read its event log. A per-user manager is used only when chosen: with\n"
    "KVETTO_ROOT naming its root, or with --user (the root in $XDG_STATE_HOME/kvetto, else\n"
    "~/.local/state/kvetto).\n"
    "\n"
    "\\\\MACHINE (before the command) talks to the system manager of another machine over ssh,\n"
    "as the SSH login there, with the rights that login has on that machine; log reads that\n"
    "machine's event log so, -f included. Several machines take query and queryex of every\n"
    "service and show one table with a column for the machine; a machine that fails is named\n"
    "with its error and the others are still shown. The ssh program, its options, the\n"
    "connect timeout and the remote command are [Remote] SshProgram, SshOptions,\n"
    "ConnectTimeout (seconds) and RemoteCommand in the root's platform.ini (default: ssh,\n"
    "none, 10, kvetto-scm --stdio).\n"
    "\n"
    "  --user                    use the per-user manager of the calling user\n"
    "  --root                    say which manager kvetto-sc talks to, and with which rights\n"
    "  query [SERVICE] [--status-code]\n"
    "                            the state of one service; with --status-code the exit\n"
    "                            status says it: 0 RUNNING, 3 any other state\n"
    "  query [type= own|share|all] [state= active|inactive|all]\n"
    "                            the state of every service that matches (default: all)\n"
    "  queryex ...               the same with the process id; for one running service\n"
    "                            also its processes, their memory and CPU time\n"
    "  qc SERVICE                the registration of a service\n"
    "  create SERVICE binPath= PATH [option= value]...\n"
    "  config SERVICE option= value...\n"
    "        options: binPath= DisplayName= type= (own|share)\n"
    "                 start= (auto|delayed-auto|demand|disabled)\n"
    "                 error= (ignore|normal|severe|critical) group= depend= (A/B/+Group)\n"
    "                 obj= (account) password=\n"
    "                 env= NAME=VALUE... (the variables its host gets beside PATH, LANG,\n"
    "                 HOME, USER, LOGNAME, SHELL and KVETTO_ROOT; env= \"\" removes them)\n"
    "  start SERVICE [ARG...]    start a service with arguments\n"
    "  stop SERVICE [--no-wait] [--timeout SECONDS]\n"
    "                            stop a service and wait (default 30 s) until it has stopped\n"
    "  restart SERVICE [--timeout SECONDS]\n"
    "                            stop a service, wait until it has stopped, start it again\n"
    "  pause | continue | interrogate SERVICE\n"
    "  control SERVICE CODE      send a custom control (128-255)\n"
    "  delete SERVICE            mark a service for deletion\n"
    "  enumdepend SERVICE        the services that depend on a service, those to stop first\n"
    "                            first\n"
    "  GetDisplayName SERVICE    the display name of a service\n"
    "  GetKeyName DISPLAYNAME    the service name of a display name\n"
    "  failure SERVICE reset= SECONDS|infinite actions= restart/MS/none/MS...\n"
    "                            what the manager does when the service fails: the nth\n"
    "                            failure within the reset period takes the nth action (the\n"
    "                            last one repeats); actions= "
    " removes them\n"
    "  qfailure SERVICE          the failure actions\n"
    "  failureflag SERVICE 0|1   1: a stop with an exit code counts as a failure too\n"
    "  qfailureflag SERVICE      that flag\n"
    "  description SERVICE TEXT  the description ("
    " removes it)\n"
    "  qdescription SERVICE      the description\n"
    "  shutdown                  stop every service (each gets its shutdown control first)\n"
    "                            and then the manager; root only\n"
    "  log [-n N] [-f] [--since TIME] [--service NAME] [--type error|warning|info]\n"
    "      [--source SOURCE]     the newest N entries (default 20) of the event log that\n"
    "                            match, in local time; -f follows new ones until Ctrl-C;\n"
    "                            TIME: YYYY-MM-DD [HH:MM[:SS]], HH:MM[:SS], today,\n"
    "                            yesterday, -30s, -10m, -2h, -1d\n"
    "  --help                    this text\n"
    "\n"
    "Commands are not case-sensitive. Exit status: 0 on success, the Windows error code (modulo\n"
    "256, at least 1) when the manager refuses, 2 for a usage error.\n";

using kvsc::ErrorText;
using kvsc::StateName;
using kvsc::TypeName;

// The exit status of a failure: the code modulo 256, but never success or a usage error.
int StatusOf(DWORD code) {
    // ERROR_ACCESS_DENIED (5) stays 5 and 1060 becomes 36. 258 would give 2, the usage error, and
    // 1024 would give 0, so both come out as 1.
    const int status = static_cast<int>(code % 256);
    return status == 0 || status == 2 ? 1 : status;
}

// Reports the last error of the calling thread for `what` and returns the exit status to hand
// back. Callers use it straight after the failed call, since another API call in between could
// replace the code it reads.
int Fail(const std::string& what) {
    // Read before the text is built and printed, as those calls may change the last error.
    const DWORD code = GetLastError();
    std::fprintf(stderr, "kvetto-sc: %s failed: error %u: %s\n", what.c_str(), code,
                 ErrorText(code).c_str());
    // Why another machine could not be reached: what ssh said.
    if (const std::string why = kvwin32::LastRemoteManagerDiagnostic(); !why.empty()) {
        std::fprintf(stderr, "kvetto-sc: %s\n", why.c_str());
    }
    return StatusOf(code);
}

// The status for a bad command line is 2, a value StatusOf does not return, so a script can tell
// it from a refusal by the manager.
int Usage(const char* message) {
    std::fprintf(stderr, "kvetto-sc: %s (try --help)\n", message);
    return 2;
}

// Prints the status block that the query, start, stop and control verbs share. `pid` is null where
// the process id is not wanted, as for query in contrast to queryex, and its line is then left
// out.
void PrintStatus(const std::string& name, const SERVICE_STATUS& s, const DWORD* pid) {
    std::printf("SERVICE_NAME: %s\n", kvsc::Printable(name).c_str());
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

using Handle = kvsc::ScHandle;

// sc-style options: "name= value" pairs, the name case-insensitive with its '='.
bool ParseOptions(int argc, char** argv, int first, std::map<std::string, std::string>& out,
                  std::string& error) {
    // Goes two arguments at a time: for `binPath= /bin/a start= auto` the map gets binpath= and
    // start=. Names are stored in lower case with their '=', so lookups must use that form. A name
    // given twice keeps its last value.
    for (int i = first; i < argc; ++i) {
        std::string key = argv[i];
        // The '=' must end the argument: `start=auto` in one word is refused, because the value
        // has to follow as an argument of its own.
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
        if (key == "env=") {
            // Several values: every argument up to the next option, one per line.
            std::string values = argv[++i];
            // The first value has been taken as it is. Further ones are added until an empty
            // argument or one that ends in '=', which is read as the next option: `env= A=1 B=2
            // start= auto` gives A=1 and B=2, and then start=.
            while (i + 1 < argc && *argv[i + 1] != '\0' &&
                   argv[i + 1][std::strlen(argv[i + 1]) - 1] != '=') {
                // Configure splits the text at this character again, so both places must use the
                // same one.
                values += '\n';
                values += argv[++i];
            }
            out[key] = values;
            continue;
        }
        // Taken whatever it looks like, even when it is empty or ends in '='; what follows an
        // option name is its value.
        out[key] = argv[++i];
    }
    return true;
}

// Turns the word given for an option into its code. An option that was not given leaves `out`
// alone and counts as success, so the caller sets the default beforehand. The word is compared in
// lower case, while the error quotes it as typed.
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
    // `A/B/+Group` becomes A, B and +Group, each ended by a zero byte, and one more zero byte ends
    // the list. Empty parts are skipped, because an empty string inside a multi-string would end
    // it early: `A//B` gives just A and B.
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
        // The part behind the last slash, or a text without a slash, has been added by now, so the
        // loop can end.
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    // With no parts this zero byte is the whole result: an empty string, which asks for no
    // dependencies, where a null pointer would leave the old ones in place.
    out.push_back('\0');
    return out;
}

// Serves both create and config, which read the same options. A text option left out becomes a
// null pointer; type, start and error control get defaults for create and SERVICE_NO_CHANGE for
// config. The delay and the environment have no parameter in CreateService or ChangeServiceConfig,
// so they follow through ChangeServiceConfig2.
int Configure(SC_HANDLE manager, bool create, const std::string& name, int argc, char** argv) {
    std::map<std::string, std::string> options;
    std::string error;
    // Options start at index 3, behind the program, the verb and the service name. main rebuilds
    // argv in that shape before it calls here.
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
                 {"delayed-auto", SERVICE_AUTO_START},
                 {"demand", SERVICE_DEMAND_START},
                 {"disabled", SERVICE_DISABLED}},
                start, error) ||
        !Lookup(options, "error=", {{"ignore", 0}, {"normal", 1}, {"severe", 2}, {"critical", 3}},
                errorControl, error)) {
        return Usage(error.c_str());
    }
    // Gives a pointer into `options`, or null if the option is missing. The map is not changed
    // after parsing, and find adds nothing to it, so these pointers stay good for all the calls
    // below.
    auto opt = [&](const char* key) -> const char* {
        const auto it = options.find(key);
        return it == options.end() ? nullptr : it->second.c_str();
    };
    // start= delayed-auto is an auto start with the delayed flag; any other start= clears
    // the flag, as sc does.
    std::string startValue = opt("start=") != nullptr ? opt("start=") : "";
    // Lookup accepted the word without regard to case, so the comparison with delayed-auto has to
    // fold it too. Both auto and delayed-auto gave the same start type there; this text is what
    // tells them apart.
    for (char& c : startValue) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    SERVICE_DELAYED_AUTO_START_INFO delayed{startValue == "delayed-auto" ? TRUE : FALSE};
    // create sends the flag only to set it. config sends it whenever start= was given: `start=
    // auto` must clear a flag set earlier, while a config without start= leaves the flag as it is.
    const bool setDelayed = create ? delayed.fDelayedAutostart != FALSE : !startValue.empty();
    auto applyDelayed = [&](SC_HANDLE service) {
        return !setDelayed ||
               ChangeServiceConfig2A(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed);
    };
    std::string depend;
    if (opt("depend=") != nullptr) {
        depend = Dependencies(opt("depend="));
    }
    const char* dependencies = opt("depend=") != nullptr ? depend.c_str() : nullptr;
    // env= A=1 B=2: the service's own variables, as a multi-string ("" removes them).
    std::string environmentList;
    if (opt("env=") != nullptr) {
        std::string text = opt("env=");
        // Undoes the joining done in ParseOptions: each line that is not empty becomes one entry
        // ended by a zero byte. For "A=1\nB=2", seven characters long, `end` is 3 and then 7;
        // `start` goes from 0 to 4 to 8, which ends the loop.
        for (size_t start = 0; start <= text.size();) {
            const size_t end = std::min(text.find('\n', start), text.size());
            if (end > start) {
                environmentList.append(text, start, end - start);
                environmentList.push_back('\0');
            }
            start = end + 1;
        }
        // Ends the multi-string; without entries it is the whole list, which is how the variables
        // get removed.
        environmentList.push_back('\0');
    }
    // Points into environmentList, so that string must not change any more from here on.
    KV_SERVICE_ENVIRONMENTA environment{environmentList.data()};
    auto applyEnvironment = [&](SC_HANDLE service) {
        return opt("env=") == nullptr ||
               ChangeServiceConfig2A(service, KV_SERVICE_CONFIG_ENVIRONMENT, &environment);
    };
    if (create) {
        // The option is looked up in lower case because ParseOptions folded the names; the message
        // keeps the usual spelling.
        if (opt("binpath=") == nullptr) {
            return Usage("create needs binPath=");
        }
        // The service exists once this call succeeds. The delay and the environment are set by
        // separate calls after it, so when one of them fails the service stays, and the message
        // says what it lacks.
        Handle service(CreateServiceA(manager, name.c_str(), opt("displayname="),
                                      SERVICE_ALL_ACCESS, type, start, errorControl,
                                      opt("binpath="), opt("group="), nullptr, dependencies,
                                      opt("obj="), opt("password=")));
        if (!service) {
            return Fail("CreateService " + name);
        }
        if (!applyDelayed(service.Get())) {
            return Fail("ChangeServiceConfig2 " + name + " (created, but without the delay)");
        }
        if (!applyEnvironment(service.Get())) {
            return Fail("ChangeServiceConfig2 " + name + " (created, but without env=)");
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
    // Each of the two does nothing and reports success when its option was not given. If one
    // fails, the main change above has already been made and stays.
    if (!applyDelayed(service.Get()) || !applyEnvironment(service.Get())) {
        return Fail("ChangeServiceConfig2 " + name);
    }
    std::printf("[SC] ChangeServiceConfig SUCCESS: %s\n", name.c_str());
    return 0;
}

struct ServiceRow {
    std::string name;
    std::string displayName;
    SERVICE_STATUS_PROCESS status;
};

// Every service that matches, a page at a time: the buffer holds what it holds and the
// resume point brings the rest. False with the last error set when the manager refuses.
bool ListServices(SC_HANDLE manager, DWORD type, DWORD state, std::vector<ServiceRow>& rows) {
    std::vector<BYTE> buffer(64 * 1024);
    DWORD needed = 0;
    DWORD count = 0;
    DWORD resume = 0;
    for (;;) {
        const BOOL done = EnumServicesStatusExA(manager, SC_ENUM_PROCESS_INFO, type, state,
                                                buffer.data(), static_cast<DWORD>(buffer.size()),
                                                &needed, &count, &resume, nullptr);
        // ERROR_MORE_DATA is no failure here: the page holds `count` entries, and `resume` tells
        // the next call where to go on.
        if (!done && GetLastError() != ERROR_MORE_DATA) {
            return false;
        }
        const auto* entries = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSA*>(buffer.data());
        // The name pointers lead into `buffer`, so they are made into strings before the next call
        // overwrites the buffer or a resize moves it.
        for (DWORD i = 0; i < count; ++i) {
            rows.push_back(ServiceRow{entries[i].lpServiceName, entries[i].lpDisplayName,
                                      entries[i].ServiceStatusProcess});
        }
        if (done) {
            return true;
        }
        // Without more room the same call would repeat for ever, since the resume point has not
        // moved either.
        if (count == 0) {
            // Not even one entry fitted: make room for the next one.
            buffer.resize(buffer.size() + needed);
        }
    }
}

// Prints only after the whole list is in, so a refusal on a later page gives an error and not half
// a list.
int QueryAll(SC_HANDLE manager, bool ex, DWORD type, DWORD state) {
    std::vector<ServiceRow> rows;
    if (!ListServices(manager, type, state, rows)) {
        return Fail("EnumServicesStatusEx");
    }
    for (const ServiceRow& row : rows) {
        SERVICE_STATUS s{};
        // SERVICE_STATUS_PROCESS begins with the seven fields of SERVICE_STATUS in the same order
        // and adds the process id and flags behind them, so copying its front part gives a valid
        // SERVICE_STATUS.
        std::memcpy(&s, &row.status, sizeof s);
        std::printf("DISPLAY_NAME: %s\n", kvsc::Printable(row.displayName).c_str());
        PrintStatus(row.name, s, ex ? &row.status.dwProcessId : nullptr);
    }
    return 0;
}

// The services of several machines in one table with a column for the machine. A machine
// that cannot be reached or refuses is named on standard error with the code and its
// text; the others are still shown, and the exit status is that of the first failure.
int QueryMachines(const std::vector<std::string>& machines, bool ex, DWORD type, DWORD state) {
    struct Line {
        std::string machine;
        ServiceRow row;
    };
    // The rows of all machines are gathered before anything is printed, because the column widths
    // depend on every one of them.
    std::vector<Line> lines;
    int status = 0;
    for (const std::string& machine : machines) {
        // The handle lives for one round of the loop, so one machine's manager is closed before
        // the next is opened.
        Handle manager(OpenSCManagerA(machine.c_str(), nullptr,
                                      SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
        std::vector<ServiceRow> rows;
        if (!manager || !ListServices(manager.Get(), type, state, rows)) {
            // `manager` tells the two failures apart: an empty handle means the open failed, a
            // valid one that the listing did. Fail reads the last error, so no other API call
            // should come between.
            const int failed =
                Fail(machine + (manager ? ": EnumServicesStatusEx" : ": OpenSCManager"));
            // Keeps the first failure: if the second machine gives 5 and the third 36, the exit
            // status is 5. A machine that answers later does not reset it.
            status = status == 0 ? failed : status;
            continue;
        }
        for (ServiceRow& row : rows) {
            lines.push_back(Line{machine, std::move(row)});
        }
    }
    // A column is at least as wide as its heading and grows to its longest entry.
    size_t machineWidth = std::strlen("MACHINE");
    size_t nameWidth = std::strlen("SERVICE_NAME");
    for (const Line& line : lines) {
        machineWidth = std::max(machineWidth, line.machine.size());
        nameWidth = std::max(nameWidth, line.row.name.size());
    }
    // printf takes the width for `*` as an int, so the sizes are converted once here for the
    // heading and the rows.
    const int mw = static_cast<int>(machineWidth);
    const int nw = static_cast<int>(nameWidth);
    if (ex) {
        std::printf("%-*s  %-*s  %-16s  %8s  %s\n", mw, "MACHINE", nw, "SERVICE_NAME", "STATE",
                    "PID", "DISPLAY_NAME");
    } else {
        std::printf("%-*s  %-*s  %-16s  %s\n", mw, "MACHINE", nw, "SERVICE_NAME", "STATE",
                    "DISPLAY_NAME");
    }
    for (const Line& line : lines) {
        const char* stateName = StateName(line.row.status.dwCurrentState);
        if (ex) {
            std::printf("%-*s  %-*s  %-16s  %8u  %s\n", mw, line.machine.c_str(), nw,
                        line.row.name.c_str(), stateName, line.row.status.dwProcessId,
                        line.row.displayName.c_str());
        } else {
            std::printf("%-*s  %-*s  %-16s  %s\n", mw, line.machine.c_str(), nw,
                        line.row.name.c_str(), stateName, line.row.displayName.c_str());
        }
    }
    return status;
}

// Prints one registration: the main part from one query, then the delayed flag and the environment
// from queries of their own. Those two are extras: if one fails, its mark or its lines are missing
// and the command still succeeds.
int QueryConfig(SC_HANDLE manager, const std::string& name) {
    Handle service(OpenServiceA(manager, name.c_str(), SERVICE_QUERY_CONFIG));
    if (!service) {
        return Fail("OpenService " + name);
    }
    std::vector<BYTE> buffer;
    if (!kvsc::QueryConfig(service.Get(), buffer)) {
        return Fail("QueryServiceConfig " + name);
    }
    // The strings that this structure points to lie in `buffer` as well, so the buffer must stay
    // unchanged while `c` is in use.
    const auto* c = reinterpret_cast<const QUERY_SERVICE_CONFIGA*>(buffer.data());
    static const char* errors[] = {"IGNORE", "NORMAL", "SEVERE", "CRITICAL"};
    std::printf("[SC] QueryServiceConfig SUCCESS\n\nSERVICE_NAME: %s\n",
                kvsc::Printable(name).c_str());
    std::printf("        TYPE               : %-4x %s\n", c->dwServiceType,
                TypeName(c->dwServiceType));
    SERVICE_DELAYED_AUTO_START_INFO delayed{};
    DWORD delayedSize = 0;
    // The flag is asked for only with an automatic start, the one start type it applies to. The
    // order of the tests also means that `delayed` is read only after its query succeeded.
    const bool isDelayed =
        c->dwStartType == SERVICE_AUTO_START &&
        QueryServiceConfig2A(service.Get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                             reinterpret_cast<BYTE*>(&delayed), sizeof delayed, &delayedSize) &&
        delayed.fDelayedAutostart;
    std::printf("        START_TYPE         : %-4u %s%s\n", c->dwStartType,
                kvsc::StartTypeName(c->dwStartType), isDelayed ? "  (DELAYED)" : "");
    // `errors` has names for 0 to 3; a higher value prints as ? and does not index past the end.
    std::printf("        ERROR_CONTROL      : %-4u %s\n", c->dwErrorControl,
                c->dwErrorControl <= 3 ? errors[c->dwErrorControl] : "?");
    std::printf("        BINARY_PATH_NAME   : %s\n", kvsc::Printable(c->lpBinaryPathName).c_str());
    std::printf("        LOAD_ORDER_GROUP   : %s\n", kvsc::Printable(c->lpLoadOrderGroup).c_str());
    std::printf("        TAG                : %u\n", c->dwTagId);
    std::printf("        DISPLAY_NAME       : %s\n", kvsc::Printable(c->lpDisplayName).c_str());
    const char* label = "DEPENDENCIES";
    // Walks the multi-string: `d` jumps over a name and its zero byte until it meets an empty
    // string. For A and B it moves two bytes each time and finds the end at the third look. The
    // label stands before the first name only; later lines get a blank of the same width.
    for (const char* d = c->lpDependencies; d != nullptr && *d != '\0'; d += std::strlen(d) + 1) {
        std::printf("        %-19s: %s\n", label, kvsc::Printable(d).c_str());
        label = "";
    }
    // The label is still set only if the loop printed nothing, so a service without dependencies
    // gets the heading with no name.
    if (*label != '\0') {
        std::printf("        DEPENDENCIES       :\n");
    }
    std::printf("        SERVICE_START_NAME : %s\n",
                kvsc::Printable(c->lpServiceStartName).c_str());
    std::vector<BYTE> environment;
    // The same walk as for the dependencies, except that a service without variables gets no
    // ENVIRONMENT line at all.
    if (kvsc::QueryConfig2(service.Get(), KV_SERVICE_CONFIG_ENVIRONMENT, environment)) {
        label = "ENVIRONMENT";
        for (const char* e = reinterpret_cast<const KV_SERVICE_ENVIRONMENTA*>(environment.data())
                                 ->lpEnvironment;
             e != nullptr && *e != '\0'; e += std::strlen(e) + 1) {
            std::printf("        %-19s: %s\n", label, kvsc::Printable(e).c_str());
            label = "";
        }
    }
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
    // All option names are checked before a value is read, so an unsupported or unknown one ends
    // the command with nothing changed. The map is ordered by name, so with several bad ones the
    // first in that order is reported.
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
    // The reset period and the actions travel in one structure, so a list of actions without a
    // period is refused.
    if (options.count("actions=") != 0 && options.count("reset=") == 0) {
        return Usage("failure: actions= needs reset=");
    }
    SERVICE_FAILURE_ACTIONSA info{};
    std::vector<SC_ACTION> actions;
    if (options.count("reset=") != 0) {
        const std::string& reset = options["reset="];
        char* end = nullptr;
        // strtoull stops at the first character that is no digit, so `*end` catches `60s`. A
        // number too large for it comes back as the largest value and fails the range test. A
        // minus sign is tested apart, because strtoull would accept it and wrap the value round.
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
        // `restart/60000/none/0` gives four parts, which are two pairs. Empty parts are kept,
        // unlike in Dependencies, because an empty action means none: `restart/60000//0` is two
        // pairs as well. An empty list skips the loop, as it would otherwise give one empty part.
        while (!list.empty()) {
            const size_t slash = list.find('/', start);
            parts.push_back(list.substr(start, slash == std::string::npos ? slash : slash - start));
            if (slash == std::string::npos) {
                break;
            }
            start = slash + 1;
        }
        // This also catches a slash at the end: `restart/60000/` has three parts. Past this point
        // parts[i + 1] exists for each i in the loop below.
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
            // The same tests as for reset=, except that the largest DWORD is a valid delay. The
            // range test has to come before the cast, which would cut off the upper bits.
            if (parts[i + 1].empty() || *delayEnd != '\0' || parts[i + 1][0] == '-' ||
                delay > 0xFFFFFFFFull) {
                return Usage(("bad delay '" + parts[i + 1] + "' in actions=").c_str());
            }
            actions.push_back(SC_ACTION{found->second, static_cast<DWORD>(delay)});
        }
        // Set after the loop, since push_back may move the array that lpsaActions is to point to.
        info.cActions = static_cast<DWORD>(actions.size());
        info.lpsaActions = actions.data();
        if (actions.empty()) {
            // Static because `info` carries its address out of this block to the
            // ChangeServiceConfig2A call below.
            static SC_ACTION none{};
            info.lpsaActions = &none;  // an empty list, not "no change"
        }
    }
    if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &info)) {
        // Saved first: Fail prints, and those calls may change the last error before it is
        // compared below.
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

// Prints one of three settings, chosen by `level`. The buffer holds a different structure for
// each, so the cast in each branch must match its level. A level that is neither the description
// nor the flag is read as failure actions, so a further level needs its own branch.
int ShowConfig2(SC_HANDLE service, const std::string& name, DWORD level) {
    std::vector<BYTE> buffer;
    if (!kvsc::QueryConfig2(service, level, buffer)) {
        return Fail("QueryServiceConfig2 " + name);
    }
    std::printf("[SC] QueryServiceConfig2 SUCCESS\n\nSERVICE_NAME: %s\n",
                kvsc::Printable(name).c_str());
    if (level == SERVICE_CONFIG_DESCRIPTION) {
        const auto* info = reinterpret_cast<const SERVICE_DESCRIPTIONA*>(buffer.data());
        // The description pointer may be null when the service has none, and a null pointer cannot
        // be made into a string.
        std::printf(
            "DESCRIPTION:  %s\n",
            kvsc::Printable(info->lpDescription != nullptr ? info->lpDescription : "").c_str());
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
        // The heading is printed with the first action; after that the blank label is padded to
        // the same 30 columns. Without actions the loop prints nothing, and the heading follows
        // alone below.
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

// `info` must point to the structure that belongs to `level`. It is a void pointer, so the
// compiler cannot check that the two fit.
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

// Names are in lower case because main folds the command before FindVerb compares it exactly.
// `log` is not here, as main handles it earlier with its own parser. The counts include the
// service name and are applied after TakeSwitches has removed any switches. A new verb needs a row
// here and a branch in main.
constexpr Verb kVerbs[] = {
    {"query", 0, -1},       {"queryex", 0, -1},     {"qc", 1, 1},
    {"create", 1, -1},      {"config", 1, -1},      {"start", 1, -1},
    {"stop", 1, 1},         {"restart", 1, 1},      {"pause", 1, 1},
    {"continue", 1, 1},     {"interrogate", 1, 1},  {"control", 2, 2},
    {"delete", 1, 1},       {"enumdepend", 1, 1},   {"getdisplayname", 1, 1},
    {"getkeyname", 1, 1},   {"failure", 1, -1},     {"qfailure", 1, 1},
    {"failureflag", 2, 2},  {"qfailureflag", 1, 1}, {"description", 2, 2},
    {"qdescription", 1, 1}, {"shutdown", 0, 0},
};

// Null means an unknown command. Otherwise the pointer leads into the constant table and stays
// good for the whole run.
const Verb* FindVerb(const std::string& name) {
    for (const Verb& verb : kVerbs) {
        if (name == verb.name) {
            return &verb;
        }
    }
    return nullptr;
}

// The switches that may stand anywhere after the verb; taken out of the arguments.
struct Switches {
    bool noWait = false;
    bool statusCode = false;
    int timeoutSeconds = 30;
    // Tells a --timeout on the command line from the default, so that main can refuse even
    // `--timeout 30` for a verb that does not wait.
    bool timeoutGiven = false;
};

// Sorts the arguments: known switches go into `switches`, and the rest keep their order and
// replace `args`. After an error `args` is as it was, though `switches` may be partly set. `stop
// Web --timeout 60` leaves just Web.
bool TakeSwitches(std::vector<char*>& args, Switches& switches, std::string& error) {
    std::vector<char*> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string arg = args[i];
        if (arg == "--no-wait") {
            switches.noWait = true;
        } else if (arg == "--status-code") {
            switches.statusCode = true;
        } else if (arg == "--timeout" || arg.rfind("--timeout=", 0) == 0) {
            // Both `--timeout 60` and `--timeout=60` are taken; the first form also uses up the
            // next argument.
            std::string value;
            if (arg == "--timeout") {
                if (i + 1 >= args.size()) {
                    error = "--timeout needs a number of seconds";
                    return false;
                }
                value = args[++i];
            } else {
                value = arg.substr(std::strlen("--timeout="));
            }
            char* end = nullptr;
            const long seconds = std::strtol(value.c_str(), &end, 10);
            // The upper limit is one day. A number too large for strtol comes back as the largest
            // long and is refused here as well, so the cast to int below loses nothing.
            if (value.empty() || *end != '\0' || seconds < 1 || seconds > 86400) {
                error = "bad value '" + value + "' for --timeout (1 to 86400 seconds)";
                return false;
            }
            switches.timeoutSeconds = static_cast<int>(seconds);
            switches.timeoutGiven = true;
        } else if (arg.size() > 2 && arg.rfind("--", 0) == 0) {
            // A lone `--` is too short for this branch, and an argument with a single dash does
            // not match it, so both stay among the ordinary arguments.
            error = "unknown option '" + arg + "'";
            return false;
        } else {
            rest.push_back(args[i]);
        }
    }
    args.swap(rest);
    return true;
}

// Waits until a service has stopped, with a progress line on standard error; false when
// the time is up (the last status in `status`).
bool WaitStopped(SC_HANDLE service, const std::string& name, int timeoutSeconds,
                 SERVICE_STATUS& status) {
    // steady_clock keeps the limit right when the system time is changed. Progress goes to
    // standard error, so that standard output holds the status block alone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    std::fprintf(stderr, "kvetto-sc: waiting for %s to stop (%d s at most)", name.c_str(),
                 timeoutSeconds);
    std::fflush(stderr);
    auto dot = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        // The state is asked before the time is checked, so a service that has stopped already
        // succeeds at once, and there is one more look at the state before the wait is given up.
        if (!QueryServiceStatus(service, &status)) {
            std::fprintf(stderr, "\n");
            return false;
        }
        if (status.dwCurrentState == SERVICE_STOPPED) {
            std::fprintf(stderr, " stopped\n");
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            std::fprintf(stderr, "\n");
            return false;
        }
        // The state is asked every 20 ms but a dot comes only each half second: a quick stop is
        // noticed quickly and a long one does not flood the line.
        if (now >= dot) {
            std::fputc('.', stderr);
            std::fflush(stderr);
            dot = now + std::chrono::milliseconds(500);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Stops a service and, unless told not to, waits until it has.
int Stop(SC_HANDLE service, const std::string& name, const Switches& switches, bool quiet) {
    SERVICE_STATUS s{};
    // This only asks the service to stop. `s` gets the status of that moment, and WaitStopped
    // overwrites it with later ones. With --no-wait this first status is the one printed, and it
    // may still show a stop in progress.
    if (!ControlService(service, SERVICE_CONTROL_STOP, &s)) {
        return Fail("ControlService " + name);
    }
    if (!switches.noWait && !WaitStopped(service, name, switches.timeoutSeconds, s)) {
        if (s.dwCurrentState != SERVICE_STOPPED && s.dwCurrentState != 0) {
            std::fprintf(stderr, "kvetto-sc: %s has not stopped within %d s (state %s)\n",
                         name.c_str(), switches.timeoutSeconds, StateName(s.dwCurrentState));
            // ERROR_SERVICE_REQUEST_TIMEOUT is 1053, so the exit status is 29. The request to stop
            // is not taken back, and the service may still stop later.
            return static_cast<int>(ERROR_SERVICE_REQUEST_TIMEOUT % 256);
        }
        return Fail("QueryServiceStatus " + name);
    }
    // Restart asks for quiet because it prints the status itself after the new start.
    if (!quiet) {
        PrintStatus(name, s, nullptr);
    }
    return 0;
}

// A service that is already stopped is only started. Otherwise a stop that fails or runs out of
// time ends the command, because a service that still runs cannot be started. main has refused
// --no-wait for restart, so a 0 from Stop means that the service has stopped.
int Restart(SC_HANDLE service, const std::string& name, const Switches& switches) {
    SERVICE_STATUS s{};
    if (!QueryServiceStatus(service, &s)) {
        return Fail("QueryServiceStatus " + name);
    }
    if (s.dwCurrentState != SERVICE_STOPPED) {
        const int stopped = Stop(service, name, switches, true);
        if (stopped != 0) {
            return stopped;
        }
    }
    // No arguments are passed, so a service that was started with some does not get them again.
    if (!StartServiceA(service, 0, nullptr)) {
        return Fail("StartService " + name);
    }
    QueryServiceStatus(service, &s);
    PrintStatus(name, s, nullptr);
    return 0;
}

// EnumDependentServices has no resume point, so the buffer grows and the call is repeated until
// the whole list fits. The first round has room for one bare entry and mostly serves to learn the
// size. Entries are printed in the order they come.
int EnumDepend(SC_HANDLE service, const std::string& name) {
    DWORD needed = 0;
    DWORD count = 0;
    std::vector<BYTE> buffer(sizeof(ENUM_SERVICE_STATUSA));
    while (!EnumDependentServicesA(service, SERVICE_STATE_ALL,
                                   reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer.data()),
                                   static_cast<DWORD>(buffer.size()), &needed, &count)) {
        if (GetLastError() != ERROR_MORE_DATA) {
            return Fail("EnumDependentServices " + name);
        }
        // `needed` counts what did not fit, so it is added to the old size and does not replace
        // it.
        buffer.resize(buffer.size() + needed);
    }
    std::printf("[SC] EnumDependentServices: entriesread = %u\n\n", count);
    const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUSA*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
        std::printf("DISPLAY_NAME: %s\n", kvsc::Printable(entries[i].lpDisplayName).c_str());
        PrintStatus(entries[i].lpServiceName, entries[i].ServiceStatus, nullptr);
    }
    return 0;
}

int GetDisplayName(SC_HANDLE manager, const std::string& name) {
    DWORD size = 0;
    // Asks for the length alone, with no buffer. The result is not looked at, because the second
    // call fails in the same way for an unknown name and is the one reported.
    GetServiceDisplayNameA(manager, name.c_str(), nullptr, &size);
    // One more than the length, which does not count the zero at the end. The size is then set
    // again, since the second call reads it as the room in the buffer.
    std::vector<char> buffer(size + 1);
    size = static_cast<DWORD>(buffer.size());
    if (!GetServiceDisplayNameA(manager, name.c_str(), buffer.data(), &size)) {
        return Fail("GetServiceDisplayName " + name);
    }
    std::printf("[SC] GetServiceDisplayName SUCCESS  Name = %s\n", buffer.data());
    return 0;
}

// The service whose display name this is, found among every service (the names compare
// without regard to case, as the manager compares them).
int GetKeyName(SC_HANDLE manager, const std::string& display) {
    auto fold = [](std::string text) {
        for (char& c : text) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return text;
    };
    const std::string wanted = fold(display);
    std::vector<BYTE> buffer(64 * 1024);
    DWORD needed = 0;
    DWORD count = 0;
    DWORD resume = 0;
    for (;;) {
        // Walks the list page by page as ListServices does, but stops at the first match and so
        // keeps no rows. If two services share a display name, the one listed first is given.
        const BOOL done = EnumServicesStatusExA(
            manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buffer.data(),
            static_cast<DWORD>(buffer.size()), &needed, &count, &resume, nullptr);
        if (!done && GetLastError() != ERROR_MORE_DATA) {
            return Fail("EnumServicesStatusEx");
        }
        const auto* entries = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSA*>(buffer.data());
        for (DWORD i = 0; i < count; ++i) {
            if (fold(entries[i].lpDisplayName) == wanted) {
                std::printf("[SC] GetServiceKeyName SUCCESS  Name = %s\n",
                            entries[i].lpServiceName);
                return 0;
            }
        }
        if (done) {
            // The listing itself succeeded, so the last error has to be set by hand for Fail to
            // report: ERROR_SERVICE_DOES_NOT_EXIST is 1060, which makes the exit status 36.
            SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
            return Fail("GetServiceKeyName " + display);
        }
        if (count == 0) {
            buffer.resize(buffer.size() + needed);
        }
    }
}

// What `log` shows: its filters and how many entries.
struct LogFilter {
    // The read applies this part itself. The time, service and type below are applied afterwards
    // by Matches, which is why ShowLog treats them apart when it picks the size of a page.
    kvwin32::EventLogQuery query;  // the source, if one was asked for
    size_t last = 20;
    bool follow = false;
    int64_t since = 0;  // seconds since 1970; 0: from the beginning
    std::string service;
    WORD type = 0xFFFF;  // 0xFFFF: every type
};

// Takes plain decimal digits from 1 to 1000000. The first character must be a digit, which shuts
// out the blank or the sign that strtoll would accept, and the number must reach the end of the
// text: `20x` is refused. `out` is left alone on failure.
bool ParseCount(const std::string& text, size_t& out) {
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || !std::isdigit(static_cast<unsigned char>(text[0])) ||
        n < 1 || n > 1000000) {
        return false;
    }
    out = static_cast<size_t>(n);
    return true;
}

// A time in local time: "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]", "HH:MM[:SS]" (today),
// "today", "yesterday", or a span back from now such as "-30s", "-10m", "-2h", "-1d".
bool ParseSince(const std::string& text, int64_t& out) {
    const std::time_t now = std::time(nullptr);
    // A span back from now: `-10m` reads 10, finds that m is worth 60 and gives now minus 600
    // seconds. Three characters, for the sign, a digit and the unit, make the shortest form.
    if (text.size() >= 3 && text[0] == '-') {
        char* end = nullptr;
        const long long n = std::strtoll(text.c_str() + 1, &end, 10);
        static const std::map<std::string, long long> units = {
            {"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}};
        const auto unit = units.find(end);
        // The unit is all the text behind the number, so `-10min` is refused. An `end` that has
        // not moved means there was no number. The limit of 100000 keeps the product far inside 64
        // bits: as days it is 8640000000 seconds.
        if (end == text.c_str() + 1 || n < 0 || n > 100000 || unit == units.end()) {
            return false;
        }
        out = static_cast<int64_t>(now) - n * unit->second;
        return true;
    }
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // `tm` holds today's local date, so a form with a clock time alone changes just the time. The
    // seconds are cleared here because today and yesterday set only the hour and the minute to 0.
    tm.tm_sec = 0;
    // -1 lets mktime work out whether summer time holds at the wanted moment, which may differ
    // from now.
    tm.tm_isdst = -1;
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // Catches text behind a valid form: if %c reads something, sscanf returns one more than the
    // branch expects. `2024-05-06 07:08` fails the first try with 5 fields instead of 6 and passes
    // the second. A failed try may leave numbers behind, so the next one resets the fields that it
    // does not read itself.
    char extra = 0;
    if (text == "today" || text == "yesterday") {
        tm.tm_hour = tm.tm_min = 0;
        // On the first of a month this gives day 0, which mktime turns into the last day of the
        // month before.
        tm.tm_mday -= text == "yesterday" ? 1 : 0;
    } else if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &year, &month, &day, &hour,
                           &minute, &second, &extra) == 6 ||
               (second = 0, std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d%c", &year, &month, &day,
                                        &hour, &minute, &extra) == 5) ||
               (hour = minute = 0,
                std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &extra) == 3)) {
        // Checked here because mktime would not refuse month 13 or hour 25 but carry it over into
        // the next year or day. Second 60 is let through, as a leap second has that number.
        if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
            second > 60 || hour < 0 || minute < 0 || second < 0 || year < 1970) {
            return false;
        }
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
    } else if (std::sscanf(text.c_str(), "%2d:%2d:%2d%c", &hour, &minute, &second, &extra) == 3 ||
               (second = 0, std::sscanf(text.c_str(), "%2d:%2d%c", &hour, &minute, &extra) == 2)) {
        if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) {
            return false;
        }
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
    } else {
        return false;
    }
    // Reads `tm` as local time and also brings fields outside their range into order, which
    // yesterday relies on. -1 is its sign of failure.
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) {
        return false;
    }
    out = static_cast<int64_t>(t);
    return true;
}

// log's options; false with `error` set for a bad one.
bool ParseLogOptions(int argc, char** argv, LogFilter& filter, std::string& error) {
    // Takes the next argument as the option's value and moves the loop past it, which is why `i`
    // is a reference into the loop below.
    auto value = [&](int& i, const std::string& option, std::string& out) {
        if (i + 1 >= argc) {
            error = option + " needs a value";
            return false;
        }
        out = argv[++i];
        return true;
    };
    bool countGiven = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string v;
        if (arg == "-f" || arg == "--follow") {
            filter.follow = true;
        } else if (arg == "-n" || arg == "--lines") {
            if (!value(i, arg, v)) {
                return false;
            }
            if (!ParseCount(v, filter.last)) {
                error = "bad value '" + v + "' for " + arg + " (a number from 1 to 1000000)";
                return false;
            }
            // From here on a bare number is an unexpected argument: `log -n 10 50` is refused,
            // while `log 50 -n 10` is taken and shows 10.
            countGiven = true;
        } else if (arg == "--since") {
            if (!value(i, arg, v)) {
                return false;
            }
            if (!ParseSince(v, filter.since)) {
                error = "bad value '" + v +
                        "' for --since (YYYY-MM-DD [HH:MM[:SS]], HH:MM[:SS], today, "
                        "yesterday, or -30s/-10m/-2h/-1d)";
                return false;
            }
        } else if (arg == "--service") {
            if (!value(i, arg, v)) {
                return false;
            }
            // Matches reads an empty name as no filter, so an empty one is refused here; otherwise
            // the log would be shown unfiltered without a word.
            if (v.empty()) {
                error = "--service needs a service name";
                return false;
            }
            filter.service = v;
        } else if (arg == "--source") {
            if (!value(i, arg, v)) {
                return false;
            }
            filter.query.source = v;
        } else if (arg == "--type") {
            if (!value(i, arg, v)) {
                return false;
            }
            std::string lower = v;
            for (char& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            static const std::map<std::string, WORD> types = {
                {"error", EVENTLOG_ERROR_TYPE},
                {"warning", EVENTLOG_WARNING_TYPE},
                {"info", EVENTLOG_INFORMATION_TYPE},
                {"information", EVENTLOG_INFORMATION_TYPE}};
            const auto found = types.find(lower);
            if (found == types.end()) {
                error = "bad value '" + v + "' for --type (error, warning or info)";
                return false;
            }
            filter.type = found->second;
        } else if (!countGiven && !arg.empty() &&
                   std::isdigit(static_cast<unsigned char>(arg[0]))) {
            // The count alone, as before: log 50.
            if (!ParseCount(arg, filter.last)) {
                error = "bad count '" + arg + "' (a number from 1 to 1000000)";
                return false;
            }
            countGiven = true;
        } else {
            error = "unexpected argument '" + arg +
                    "' for log (--source, --service, --type, "
                    "--since, -n, -f)";
            return false;
        }
    }
    return true;
}

// An entry passes when it meets each filter that was set. The unset values let entries through:
// 0xFFFF for the type, 0 for the time and an empty service name. The source is not tested here, as
// it is part of the query.
bool Matches(const LogFilter& filter, const kvwin32::EventLogRecord& r) {
    if (filter.type != 0xFFFF && r.eventType != filter.type) {
        return false;
    }
    if (r.timeWritten < filter.since) {
        return false;
    }
    // The service's own entries, and the manager's entries about it.
    if (!filter.service.empty()) {
        return kvsc::EventIsAbout(r, filter.service);
    }
    return true;
}

void PrintRecord(const kvwin32::EventLogRecord& r) {
    // The format gives 19 characters for a year of four digits, and the zero at the end needs one
    // more.
    char when[32];
    const std::time_t t = static_cast<std::time_t>(r.timeWritten);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    std::printf("%lld %s %-11s %s [%u] %s\n", static_cast<long long>(r.recordNumber), when,
                kvwin32::EventTypeName(r.eventType).c_str(), kvsc::EventSourceLabel(r).c_str(),
                r.eventId, kvsc::EventMessage(r).c_str());
}

// The log of `machine` (empty: this machine's); another machine's is read over one ssh
// connection, kept while -f follows it.
int ShowLog(int argc, char** argv, const std::string& machine) {
    LogFilter filter;
    std::string error;
    if (!ParseLogOptions(argc, argv, filter, error)) {
        return Usage(error.c_str());
    }
    filter.query.machine = machine;
    // Pages from the newest entry back, until `last` entries match (or the entries are older
    // than --since): a look at the newest few reads no more than those.
    const bool filtered = filter.type != 0xFFFF || filter.since != 0 || !filter.service.empty();
    std::vector<kvwin32::EventLogRecord> shown;  // newest first
    int64_t newest = 0;
    kvwin32::EventLogQuery page = filter.query;
    // Without those filters each entry read is also shown, so a page need be no larger than the
    // count. With them many entries may drop out, so a page has at least 500: `log -n 5 --type
    // error` reads 500 at a time and not 5.
    page.last = filtered ? std::max<size_t>(filter.last, 500) : filter.last;
    for (;;) {
        std::vector<kvwin32::EventLogRecord> records;  // oldest first
        if (const DWORD code = kvwin32::ReadEventLog(page, records, error); code != ERROR_SUCCESS) {
            std::fprintf(stderr, "kvetto-sc: cannot read the event log: %s\n", error.c_str());
            return StatusOf(code);
        }
        if (!records.empty()) {
            // The highest number read, whether the entry matched or not, so that -f goes on behind
            // all of them and not behind the last one shown.
            newest = std::max(newest, records.back().recordNumber);
        }
        // A page comes oldest first, so it is gone through backwards. Each further page is older
        // than the one before, which keeps `shown` in order from newest to oldest across pages.
        for (auto r = records.rbegin(); r != records.rend() && shown.size() < filter.last; ++r) {
            if (Matches(filter, *r)) {
                shown.push_back(std::move(*r));
            }
        }
        // Three things end the search: enough entries, a page shorter than asked for, which is
        // taken as the start of the log, or an oldest entry from before --since. The order
        // matters: page.last is at least 1, so an empty page meets the second test and front() is
        // not reached.
        if (shown.size() >= filter.last || records.size() < page.last ||
            records.front().timeWritten < filter.since) {
            break;
        }
        // The next page ends just before the oldest entry of this one, so that pages do not
        // overlap: if this page began at record 501, the next one asks for those below 501.
        page.beforeRecord = records.front().recordNumber;
    }
    // Turned round for printing, so the newest entry comes last and -f can simply add to the end.
    for (auto r = shown.rbegin(); r != shown.rend(); ++r) {
        PrintRecord(*r);
    }
    if (!filter.follow) {
        return 0;
    }
    // New entries as they are written, until interrupted.
    int64_t seen = newest;
    std::vector<kvwin32::EventLogRecord> records;
    std::fflush(stdout);
    for (;;) {
        // Looks for new entries four times a second. The loop has no end of its own; apart from an
        // interruption, only a failed read leaves it.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        kvwin32::EventLogQuery next = filter.query;
        next.afterRecord = seen;
        if (const DWORD code = kvwin32::ReadEventLog(next, records, error); code != ERROR_SUCCESS) {
            std::fprintf(stderr, "kvetto-sc: cannot read the event log: %s\n", error.c_str());
            return StatusOf(code);
        }
        for (const auto& r : records) {
            // Moves on for entries that do not match as well; otherwise they would be fetched
            // again on each round.
            seen = std::max(seen, r.recordNumber);
            if (Matches(filter, r)) {
                PrintRecord(r);
            }
        }
        // Output to a pipe or a file is buffered, so without a flush on each round a reader at the
        // other end would see entries late. The flush before the loop does the same for the first
        // ones.
        std::fflush(stdout);
    }
}

}  // namespace

// Which manager this run talks to, and with which rights.
void DescribeManager(const char* chosenBy) {
    const std::string root = kvwin32::PlatformRoot();
    // Null means that neither KVETTO_ROOT nor --user chose a root, so this is the system manager.
    if (chosenBy == nullptr) {
        std::printf("the system manager of %s", root.c_str());
    } else {
        std::printf("the manager of %s (chosen by %s)", root.c_str(), chosenBy);
    }
    struct stat st {};
    // Without the directory there is nothing to say about rights, so the sentence ends here.
    if (::stat(root.c_str(), &st) != 0) {
        std::printf(", which does not exist\n");
        return;
    }
    std::printf(kvwin32::StoresBrokered() ? ", with query rights only\n" : ", with every right\n");
}

// --user and --root before the command; gives the index of the command.
int GlobalOptions(int argc, char** argv, bool& describe, const char*& chosenBy) {
    // A KVETTO_ROOT that is set but empty counts as not set. --user further down replaces this
    // choice, and with it the name that --root prints.
    chosenBy = std::getenv("KVETTO_ROOT") != nullptr && *std::getenv("KVETTO_ROOT") != '\0'
                   ? "KVETTO_ROOT"
                   : nullptr;
    int i = 1;
    for (; i < argc; ++i) {
        // The two options may come in either order. The first argument that is neither of them
        // ends the loop, so a machine name, the command or --help is left for main. For `--user
        // --root query` the result is 3.
        if (std::strcmp(argv[i], "--root") == 0) {
            describe = true;
        } else if (std::strcmp(argv[i], "--user") == 0) {
            std::string message;
            if (kvwin32::EnsureUserStateRoot(message) != ERROR_SUCCESS) {
                std::fprintf(stderr, "kvetto-sc: %s\n", message.c_str());
                return -1;
            }
            ::setenv("KVETTO_ROOT", kvwin32::UserStateRoot().c_str(), 1);
            // KVETTO_ROOT has just been set for the rest of this process, so this has to happen
            // before main asks for the root or opens a manager.
            chosenBy = "--user";
        } else {
            break;
        }
    }
    return i;
}

// Works in a fixed order: the options before the command, the machine names, the checks of the
// command line, then the manager is opened and the branch of the verb runs. Wrong counts, switches
// and filters thus end with status 2 before a connection is made. The options of create, config
// and failure are the exception: their own functions read them after the manager, and for failure
// also the service, has been opened.
int main(int argc, char** argv) {
    bool describe = false;
    const char* chosenBy = nullptr;
    const int first = GlobalOptions(argc, argv, describe, chosenBy);
    if (first < 0) {
        return 1;
    }
    if (describe) {
        DescribeManager(chosenBy);
        // --root alone is a complete command. With something behind it, the description is printed
        // first and the command then runs as usual.
        if (first == argc) {
            return 0;
        }
    }
    // The command as if it came first.
    argv[first - 1] = argv[0];
    // The program name now stands just before the command, and argv moves up to it: for `kvetto-sc
    // --user stop Web`, `first` is 2, so argv moves by 1 and argc falls from 4 to 3. The code
    // below can then rely on the command, or a machine name, being argv[1].
    argv += first - 1;
    argc -= first - 1;
    // Machine names come first, as sc takes them.
    std::vector<std::string> machines;
    // The literal stands for two backslashes. Each round copies one name and moves the program
    // name up by one place in the same way, so after the last machine the command is argv[1]
    // again.
    while (argc >= 2 && std::strncmp(argv[1], "\\\\", 2) == 0) {
        machines.emplace_back(argv[1]);
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    // Prepares the root only for a command that may use it. The tests stop at the first that
    // fails, so EnsurePlatformRoot is not called when the stores are brokered, when there is no
    // command, or for --help and -h.
    if (std::string message; !kvwin32::StoresBrokered() && argc >= 2 && argv[1][0] != '-' &&
                             kvwin32::EnsurePlatformRoot(message) != ERROR_SUCCESS) {
        std::fprintf(stderr, "kvetto-sc: %s\n", message.c_str());
        return 1;
    }
    // Without a command the usage goes to standard error with status 2. When it was asked for, it
    // goes to standard output with status 0, followed by which manager this run would talk to.
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        if (argc >= 2) {
            std::printf("\nThis run talks to ");
            DescribeManager(chosenBy);
        }
        return argc < 2 ? 2 : 0;
    }
    std::string command = argv[1];
    // Folded once here: kVerbs and the comparisons below are in lower case. argv[1] keeps what was
    // typed for the message about an unknown command.
    for (char& c : command) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Handled before FindVerb and before a manager is opened, since log is not in kVerbs, and
    // ShowLog parses its own options and reads the event log without a manager handle.
    if (command == "log") {
        if (machines.size() > 1) {
            return Usage("log reads the event log of one machine at a time");
        }
        return ShowLog(argc, argv, machines.empty() ? std::string() : machines.front());
    }
    const Verb* verb = FindVerb(command);
    if (verb == nullptr) {
        return Usage(("unknown command '" + std::string(argv[1]) + "'").c_str());
    }
    // Everything about the command line is checked before anything connects.
    std::vector<char*> args(argv + 2, argv + argc);
    Switches switches;
    std::string error;
    // Start arguments and option values are the service's and the manager's: only the
    // verbs that take switches look for them.
    const bool takesSwitches =
        command == "stop" || command == "restart" || command == "query" || command == "queryex";
    // The switches must be gone before the arguments are counted: `stop Web --timeout 60` would
    // otherwise have three where one is allowed. For start, on the other hand, `--timeout` is
    // passed on to the service.
    if (takesSwitches && !TakeSwitches(args, switches, error)) {
        return Usage(error.c_str());
    }
    // Only query and queryex can fail this test, because the verbs besides stop and restart do not
    // look for switches.
    if ((switches.noWait || switches.timeoutGiven) && command != "stop" && command != "restart") {
        return Usage(("--no-wait and --timeout are for stop and restart, not " + command).c_str());
    }
    if (switches.noWait && command == "restart") {
        return Usage("restart always waits for the stop");
    }
    const int given = static_cast<int>(args.size());
    if (given < verb->minArguments) {
        return Usage(("'" + command + "' needs " +
                      (verb->minArguments == 1 ? std::string("a service name")
                                               : std::to_string(verb->minArguments) + " arguments"))
                         .c_str());
    }
    // `args` starts behind the verb, so maxArguments is also the index of the first argument too
    // many: for `stop A B` that is args[1], B.
    if (verb->maxArguments >= 0 && given > verb->maxArguments) {
        return Usage(
            ("too many arguments for '" + command + "': '" + args[verb->maxArguments] + "'")
                .c_str());
    }
    if (command == "failureflag" && std::strcmp(args[1], "0") != 0 &&
        std::strcmp(args[1], "1") != 0) {
        return Usage("failureflag takes 0 or 1");
    }
    DWORD customControl = 0;
    if (command == "control") {
        char* end = nullptr;
        const long value = std::strtol(args[1], &end, 10);
        // An empty text converts to 0 and fails the range test, so it needs no test of its own.
        // 128 to 255 is the range Windows leaves for controls that a service defines itself.
        if (*end != '\0' || value < 128 || value > 255) {
            return Usage("control needs a code from 128 to 255");
        }
        customControl = static_cast<DWORD>(value);
    }
    // query: one service by name, or a list with filters.
    const bool list = (command == "query" || command == "queryex") &&
                      (args.empty() || std::string(args[0]).back() == '=');
    // The values for a list without filters: own and shared processes, in whatever state. Lookup
    // replaces them only for a filter that was given.
    DWORD listType = SERVICE_WIN32;
    DWORD listState = SERVICE_STATE_ALL;
    if (command == "query" || command == "queryex") {
        if (!list && given > 1) {
            return Usage(("too many arguments for '" + command + "': '" + args[1] + "'").c_str());
        }
        if (list && switches.statusCode) {
            return Usage("--status-code is for the query of one service");
        }
        std::map<std::string, std::string> filters;
        if (list) {
            // ParseOptions works on an argv, so the arguments left by TakeSwitches get the program
            // and the verb back in front, and parsing starts at index 2.
            std::vector<char*> withVerb{argv[0], argv[1]};
            withVerb.insert(withVerb.end(), args.begin(), args.end());
            if (!ParseOptions(static_cast<int>(withVerb.size()), withVerb.data(), 2, filters,
                              error)) {
                return Usage(error.c_str());
            }
            for (const auto& [key, value] : filters) {
                if (key != "type=" && key != "state=") {
                    return Usage(("unknown filter " + key + " (type= or state=)").c_str());
                }
            }
        }
        // When one service was named, `filters` is empty, so both lookups succeed and change
        // nothing.
        if (!Lookup(filters, "type=",
                    {{"own", SERVICE_WIN32_OWN_PROCESS},
                     {"share", SERVICE_WIN32_SHARE_PROCESS},
                     {"service", SERVICE_WIN32},
                     {"all", SERVICE_WIN32}},
                    listType, error) ||
            !Lookup(filters, "state=",
                    {{"active", SERVICE_ACTIVE},
                     {"inactive", SERVICE_INACTIVE},
                     {"all", SERVICE_STATE_ALL}},
                    listState, error)) {
            return Usage(error.c_str());
        }
    } else if (switches.statusCode) {
        return Usage(("--status-code is for query, not " + command).c_str());
    }
    if (machines.size() > 1 && !list) {
        return Usage("several machines take only query and queryex of every service");
    }
    // Returns before the single OpenSCManager below, since QueryMachines opens a manager for each
    // machine itself.
    if (machines.size() > 1) {
        return QueryMachines(machines, command == "queryex", listType, listState);
    }
    // The verbs that change a service get their arguments where they always were.
    std::vector<char*> rebuilt{argv[0], argv[1]};
    rebuilt.insert(rebuilt.end(), args.begin(), args.end());
    argc = static_cast<int>(rebuilt.size());
    // Ends the array as in a real argv, added after argc was taken so that it does not count.
    // data() is taken last, because push_back may move the array. argv points into `rebuilt` from
    // here on, so it must live until main returns.
    rebuilt.push_back(nullptr);
    argv = rebuilt.data();

    // Empty for shutdown and for a list without filters. For getkeyname this is a display name and
    // not the name of a service.
    const std::string name = argc >= 3 ? argv[2] : "";
    // These verbs ask only for the rights to connect and to list, so a caller who may do no more
    // than query can use them. The others ask for full access, and a caller without it fails
    // already at OpenSCManager. A new verb that only reads belongs in this list.
    const bool readOnly = command == "query" || command == "queryex" || command == "qc" ||
                          command == "qfailure" || command == "qfailureflag" ||
                          command == "qdescription" || command == "enumdepend" ||
                          command == "getdisplayname" || command == "getkeyname";
    Handle manager(OpenSCManagerA(
        machines.empty() ? nullptr : machines.front().c_str(), nullptr,
        readOnly ? SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE : SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        return Fail("OpenSCManager");
    }
    if (list) {
        return QueryAll(manager.Get(), command == "queryex", listType, listState);
    }
    if (command == "shutdown") {
        std::fprintf(stderr, "kvetto-sc: stopping every service and then the manager...\n");
        if (!kvwin32::ShutdownServiceManager(manager.Get())) {
            return Fail("Shutdown");
        }
        std::printf("[SC] Shutdown SUCCESS\n");
        return 0;
    }
    if (command == "getdisplayname") {
        return GetDisplayName(manager.Get(), name);
    }
    // Like getdisplayname, this works on the manager's handle, and a display name could not be
    // opened as a service below.
    if (command == "getkeyname") {
        return GetKeyName(manager.Get(), name);
    }
    if (command == "query" || command == "queryex") {
        Handle service(OpenServiceA(manager.Get(), name.c_str(), SERVICE_QUERY_STATUS));
        SERVICE_STATUS_PROCESS p{};
        DWORD n = 0;
        // The || stops at a failed open, so the last error that Fail reads comes from the call
        // that really failed.
        if (!service || !QueryServiceStatusEx(service.Get(), SC_STATUS_PROCESS_INFO,
                                              reinterpret_cast<BYTE*>(&p), sizeof p, &n)) {
            return Fail("QueryService " + name);
        }
        SERVICE_STATUS s{};
        // Copies the common front part of the two structures, as QueryAll does.
        std::memcpy(&s, &p, sizeof s);
        PrintStatus(name, s, command == "queryex" ? &p.dwProcessId : nullptr);
        kvwin32::ServiceUsage usage;
        // A stopped service has no processes to measure. The usage is an extra: if it cannot be
        // had, its lines are missing and the command still succeeds.
        if (command == "queryex" && p.dwCurrentState != SERVICE_STOPPED &&
            kvwin32::QueryServiceUsage(service.Get(), usage)) {
            std::printf("        PROCESSES          : %u\n", usage.processes);
            std::printf("        MEMORY             : %llu KiB\n",
                        static_cast<unsigned long long>(usage.memoryBytes / 1024));
            std::printf("        CPU_TIME           : %llu ms\n",
                        static_cast<unsigned long long>(usage.cpuMilliseconds));
        }
        if (switches.statusCode) {
            // Reached only when the query itself worked; ERROR_SERVICE_DOES_NOT_EXIST, for one,
            // has already returned 36 through Fail. A service that is still starting or is paused
            // gives 3 as well.
            return p.dwCurrentState == SERVICE_RUNNING ? 0 : 3;
        }
        return 0;
    }
    if (command == "qc") {
        return QueryConfig(manager.Get(), name);
    }
    if (command == "create" || command == "config") {
        return Configure(manager.Get(), command == "create", name, argc, argv);
    }
    if (command == "qfailure" || command == "qfailureflag" || command == "qdescription" ||
        command == "enumdepend") {
        // Opened with just the right that the verb needs: listing dependents has a right of its
        // own, and the other three read the configuration.
        Handle service(OpenServiceA(
            manager.Get(), name.c_str(),
            command == "enumdepend" ? SERVICE_ENUMERATE_DEPENDENTS : SERVICE_QUERY_CONFIG));
        if (!service) {
            return Fail("OpenService " + name);
        }
        if (command == "enumdepend") {
            return EnumDepend(service.Get(), name);
        }
        return ShowConfig2(service.Get(), name,
                           command == "qfailure"       ? SERVICE_CONFIG_FAILURE_ACTIONS
                           : command == "qfailureflag" ? SERVICE_CONFIG_FAILURE_ACTIONS_FLAG
                                                       : SERVICE_CONFIG_DESCRIPTION);
    }
    // The verbs that are left change or control the service, and each opens it with
    // SERVICE_ALL_ACCESS. A caller who lacks one of those rights fails here, even for interrogate.
    Handle service(OpenServiceA(manager.Get(), name.c_str(), SERVICE_ALL_ACCESS));
    if (!service) {
        return Fail("OpenService " + name);
    }
    if (command == "start") {
        // Everything behind the service name: `start Web a b` passes a and b. kVerbs demands a
        // name for start, so argc is at least 3; with the name alone both pointers are equal and
        // the list is empty.
        std::vector<LPCSTR> startArgs(argv + 3, argv + argc);
        if (!StartServiceA(service.Get(), static_cast<DWORD>(startArgs.size()), startArgs.data())) {
            return Fail("StartService " + name);
        }
        SERVICE_STATUS s{};
        QueryServiceStatus(service.Get(), &s);
        PrintStatus(name, s, nullptr);
        return 0;
    }
    if (command == "stop") {
        return Stop(service.Get(), name, switches, false);
    }
    if (command == "restart") {
        return Restart(service.Get(), name, switches);
    }
    if (command == "failure") {
        return SetFailureActions(service.Get(), name, argc, argv);
    }
    if (command == "failureflag") {
        SERVICE_FAILURE_ACTIONS_FLAG flag{};
        // The argument has been checked to be 0 or 1, so what is not 1 is 0 here.
        flag.fFailureActionsOnNonCrashFailures = std::strcmp(argv[3], "1") == 0 ? TRUE : FALSE;
        return SetConfig2(service.Get(), name, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
    }
    if (command == "description") {
        std::string text = argv[3];
        SERVICE_DESCRIPTIONA description{text.data()};
        return SetConfig2(service.Get(), name, SERVICE_CONFIG_DESCRIPTION, &description);
    }
    if (command == "delete") {
        // This marks the service for deletion, so success does not say that it has gone already.
        if (!DeleteService(service.Get())) {
            return Fail("DeleteService " + name);
        }
        std::printf("[SC] DeleteService SUCCESS\n");
        return 0;
    }
    // Only pause, continue and interrogate are looked up here: control brings its own code, and
    // the other verbs have returned by now. at() throws for a name it does not know, so a verb
    // added to kVerbs needs its branch before this point.
    const std::map<std::string, DWORD> controls = {{"pause", SERVICE_CONTROL_PAUSE},
                                                   {"continue", SERVICE_CONTROL_CONTINUE},
                                                   {"interrogate", SERVICE_CONTROL_INTERROGATE}};
    DWORD code = 0;
    if (command == "control") {
        code = customControl;
    } else {
        code = controls.at(command);
    }
    SERVICE_STATUS s{};
    if (!ControlService(service.Get(), code, &s)) {
        return Fail("ControlService " + name);
    }
    PrintStatus(name, s, nullptr);
    return 0;
}
