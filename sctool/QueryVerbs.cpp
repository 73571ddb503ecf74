// The verbs that read: query and queryex (one service, a list, several machines), qc,
// qfailure, qfailureflag, qdescription, enumdepend, GetDisplayName and GetKeyName.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sctool/JsonOutput.h"
#include "sctool/Output.h"
#include "sctool/ScCalls.h"
#include "sctool/ScText.h"
#include "sctool/VerbHandlers.h"
#include "win32/service_state.h"

namespace kvsc {

namespace {

// Owns copies of the strings, because the entries they come from point into a buffer that the next
// page overwrites.
struct ServiceRow {
    std::string name;
    std::string displayName;
    SERVICE_STATUS_PROCESS status;
};

// Every service that matches, a page at a time: the buffer holds what it holds and the
// resume point brings the rest. False with the last error set when the manager refuses.
bool ListServices(SC_HANDLE manager, DWORD type, DWORD state, std::vector<ServiceRow>& rows) {
    // Rows are appended, so the caller passes an empty vector if it wants only this listing.
    // `resume` must start at 0 and keep its value between the calls, as it marks where the next
    // page begins.
    std::vector<BYTE> buffer(64 * 1024);
    DWORD needed = 0;
    DWORD count = 0;
    DWORD resume = 0;
    for (;;) {
        const BOOL done = EnumServicesStatusExA(manager, SC_ENUM_PROCESS_INFO, type, state,
                                                buffer.data(), static_cast<DWORD>(buffer.size()),
                                                &needed, &count, &resume, nullptr);
        // ERROR_MORE_DATA is no failure here: the call has filled the buffer with the entries that
        // fitted, and they are taken below like those of the last page.
        if (!done && GetLastError() != ERROR_MORE_DATA) {
            return false;
        }
        const auto* entries = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSA*>(buffer.data());
        for (DWORD i = 0; i < count; ++i) {
            rows.push_back(ServiceRow{entries[i].lpServiceName, entries[i].lpDisplayName,
                                      entries[i].ServiceStatusProcess});
        }
        if (done) {
            return true;
        }
        // With at least one entry read, the resume point has moved on and the same buffer serves
        // again. With none, another call of the same size would bring nothing and the loop would
        // never end.
        if (count == 0) {
            // Not even one entry fitted: make room for the next one.
            buffer.resize(buffer.size() + needed);
        }
    }
}

// `filters`: the filters as given ("" for none), for the line that says nothing matched.
int QueryAll(SC_HANDLE manager, bool ex, DWORD type, DWORD state, bool json,
             const std::string& filters) {
    // Collects the whole list before printing, so a refusal halfway through leaves no partial list
    // on standard output.
    std::vector<ServiceRow> rows;
    if (!ListServices(manager, type, state, rows)) {
        return Fail("EnumServicesStatusEx");
    }
    if (rows.empty() && !json) {
        // An empty answer would look like a tool that did nothing.
        if (filters.empty()) {
            std::printf("No services are registered.\n");
        } else {
            std::printf("No services match %s.\n", filters.c_str());
        }
        return 0;
    }
    // Also reached with no rows, so that a program reading the output gets a JSON answer for an
    // empty list and not a sentence.
    if (json) {
        std::vector<StatusEntry> entries;
        for (const ServiceRow& row : rows) {
            entries.push_back(StatusEntry{row.name, row.displayName, true, row.status});
        }
        std::fputs(StatusesJson(entries, ex).c_str(), stdout);
        return 0;
    }
    for (const ServiceRow& row : rows) {
        SERVICE_STATUS s{};
        // SERVICE_STATUS_PROCESS begins with the seven DWORDs of SERVICE_STATUS in the same order,
        // and the process id and flags follow them. Copying the size of the smaller one therefore
        // gives PrintStatus the block it takes.
        std::memcpy(&s, &row.status, sizeof s);
        PrintStatus(row.name, s, ex ? &row.status.dwProcessId : nullptr, &row.displayName);
    }
    return 0;
}

// One service's state; queryex adds the process id and, while it runs, what it costs.
int QueryOne(SC_HANDLE service, const std::string& name, bool ex, bool statusCode, bool json) {
    SERVICE_STATUS_PROCESS p{};
    DWORD n = 0;
    // The structure has a fixed size and holds no strings, so one call is enough, without asking
    // for a size first.
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&p),
                              sizeof p, &n)) {
        return Fail("QueryService " + name);
    }
    SERVICE_STATUS s{};
    std::memcpy(&s, &p, sizeof s);
    if (json) {
        // The entry has no display name and says so with false, where QueryAll passes the name and
        // true: this query never asks for one.
        std::fputs(StatusesJson({StatusEntry{name, "", false, p}}, ex).c_str(), stdout);
    } else {
        PrintStatus(name, s, ex ? &p.dwProcessId : nullptr);
    }
    // The usage is an extra: when it cannot be read its lines are left out, and the query still
    // counts as a success.
    kvwin32::ServiceUsage usage;
    if (!json && ex && kvwin32::IsActive(p.dwCurrentState) &&
        kvwin32::QueryServiceUsage(service, usage)) {
        std::printf("        PROCESSES          : %u\n", usage.processes);
        // Whole KiB, rounded down: 1536 bytes show as 1.
        std::printf("        MEMORY             : %llu KiB\n",
                    static_cast<unsigned long long>(usage.memoryBytes / 1024));
        std::printf("        CPU_TIME           : %llu ms\n",
                    static_cast<unsigned long long>(usage.cpuMilliseconds));
    }
    // Only SERVICE_RUNNING gives 0. A service that is starting, stopping or paused gives 3 like a
    // stopped one, although IsActive may have let its usage be shown above. 3 is what init scripts
    // conventionally return for a service that is not running.
    if (statusCode) {
        return p.dwCurrentState == SERVICE_RUNNING ? 0 : 3;
    }
    return 0;
}

