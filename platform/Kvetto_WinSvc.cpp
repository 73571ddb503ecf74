/*
 * Sends each service-manager operation either to an entry bound at start-up or to the system
 * function linked into the program. BindScm fills the bound table from the emulation library when
 * the system is not NT; on NT that table stays empty, so the wrappers drop through to the system.
 * The choice is made per entry and on each call, with a null pointer meaning "use the system
 * function". BindScm has to run after the version record is filled and before the first operation,
 * and UnbindScm returns both tables and the library handle to null.
 */
#include "platform/Kvetto_WinSvc.h"

#include <cstring>

#include "platform/Kvetto_WinVer.h"
#include "runtime/SysUtils.h"

namespace kv {

namespace {

using TControlService = BOOL(WINAPI*)(SC_HANDLE, DWORD, LPSERVICE_STATUS);
using TCloseServiceHandle = BOOL(WINAPI*)(SC_HANDLE);
using TCreateService = SC_HANDLE(WINAPI*)(SC_HANDLE, LPCSTR, LPCSTR, DWORD, DWORD, DWORD, DWORD,
                                          LPCSTR, LPCSTR, LPDWORD, LPCSTR, LPCSTR, LPCSTR);
using TDeleteService = BOOL(WINAPI*)(SC_HANDLE);
using TOpenSCManager = SC_HANDLE(WINAPI*)(LPCSTR, LPCSTR, DWORD);
using TOpenService = SC_HANDLE(WINAPI*)(SC_HANDLE, LPCSTR, DWORD);
using TQueryServiceStatus = BOOL(WINAPI*)(SC_HANDLE, LPSERVICE_STATUS);
using TRegisterServiceCtrlHandler = SERVICE_STATUS_HANDLE(WINAPI*)(LPCSTR, LPHANDLER_FUNCTION);
using TSetServiceStatus = BOOL(WINAPI*)(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS);
using TStartServiceCtrlDispatcher = BOOL(WINAPI*)(const SERVICE_TABLE_ENTRYA*);
using TStartService = BOOL(WINAPI*)(SC_HANDLE, DWORD, LPCSTR*);
using TChangeServiceConfig2 = BOOL(WINAPI*)(SC_HANDLE, DWORD, LPVOID);

// Written during start-up on the main thread before any other thread exists, and only
// read afterwards, so the operations take no lock.
struct BoundEntries {
    // Null is meaningful in this table: it selects the system function in the wrapper of the same
    // operation. On NT BindScm leaves all twelve members null.
    TControlService ControlService = nullptr;
    TCloseServiceHandle CloseServiceHandle = nullptr;
    TCreateService CreateService = nullptr;
    TDeleteService DeleteService = nullptr;
    TOpenSCManager OpenSCManager = nullptr;
    TOpenService OpenService = nullptr;
    TQueryServiceStatus QueryServiceStatus = nullptr;
    TRegisterServiceCtrlHandler RegisterServiceCtrlHandler = nullptr;
    TSetServiceStatus SetServiceStatus = nullptr;
    TStartServiceCtrlDispatcher StartServiceCtrlDispatcher = nullptr;
    TStartService StartService = nullptr;
    TChangeServiceConfig2 ChangeServiceConfig2A = nullptr;
};

// The member initialisers make both tables all null before binding, so an operation called before
// BindScm goes to the system function.
BoundEntries g_entries;
ScmOptionalEntries g_optional;
// Set by a successful bind off NT and null otherwise. UnbindScm relies on this to tell whether
// there is a library to free; on NT there is none.
HMODULE g_emulationLibrary = nullptr;

// A looked-up export as the function type it is known to have.
template <typename Function>
void Resolve(HMODULE module, const char* name, Function& entry) {
    // A name the module does not export gives null, and that null is copied into the entry like an
    // address. A missing export is therefore no error here; it shows up later as a null entry.
    const FARPROC proc = GetProcAddress(module, name);
    // The copy below moves sizeof entry bytes out of proc, so both must be pointers of one size,
    // such as 4 bytes in a 32-bit build or 8 in a 64-bit one. An entry of another size stops the
    // build.
    static_assert(sizeof entry == sizeof proc);
    // Copying the bytes avoids a cast between unrelated function pointer types. The same template
    // also serves the optional entries, whose type is plain FARPROC.
    std::memcpy(&entry, &proc, sizeof entry);
}

// IsWinNT reads a record that is all zero until Kvetto_WinVer has started. A platform id of 0
// differs from VER_PLATFORM_WIN32_NT, which is 2, so running this too early would take an NT
// system for another family and try to load the emulation library.
void Initialize() {
    detail::BindScm(IsWinNT(), "kvettosvc.dll");
}

void Finalize() {
    detail::UnbindScm();
}

}  // namespace

namespace detail {

// Each branch writes just its own entries and clears nothing first. That is why UnbindScm must
// come between two binds: an NT bind straight after an emulation bind would leave the emulation
// entries in place, and the wrappers would go on calling them.
void BindScm(bool isWinNT, const char* emulationLibrary) {
    if (isWinNT) {
        // The load is not tested: a failed load leaves the four entries null, and the
        // handle is not kept because the system library stays loaded anyway.
        const HMODULE advapi = LoadLibraryA("AdvApi32.DLL");
        if (advapi != nullptr) {
            Resolve(advapi, "QueryServiceConfig2A", g_optional.QueryServiceConfig2A);
            Resolve(advapi, "QueryServiceConfig2W", g_optional.QueryServiceConfig2W);
            Resolve(advapi, "ChangeServiceConfig2A", g_optional.ChangeServiceConfig2A);
            Resolve(advapi, "ChangeServiceConfig2W", g_optional.ChangeServiceConfig2W);
        }
        // Leaves before the operation table is touched, which is what makes the wrappers use the
        // system functions on NT.
        return;
    }
    // The handle goes to the global before it is tested. On failure it holds null and no entry has
    // been resolved yet, so the exception leaves the tables as they were.
    g_emulationLibrary = LoadLibraryA(emulationLibrary);
    if (g_emulationLibrary == nullptr) {
        throw Exception("Unable to load library \"KvettoSvc.dll\"");
    }
    const HMODULE lib = g_emulationLibrary;
    // Sixteen names are looked up, twelve for the operations and four for the optional table. If
    // the library lacks KvStartService, for example, ScmStartService alone falls back to
    // StartServiceA while the others keep their bound entries.
    Resolve(lib, "KvControlService", g_entries.ControlService);
    Resolve(lib, "KvCloseServiceHandle", g_entries.CloseServiceHandle);
    Resolve(lib, "KvCreateService", g_entries.CreateService);
    Resolve(lib, "KvDeleteService", g_entries.DeleteService);
    Resolve(lib, "KvEnumServicesStatus", g_optional.KvEnumServicesStatus);
    Resolve(lib, "KvGetServiceDisplayName", g_optional.KvGetServiceDisplayName);
    Resolve(lib, "KvOpenSCManager", g_entries.OpenSCManager);
    Resolve(lib, "KvOpenService", g_entries.OpenService);
    Resolve(lib, "KvQueryServiceConfig", g_optional.KvQueryServiceConfig);
    Resolve(lib, "KvChangeServiceConfig", g_optional.KvChangeServiceConfig);
    Resolve(lib, "KvQueryServiceStatus", g_entries.QueryServiceStatus);
    Resolve(lib, "KvRegisterServiceCtrlHandler", g_entries.RegisterServiceCtrlHandler);
    Resolve(lib, "KvSetServiceStatus", g_entries.SetServiceStatus);
    Resolve(lib, "KvStartServiceCtrlDispatcher", g_entries.StartServiceCtrlDispatcher);
    Resolve(lib, "KvStartService", g_entries.StartService);
    Resolve(lib, "KvChangeServiceConfig2A", g_entries.ChangeServiceConfig2A);
}

// May be called in any state, also twice in a row: the handle is set to null after the release, so
// a second call frees nothing.
void UnbindScm() {
    if (g_emulationLibrary != nullptr) {
        FreeLibrary(g_emulationLibrary);
    }
    g_emulationLibrary = nullptr;
    // Addresses inside a freed library must not be called. Clearing the table sends later
    // operations to the system functions instead.
    g_entries = BoundEntries{};
    g_optional = ScmOptionalEntries{};
}

}  // namespace detail

// Gives a reference to the live table, so its content changes with a later bind or unbind. A
// pointer copied from it off NT must not be used after UnbindScm has freed the library.
const ScmOptionalEntries& ScmOptional() {
    return g_optional;
}

HMODULE ScmEmulationLibrary() {
    return g_emulationLibrary;
}

namespace {
// The binding asks the version record which family the system is.
constexpr const char* kNeeds[] = {"Kvetto_WinVer"};
}  // namespace

const UnitInfo Kvetto_WinSvc_Unit{"Kvetto_WinSvc", Initialize, Finalize, kNeeds};

// Each operation: the bound entry when there is one, else the system function.

SC_HANDLE ScmOpenSCManager(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess) {
    if (g_entries.OpenSCManager != nullptr) {
        return g_entries.OpenSCManager(lpMachineName, lpDatabaseName, dwDesiredAccess);
    }
    // The ANSI function is named outright because the parameters are LPCSTR; the plain name would
    // follow the UNICODE setting of the build.
    return OpenSCManagerA(lpMachineName, lpDatabaseName, dwDesiredAccess);
}

SC_HANDLE ScmOpenService(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) {
    if (g_entries.OpenService != nullptr) {
        return g_entries.OpenService(hSCManager, lpServiceName, dwDesiredAccess);
    }
    return OpenServiceA(hSCManager, lpServiceName, dwDesiredAccess);
}

SC_HANDLE ScmCreateService(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
                           DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                           DWORD dwErrorControl, LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup,
                           LPDWORD lpdwTagId, LPCSTR lpDependencies, LPCSTR lpServiceStartName,
                           LPCSTR lpPassword) {
    if (g_entries.CreateService != nullptr) {
        return g_entries.CreateService(hSCManager, lpServiceName, lpDisplayName, dwDesiredAccess,
                                       dwServiceType, dwStartType, dwErrorControl, lpBinaryPathName,
                                       lpLoadOrderGroup, lpdwTagId, lpDependencies,
                                       lpServiceStartName, lpPassword);
    }
    // The thirteen arguments keep the same order in both calls. Neighbours often share a type,
    // DWORD or LPCSTR, so two swapped by mistake would still compile.
    return CreateServiceA(hSCManager, lpServiceName, lpDisplayName, dwDesiredAccess, dwServiceType,
                          dwStartType, dwErrorControl, lpBinaryPathName, lpLoadOrderGroup,
                          lpdwTagId, lpDependencies, lpServiceStartName, lpPassword);
}

BOOL ScmDeleteService(SC_HANDLE hService) {
    if (g_entries.DeleteService != nullptr) {
        return g_entries.DeleteService(hService);
    }
    // No A suffix here: the function takes no strings, so it has a single form.
    return DeleteService(hService);
}

BOOL ScmQueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
    if (g_entries.QueryServiceStatus != nullptr) {
        return g_entries.QueryServiceStatus(hService, lpServiceStatus);
    }
    return QueryServiceStatus(hService, lpServiceStatus);
}

