// Kvetto_WinSvc: the only road from the service host to the service control manager.
// On NT every operation runs the system's function; off NT the operations bound from the
// emulation library "kvettosvc.dll" run instead, where it has them. An operation adds
// nothing: arguments, result and last error pass through unchanged.
#pragma once

#include "runtime/System.h"
#include "win32/win32.h"

namespace kv {

SC_HANDLE ScmOpenSCManager(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess);
SC_HANDLE ScmOpenService(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess);
SC_HANDLE ScmCreateService(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
                           DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                           DWORD dwErrorControl, LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup,
                           LPDWORD lpdwTagId, LPCSTR lpDependencies, LPCSTR lpServiceStartName,
                           LPCSTR lpPassword);
BOOL ScmDeleteService(SC_HANDLE hService);
BOOL ScmQueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
BOOL ScmControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);
BOOL ScmStartService(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors);
BOOL ScmCloseServiceHandle(SC_HANDLE hSCObject);
SERVICE_STATUS_HANDLE ScmRegisterServiceCtrlHandler(LPCSTR lpServiceName,
                                                    LPHANDLER_FUNCTION lpHandlerProc);
BOOL ScmSetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);
BOOL ScmStartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYA* lpServiceStartTable);
BOOL ScmChangeServiceConfig2A(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo);

// Closes a service-manager handle when it goes out of scope, on every way out; the
// result of the close is not tested.
class TScmHandle {
  public:
    explicit TScmHandle(SC_HANDLE handle) : handle_(handle) {}
    ~TScmHandle() {
        if (handle_ != nullptr) {
            ScmCloseServiceHandle(handle_);
        }
    }
    TScmHandle(const TScmHandle&) = delete;
    TScmHandle& operator=(const TScmHandle&) = delete;
    SC_HANDLE Get() const { return handle_; }

  private:
    SC_HANDLE handle_;
};

// Entry points resolved at start-up and never called by the host: on NT the four
// configuration functions of the system's service library, off NT four further exports of
// the emulation library. Null where the library lacks the name.
struct ScmOptionalEntries {
    FARPROC QueryServiceConfig2A = nullptr;
    FARPROC QueryServiceConfig2W = nullptr;
    FARPROC ChangeServiceConfig2A = nullptr;
    FARPROC ChangeServiceConfig2W = nullptr;
    FARPROC KvEnumServicesStatus = nullptr;
    FARPROC KvGetServiceDisplayName = nullptr;
    FARPROC KvQueryServiceConfig = nullptr;
    FARPROC KvChangeServiceConfig = nullptr;
};
const ScmOptionalEntries& ScmOptional();

// The emulation library's module handle; null unless it was loaded.
HMODULE ScmEmulationLibrary();

// Start-up binds the operations (needs Kvetto_WinVer started); finalisation releases the
// emulation library.
extern const UnitInfo Kvetto_WinSvc_Unit;

namespace detail {
// The binding step of the start-up, for a given platform family and emulation library
// name. Raises "Unable to load library \"KvettoSvc.dll\"" when the library cannot be loaded
// off NT. Call UnbindScm before binding again.
void BindScm(bool isWinNT, const char* emulationLibrary);
void UnbindScm();
}  // namespace detail

}  // namespace kv