// query and queryex: one service by name, or every service that matches the filters.
int HandleQueries(const Invocation& invocation, Call& call, bool ex) {
    const std::vector<std::string>& args = invocation.args;
    // A first argument that ends in "=" starts a filter, as in "type= own" with its space; no
    // argument at all lists everything. Any other word is a service's name, and so is an empty
    // one.
    const bool list = args.empty() || (!args[0].empty() && args[0].back() == '=');
    // Without this, "state=active" typed without the space would be looked up as a service and
    // reported as missing.
    if (!list &&
        (Lower(args[0]).rfind("type=", 0) == 0 || Lower(args[0]).rfind("state=", 0) == 0)) {
        return Usage(NotAnOption(args[0]));  // "state=active": a filter, not a service
    }
    if (!list) {
        if (args.size() > 1) {
            return Usage("too many arguments for '" + invocation.command + "': '" + args[1] + "'");
        }
        // The values are captured by copy, so that the function does not depend on `invocation`
        // when it runs.
        call.run = [name = invocation.Name(), ex, statusCode = invocation.switches.statusCode,
                    json = invocation.switches.json](const Opened& opened) {
            return QueryOne(opened.service, name, ex, statusCode, json);
        };
        return 0;
    }
    // The status answers for one service's state, and a list has no single state to give.
    if (invocation.switches.statusCode) {
        return Usage("--status-code is for the query of one service");
    }
    std::map<std::string, std::string> filters;
    std::string error;
    if (!ParseOptions(args, 0, filters, error)) {
        return Usage(error);
    }
    // The lookups below ask for type= and state= only, so another key has to be caught here or it
    // would be ignored without a word.
    for (const auto& [key, value] : filters) {
        if (key != "type=" && key != "state=") {
            return Usage("unknown filter " + key + " (type= or state=)");
        }
    }
    // What is listed when a filter is not given: services of both Win32 types, in any state.
    DWORD type = SERVICE_WIN32;
    DWORD state = SERVICE_STATE_ALL;
    if (!Lookup(filters, "type=",
                {{"own", SERVICE_WIN32_OWN_PROCESS},
                 {"share", SERVICE_WIN32_SHARE_PROCESS},
                 {"service", SERVICE_WIN32},
                 {"all", SERVICE_WIN32}},
                type, error) ||
        !Lookup(filters, "state=",
                {{"active", SERVICE_ACTIVE},
                 {"inactive", SERVICE_INACTIVE},
                 {"all", SERVICE_STATE_ALL}},
                state, error)) {
        return Usage(error);
    }
    // The map hands out its keys in sorted order, so the line does not follow the order typed:
    // "type= own state= ACTIVE" becomes "state= active type= own". It stays empty without filters,
    // which QueryAll takes as nothing being registered at all.
    std::string given;
    for (const auto& [key, value] : filters) {
        given += (given.empty() ? "" : " ") + key + " " + Lower(value);
    }
    // The list's function uses `opened.manager`, so it asks for the manager to be opened; the
    // branch for one service uses `opened.service` and leaves `opens` as it came.
    call.opens = Opens::kManager;
    call.run = [ex, type, state, json = invocation.switches.json, given](const Opened& opened) {
        return QueryAll(opened.manager, ex, type, state, json, given);
    };
    return 0;
}