BOOL ScmControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
    if (g_entries.ControlService != nullptr) {
        return g_entries.ControlService(hService, dwControl, lpServiceStatus);
    }
    return ControlService(hService, dwControl, lpServiceStatus);
}

BOOL ScmStartService(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors) {
    if (g_entries.StartService != nullptr) {
        return g_entries.StartService(hService, dwNumServiceArgs, lpServiceArgVectors);
    }
    return StartServiceA(hService, dwNumServiceArgs, lpServiceArgVectors);
}

// TScmHandle closes through this function, so a handle opened by the emulation library goes back
// to that library's close function when it exports one.
BOOL ScmCloseServiceHandle(SC_HANDLE hSCObject) {
    if (g_entries.CloseServiceHandle != nullptr) {
        return g_entries.CloseServiceHandle(hSCObject);
    }
    return CloseServiceHandle(hSCObject);
}

// The handle returned here is the one to pass to ScmSetServiceStatus, which makes its choice from
// the same table.
SERVICE_STATUS_HANDLE ScmRegisterServiceCtrlHandler(LPCSTR lpServiceName,
                                                    LPHANDLER_FUNCTION lpHandlerProc) {
    if (g_entries.RegisterServiceCtrlHandler != nullptr) {
        return g_entries.RegisterServiceCtrlHandler(lpServiceName, lpHandlerProc);
    }
    return RegisterServiceCtrlHandlerA(lpServiceName, lpHandlerProc);
}

BOOL ScmSetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
    if (g_entries.SetServiceStatus != nullptr) {
        return g_entries.SetServiceStatus(hServiceStatus, lpServiceStatus);
    }
    return SetServiceStatus(hServiceStatus, lpServiceStatus);
}

BOOL ScmStartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYA* lpServiceStartTable) {
    if (g_entries.StartServiceCtrlDispatcher != nullptr) {
        return g_entries.StartServiceCtrlDispatcher(lpServiceStartTable);
    }
    // The system function returns only when the services in the table have stopped or the
    // connection fails, so the calling thread is held here meanwhile.
    return StartServiceCtrlDispatcherA(lpServiceStartTable);
}

BOOL ScmChangeServiceConfig2A(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo) {
    if (g_entries.ChangeServiceConfig2A != nullptr) {
        return g_entries.ChangeServiceConfig2A(hService, dwInfoLevel, lpInfo);
    }
    // On NT this calls the linked function, not the address of the same name that BindScm stored
    // in the optional table.
    return ChangeServiceConfig2A(hService, dwInfoLevel, lpInfo);
}

}  // namespace kv
