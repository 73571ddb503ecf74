// The one header through which the framework, the host and the client reach the Windows
// operations. On Windows it is the system's own header; on Linux it is the layer's own
// win32/include/windows.h (the subset that the win32/ layer implements, with the
// documented types, values and behaviour, which Windows sources include unchanged) and the
// C++ helpers of the layer below.
#pragma once

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsvc.h>
#include <winnetwk.h>

#else  // Linux

// Kvetto's own code names every operation by its A form and has members of its own called
// StartService or ReportEvent, so it takes no generic names; it also keeps every warning
// (Windows sources that name libraries in #pragma comment get those silenced).
#define KVWIN32_NO_GENERIC_NAMES
#define KVWIN32_KEEP_PRAGMA_WARNINGS
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif  // Linux

// ---- Helpers of the Linux layer that have no Windows counterpart -------------------------

#if !defined(_WIN32)
#include <string>
#include <string_view>
#include <vector>
namespace kvwin32 {
// The one case fold of the layer for every name compared without regard to case (services,
// registry keys and values, profile sections and keys, files, modules): the letters of the
// Windows-1252 code page, as CompareStringA with NORM_IGNORECASE compares them. Two names
// are the same name exactly when their folded forms are equal.
KVWIN32_CXX_API std::string FoldName(std::string_view name);
// The directory that holds everything the layer keeps (registry, windows/, platform.ini)
// and whose service manager this process talks to: $KVETTO_ROOT, else the system root
// /var/lib/kvetto (for every user: a per-user root is only used when chosen explicitly).
// Read anew on every call, so a test that points KVETTO_ROOT elsewhere is seen at once.
KVWIN32_CXX_API std::string PlatformRoot();
// The user's own root: $XDG_STATE_HOME/kvetto, else ~/.local/state/kvetto. A process that
// is not the owner of the platform root keeps its HKEY_CURRENT_USER there.
KVWIN32_CXX_API std::string UserStateRoot();
// True when this process may not open the platform root's stores itself (it is neither
// root nor the owner of the platform root): it reads HKEY_LOCAL_MACHINE and writes and
// reads the event log through that root's service manager.
KVWIN32_CXX_API bool StoresBrokered();
// Makes sure the platform root exists: the system root is created when missing, a root
// named by KVETTO_ROOT never is (ERROR_PATH_NOT_FOUND and a message naming the path).
KVWIN32_CXX_API DWORD EnsurePlatformRoot(std::string& message);
// The same for the user's own root, created with mode 0700 when missing.
KVWIN32_CXX_API DWORD EnsureUserStateRoot(std::string& message);
// Where the settings of the platform root lie: for the system root the system's
// configuration directory /etc/kvetto (the system root keeps state only, and an
// administrator's settings survive a removal of the package), any other root itself.
KVWIN32_CXX_API std::string ConfigurationDirectory();
// Path of the layer's own settings file, platform.ini in ConfigurationDirectory().
KVWIN32_CXX_API std::string PlatformIniPath();
// Where a program keeps what a Windows program keeps beside its executable: its own
// settings file and the files it writes. A build tree keeps them beside the executable; an
// installed program (its layer in <prefix>/lib/kvetto) lies in a directory of the system,
// so there they are ConfigurationDirectory() and PlatformRoot(). No trailing slash.
KVWIN32_CXX_API std::string ProgramConfigurationDirectory();
KVWIN32_CXX_API std::string ProgramStateDirectory();
// Stops every service of the manager behind `manager` (a handle with all rights; root's or
// the platform root owner's) and then the manager itself; returns once the services have
// stopped or their time is up. FALSE with the last error set otherwise.
KVWIN32_CXX_API BOOL ShutdownServiceManager(SC_HANDLE manager);
// What a running service costs now: the number of its host's processes (those it started
// included), their memory (the cgroup's memory.current where the manager keeps one with
// that controller, else the sum of their resident sets) and their CPU time. Needs
// SERVICE_QUERY_STATUS; FALSE with ERROR_SERVICE_NOT_ACTIVE for a service that does not run.
struct ServiceUsage {
    DWORD processes = 0;
    uint64_t memoryBytes = 0;
    uint64_t cpuMilliseconds = 0;
};
KVWIN32_CXX_API BOOL QueryServiceUsage(SC_HANDLE service, ServiceUsage& usage);
// The table of every service as a services window shows it, in one request (one a reply
// frame, for very many services): for each service what EnumServicesStatusExA gives, its
// start type, delayed flag and account (when the caller may query its configuration) and
// what it costs when it runs (when it may query its status). `mark` says what the caller
// saw before: the call answers with what changed since and leaves the mark to pass next
// time. A default mark, or one of a manager that has restarted since, gets every service
// (`full`). Needs SC_MANAGER_ENUMERATE_SERVICE; FALSE with the last error set otherwise.
struct ServiceTableMark {
    DWORD instance = 0;
    uint64_t generation = 0;
};
struct ServiceTableRow {
    std::string name;
    std::string displayName;
    SERVICE_STATUS_PROCESS status{};
    bool hasConfig = false;
    DWORD startType = 0;
    bool delayed = false;  // SERVICE_CONFIG_DELAYED_AUTO_START_INFO, whatever the start type
    std::string account;
    bool hasUsage = false;
    ServiceUsage usage;
};
struct ServiceTableUsage {
    std::string name;
    ServiceUsage usage;
};
struct ServiceTableChanges {
    bool full = true;  // `rows` holds every service: forget the others
    // The services new or changed since the mark (all of them when full), by folded name.
    std::vector<ServiceTableRow> rows;
    // What the running services among the others cost now; one missing has no figures.
    std::vector<ServiceTableUsage> usage;
    std::vector<std::string> removed;  // the services gone since the mark
};
KVWIN32_CXX_API BOOL QueryServiceTable(SC_HANDLE manager, ServiceTableMark& mark,
                                       ServiceTableChanges& changes);
// A connection to the manager of this process's platform root, started on demand where
// OpenSCManagerA(nullptr, ...) would start it: the socket, or -1 with `error` set
// (ERROR_ACCESS_DENIED, ERROR_DATABASE_DOES_NOT_EXIST, ...). Closed by the caller.
KVWIN32_CXX_API int ConnectLocalManager(DWORD& error);
// Why this thread's latest OpenSCManagerA on another machine failed, or its connection was
// lost: "host: " and ssh's last line of complaint (or what the layer saw). Empty when no
// remote call of this thread has failed.
KVWIN32_CXX_API std::string LastRemoteManagerDiagnostic();
// Why this thread's latest connection to this machine's manager failed, beyond its code:
// that no manager runs and this user may not start one (1065), or where kvetto-scm was
// looked for when none was found to start (1065; also said once on standard error). Empty
// after a connection that succeeded, or failed for another reason.
KVWIN32_CXX_API std::string LastLocalManagerDiagnostic();
// A machine as a command line names it, as OpenSCManagerA takes it ("\\\\host"): \\host,
// \host (what a shell leaves of an unquoted \\host), //host, or a plain [user@]host (the
// value of -H). ERROR_INVALID_NAME for anything that is no host name.
KVWIN32_CXX_API DWORD CanonicalMachineName(std::string_view text, std::string& machine);
}  // namespace kvwin32
#endif