int ShowConfig(SC_HANDLE service, const std::string& name, bool json) {
    // The strings of the configuration lie in this buffer and `c` points into it, so it must stay
    // alive and unchanged until the last line is printed.
    std::vector<BYTE> buffer;
    if (!QueryConfig(service, buffer)) {
        return Fail("QueryServiceConfig " + name);
    }
    const auto* c = reinterpret_cast<const QUERY_SERVICE_CONFIGA*>(buffer.data());
    // Asked only of an automatic service. A failed query counts as not delayed, and the flag is
    // read only after the query has succeeded.
    SERVICE_DELAYED_AUTO_START_INFO delayed{};
    DWORD delayedSize = 0;
    const bool isDelayed =
        c->dwStartType == SERVICE_AUTO_START &&
        QueryServiceConfig2A(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                             reinterpret_cast<BYTE*>(&delayed), sizeof delayed, &delayedSize) &&
        delayed.fDelayedAutostart;
    // Declared outside the condition because `variables` points into it. When the environment
    // cannot be read, the pointer is null and the rest of the configuration is still shown.
    std::vector<BYTE> environment;
    const char* variables =
        QueryConfig2(service, KV_SERVICE_CONFIG_ENVIRONMENT, environment)
            ? reinterpret_cast<const KV_SERVICE_ENVIRONMENTA*>(environment.data())->lpEnvironment
            : nullptr;
    if (json) {
        std::fputs(ConfigJson(name, *c, isDelayed, variables).c_str(), stdout);
        return 0;
    }
    // Indexed by dwErrorControl, so the order is that of the values 0 to 3; a value above 3 prints
    // "?" and does not reach the array.
    static const char* errors[] = {"IGNORE", "NORMAL", "SEVERE", "CRITICAL"};
    std::printf("[SC] QueryServiceConfig SUCCESS\n\nSERVICE_NAME: %s\n", Printable(name).c_str());
    std::printf("        TYPE               : %-4x %s\n", c->dwServiceType,
                TypeName(c->dwServiceType));
    std::printf("        START_TYPE         : %-4u %s%s\n", c->dwStartType,
                StartTypeName(c->dwStartType), isDelayed ? "  (DELAYED)" : "");
    std::printf("        ERROR_CONTROL      : %-4u %s\n", c->dwErrorControl,
                c->dwErrorControl <= 3 ? errors[c->dwErrorControl] : "?");
    std::printf("        BINARY_PATH_NAME   : %s\n", Printable(c->lpBinaryPathName).c_str());
    std::printf("        LOAD_ORDER_GROUP   : %s\n", Printable(c->lpLoadOrderGroup).c_str());
    std::printf("        TAG                : %u\n", c->dwTagId);
    std::printf("        DISPLAY_NAME       : %s\n", Printable(c->lpDisplayName).c_str());
    // The dependencies are strings laid end to end with an empty one after the last: "A", "B", ""
    // prints two lines. Only the first line carries the label, and the label, once emptied, also
    // tells the test after the loop that something was printed.
    const char* label = "DEPENDENCIES";
    for (const char* d = c->lpDependencies; d != nullptr && *d != '\0'; d += std::strlen(d) + 1) {
        std::printf("        %-19s: %s\n", label, Printable(d).c_str());
        label = "";
    }
    if (*label != '\0') {
        std::printf("        DEPENDENCIES       :\n");
    }
    std::printf("        SERVICE_START_NAME : %s\n", Printable(c->lpServiceStartName).c_str());
    // Laid out like the dependencies, but a service without variables gets no ENVIRONMENT line at
    // all.
    label = "ENVIRONMENT";
    for (const char* e = variables; e != nullptr && *e != '\0'; e += std::strlen(e) + 1) {
        std::printf("        %-19s: %s\n", label, Printable(e).c_str());
        label = "";
    }
    return 0;
}

