// The service-manager client. Until the service manager daemon exists every operation
// fails with ERROR_CALL_NOT_IMPLEMENTED, so that no caller ever mistakes it for success.
#include "win32/win32.h"

namespace {

template <typename Result>
Result NotImplemented(Result failure) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return failure;
}

}  // namespace

SC_HANDLE WINAPI OpenSCManagerA(LPCSTR, LPCSTR, DWORD) {
    return NotImplemented<SC_HANDLE>(nullptr);
}

SC_HANDLE WINAPI OpenServiceA(SC_HANDLE, LPCSTR, DWORD) {
    return NotImplemented<SC_HANDLE>(nullptr);
}

SC_HANDLE WINAPI CreateServiceA(SC_HANDLE, LPCSTR, LPCSTR, DWORD, DWORD, DWORD, DWORD, LPCSTR,
                                LPCSTR, LPDWORD, LPCSTR, LPCSTR, LPCSTR) {
    return NotImplemented<SC_HANDLE>(nullptr);
}

BOOL WINAPI DeleteService(SC_HANDLE) {
    return NotImplemented<BOOL>(FALSE);
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE, LPSERVICE_STATUS) {
    return NotImplemented<BOOL>(FALSE);
}

BOOL WINAPI ControlService(SC_HANDLE, DWORD, LPSERVICE_STATUS) {
    return NotImplemented<BOOL>(FALSE);
}

BOOL WINAPI StartServiceA(SC_HANDLE, DWORD, LPCSTR*) {
    return NotImplemented<BOOL>(FALSE);
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE) {
    return NotImplemented<BOOL>(FALSE);
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerA(LPCSTR, LPHANDLER_FUNCTION) {
    return NotImplemented<SERVICE_STATUS_HANDLE>(nullptr);
}

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS) {
    return NotImplemented<BOOL>(FALSE);
}

BOOL WINAPI StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA*) {
    return NotImplemented<BOOL>(FALSE);
}
