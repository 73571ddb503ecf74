// libkvettosvc.so: the emulation library of the access layer. Each Kv... export runs the
// service-manager operation of the same role, so a host on a platform whose version record
// is not NT reaches kvetto-scm through this library exactly as it does without it.
#include "win32/win32.h"

// C linkage leaves each exported name unmangled, so a lookup by the plain string finds it, and
// default visibility keeps it in the dynamic symbol table even under a build that hides symbols by
// default.
#define KVSVC_EXPORT extern "C" __attribute__((visibility("default")))

// No code runs after the forwarded call, so a null result reaches the caller with the last error
// still as that call set it.
KVSVC_EXPORT SC_HANDLE WINAPI KvOpenSCManager(LPCSTR machine, LPCSTR database, DWORD access) {
    return OpenSCManagerA(machine, database, access);
}
KVSVC_EXPORT SC_HANDLE WINAPI KvOpenService(SC_HANDLE manager, LPCSTR name, DWORD access) {
    return OpenServiceA(manager, name, access);
}
// Access, type, start and error are four adjacent DWORDs, so the compiler accepts them in any
// order; only their position here keeps them right. Dependencies is a list of zero-terminated
// names closed by an empty one, so it must travel as a pointer and not as a copied string.
KVSVC_EXPORT SC_HANDLE WINAPI KvCreateService(SC_HANDLE manager, LPCSTR name, LPCSTR display,
                                              DWORD access, DWORD type, DWORD start, DWORD error,
                                              LPCSTR path, LPCSTR group, LPDWORD tag,
                                              LPCSTR dependencies, LPCSTR account,
                                              LPCSTR password) {
    return CreateServiceA(manager, name, display, access, type, start, error, path, group, tag,
                          dependencies, account, password);
}
KVSVC_EXPORT BOOL WINAPI KvDeleteService(SC_HANDLE service) {
    return DeleteService(service);
}
KVSVC_EXPORT BOOL WINAPI KvQueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    return QueryServiceStatus(service, status);
}
KVSVC_EXPORT BOOL WINAPI KvControlService(SC_HANDLE service, DWORD control,
                                          LPSERVICE_STATUS status) {
    return ControlService(service, control, status);
}
KVSVC_EXPORT BOOL WINAPI KvStartService(SC_HANDLE service, DWORD argc, LPCSTR* argv) {
    return StartServiceA(service, argc, argv);
}
// Takes manager and service handles alike, since both are SC_HANDLE.
KVSVC_EXPORT BOOL WINAPI KvCloseServiceHandle(SC_HANDLE handle) {
    return CloseServiceHandle(handle);
}
KVSVC_EXPORT SERVICE_STATUS_HANDLE WINAPI KvRegisterServiceCtrlHandler(LPCSTR name,
                                                                       LPHANDLER_FUNCTION handler) {
    return RegisterServiceCtrlHandlerA(name, handler);
}
KVSVC_EXPORT BOOL WINAPI KvSetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
    return SetServiceStatus(handle, status);
}
// The table ends with an entry of null members, and the calling thread stays inside until its
// services have stopped.
KVSVC_EXPORT BOOL WINAPI KvStartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYA* table) {
    return StartServiceCtrlDispatcherA(table);
}
// With a buffer too small for all services the call fails with ERROR_MORE_DATA, and resume then
// holds the point from which the next call continues.
KVSVC_EXPORT BOOL WINAPI KvEnumServicesStatus(SC_HANDLE manager, DWORD type, DWORD state,
                                              LPENUM_SERVICE_STATUSA services, DWORD size,
                                              LPDWORD needed, LPDWORD returned, LPDWORD resume) {
    return EnumServicesStatusA(manager, type, state, services, size, needed, returned, resume);
}
KVSVC_EXPORT BOOL WINAPI KvGetServiceDisplayName(SC_HANDLE manager, LPCSTR name, LPSTR display,
                                                 LPDWORD size) {
    return GetServiceDisplayNameA(manager, name, display, size);
}
KVSVC_EXPORT BOOL WINAPI KvQueryServiceConfig(SC_HANDLE service, LPQUERY_SERVICE_CONFIGA config,
                                              DWORD size, LPDWORD needed) {
    return QueryServiceConfigA(service, config, size, needed);
}
// Display comes last here but third in KvCreateService, and both lists are mostly LPCSTR, so a
// misplaced string would still compile. A null string leaves that setting unchanged.
KVSVC_EXPORT BOOL WINAPI KvChangeServiceConfig(SC_HANDLE service, DWORD type, DWORD start,
                                               DWORD error, LPCSTR path, LPCSTR group, LPDWORD tag,
                                               LPCSTR dependencies, LPCSTR account, LPCSTR password,
                                               LPCSTR display) {
    return ChangeServiceConfigA(service, type, start, error, path, group, tag, dependencies,
                                account, password, display);
}
// Level decides which structure info points to; as a void pointer it is forwarded without any
// check that the two match.
KVSVC_EXPORT BOOL WINAPI KvChangeServiceConfig2A(SC_HANDLE service, DWORD level, LPVOID info) {
    return ChangeServiceConfig2A(service, level, info);
}