// qfailure, qfailureflag and qdescription: one level of QueryServiceConfig2A.
int ShowConfig2(SC_HANDLE service, const std::string& name, DWORD level, bool json) {
    // The level decides which structure the buffer holds, and each branch casts to the one for its
    // level. The strings and actions are reached through pointers in that structure, so the buffer
    // must outlive the printing.
    std::vector<BYTE> buffer;
    if (!QueryConfig2(service, level, buffer)) {
        return Fail("QueryServiceConfig2 " + name);
    }
    if (json && level == SERVICE_CONFIG_DESCRIPTION) {
        const auto* info = reinterpret_cast<const SERVICE_DESCRIPTIONA*>(buffer.data());
        std::fputs(DescriptionJson(name, info->lpDescription).c_str(), stdout);
        return 0;
    }
    if (json) {
        const auto* info = reinterpret_cast<const SERVICE_FAILURE_ACTIONSA*>(buffer.data());
        std::fputs(FailureActionsJson(name, *info).c_str(), stdout);
        return 0;
    }
    std::printf("[SC] QueryServiceConfig2 SUCCESS\n\nSERVICE_NAME: %s\n", Printable(name).c_str());
    if (level == SERVICE_CONFIG_DESCRIPTION) {
        const auto* info = reinterpret_cast<const SERVICE_DESCRIPTIONA*>(buffer.data());
        // The description may be null when none is set, and is then printed as an empty one.
        std::printf("DESCRIPTION:  %s\n",
                    Printable(info->lpDescription != nullptr ? info->lpDescription : "").c_str());
    } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
        const auto* info = reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(buffer.data());
        std::printf("        FAILURE_ACTIONS_ON_NONCRASH_FAILURES: %s\n",
                    info->fFailureActionsOnNonCrashFailures ? "TRUE" : "FALSE");
    } else {
        const auto* info = reinterpret_cast<const SERVICE_FAILURE_ACTIONSA*>(buffer.data());
        // INFINITE is the largest DWORD and would otherwise be printed as 4294967295 seconds.
        if (info->dwResetPeriod == INFINITE) {
            std::printf("        RESET_PERIOD (in seconds)    : INFINITE\n");
        } else {
            std::printf("        RESET_PERIOD (in seconds)    : %u\n", info->dwResetPeriod);
        }
        std::printf("        REBOOT_MESSAGE               : \n");
        std::printf("        COMMAND_LINE                 : \n");
        // The label stands before the first action only; later ones are indented to the same
        // column by the padding of 30.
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

// Shared by the three verbs that differ only in their level. The 0 says that the call is ready;
// the verb's own result comes from ShowConfig2 when it runs.
int ShowConfig2Call(const Invocation& invocation, Call& call, DWORD level) {
    call.run = [name = invocation.Name(), level, json = invocation.switches.json](
                   const Opened& opened) { return ShowConfig2(opened.service, name, level, json); };
    return 0;
}

int EnumDepend(SC_HANDLE service, const std::string& name) {
    DWORD needed = 0;
    DWORD count = 0;
    // Starts with room for one bare structure, which may do when there are no dependents. This
    // call has no resume point, so after growing the buffer it starts over, and only the last
    // call's entries and count are used.
    std::vector<BYTE> buffer(sizeof(ENUM_SERVICE_STATUSA));
    while (!EnumDependentServicesA(service, SERVICE_STATE_ALL,
                                   reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer.data()),
                                   static_cast<DWORD>(buffer.size()), &needed, &count)) {
        if (GetLastError() != ERROR_MORE_DATA) {
            return Fail("EnumDependentServices " + name);
        }
        buffer.resize(buffer.size() + needed);
    }
    std::printf("[SC] EnumDependentServices: entriesread = %u\n\n", count);
    const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUSA*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
        // ENUM_SERVICE_STATUSA carries no process id, hence the null pointer; the display name is
        // copied into a string because PrintStatus takes a pointer to one.
        const std::string displayName = entries[i].lpDisplayName;
        PrintStatus(entries[i].lpServiceName, entries[i].ServiceStatus, nullptr, &displayName);
    }
    return 0;
}

int GetDisplayName(SC_HANDLE manager, const std::string& name) {
    DWORD size = 0;
    // Called for the size alone. Its result is not looked at: for an unknown name the second call
    // fails as well, and its error is the one Fail reports.
    GetServiceDisplayNameA(manager, name.c_str(), nullptr, &size);
    // The size leaves out the closing NUL, so a name of 13 characters needs 14 bytes. The second
    // call is told the full size of the buffer.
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
    const std::string wanted = Lower(display);
    std::vector<ServiceRow> rows;
    if (!ListServices(manager, SERVICE_WIN32, SERVICE_STATE_ALL, rows)) {
        return Fail("EnumServicesStatusEx");
    }
    // The first match in the manager's order is the answer, should two services share a display
    // name.
    for (const ServiceRow& row : rows) {
        if (Lower(row.displayName) == wanted) {
            std::printf("[SC] GetServiceKeyName SUCCESS  Name = %s\n", row.name.c_str());
            return 0;
        }
    }
    // The listing itself has succeeded, so the last error says nothing about the missing name.
    // Setting 1060 makes Fail print that error and return 36.
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return Fail("GetServiceKeyName " + display);
}

}  // namespace

int HandleQuery(const Invocation& invocation, Call& call) {
    return HandleQueries(invocation, call, false);
}

int HandleQueryEx(const Invocation& invocation, Call& call) {
    return HandleQueries(invocation, call, true);
}

// A missing service or a refused query shows only when the stored function runs, so this returns 0
// in every case.
int HandleQueryConfig(const Invocation& invocation, Call& call) {
    call.run = [name = invocation.Name(), json = invocation.switches.json](const Opened& opened) {
        return ShowConfig(opened.service, name, json);
    };
    return 0;
}

int HandleQueryFailure(const Invocation& invocation, Call& call) {
    return ShowConfig2Call(invocation, call, SERVICE_CONFIG_FAILURE_ACTIONS);
}

int HandleQueryFailureFlag(const Invocation& invocation, Call& call) {
    return ShowConfig2Call(invocation, call, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
}

int HandleQueryDescription(const Invocation& invocation, Call& call) {
    return ShowConfig2Call(invocation, call, SERVICE_CONFIG_DESCRIPTION);
}

int HandleEnumDepend(const Invocation& invocation, Call& call) {
    call.run = [name = invocation.Name()](const Opened& opened) {
        return EnumDepend(opened.service, name);
    };
    return 0;
}

int HandleGetDisplayName(const Invocation& invocation, Call& call) {
    // The manager is enough here, as the lookup goes by the service's name and needs no handle to
    // the service.
    call.run = [name = invocation.Name()](const Opened& opened) {
        return GetDisplayName(opened.manager, name);
    };
    return 0;
}

int HandleGetKeyName(const Invocation& invocation, Call& call) {
    // The argument is a display name and not a service's name, so there is no service to open by
    // it; GetKeyName searches the list through the manager.
    call.run = [display = invocation.Name()](const Opened& opened) {
        return GetKeyName(opened.manager, display);
    };
    return 0;
}

}  // namespace kvsc
