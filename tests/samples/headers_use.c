/* What Windows service sources name from the Windows headers, compiled by
   windows_headers_check.sh as C and as C++ with every standard and compiler. */
#include <windows.h>
#include <winsvc.h>
#include <tchar.h>
#include <strsafe.h>

#pragma comment(lib, "advapi32.lib")

static SERVICE_STATUS_HANDLE g_status;

static void WINAPI Handler(DWORD control) {
    UNREFERENCED_PARAMETER(control);
}

/* The extended handler returns a code: by Windows convention NO_ERROR for an interrogate request,
   and "not implemented" for controls it does not handle. */
static DWORD WINAPI HandlerEx(DWORD control, DWORD type, LPVOID data, LPVOID context) {
    UNREFERENCED_PARAMETER(type);
    UNREFERENCED_PARAMETER(data);
    UNREFERENCED_PARAMETER(context);
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

/* The service manager passes the service's name as the first argument. Both registration calls are
   made so that both handler types are checked. */
static void WINAPI ServiceMain(DWORD argc, LPTSTR* argv) {
    UNREFERENCED_PARAMETER(argc);
    g_status = RegisterServiceCtrlHandler(argv[0], Handler);
    g_status = RegisterServiceCtrlHandlerEx(argv[0], HandlerEx, NULL);
}

int __cdecl _tmain(int argc, TCHAR* argv[]) {
    /* A pair of nulls ends the table. The casts take the const off the literals, which C++
       requires. */
    SERVICE_TABLE_ENTRY table[] = {{(LPTSTR)TEXT("Svc"), (LPSERVICE_MAIN_FUNCTION)ServiceMain},
                                   {NULL, NULL}};
    SERVICE_DESCRIPTION description = {(LPTSTR)TEXT("a description")};
    /* All variables come before the first statement, as C89 demands. */
    SERVICE_FAILURE_ACTIONS actions;
    TCHAR text[32];
    PVOID nothing = NULL;
    /* ARRAYSIZE counts characters and not bytes, which matters when TCHAR is wide. */
    HRESULT hr = StringCchPrintf(text, ARRAYSIZE(text), _T("%d arguments"), argc);
    size_t length = 0;
    ZeroMemory(&actions, sizeof(actions));
    UNREFERENCED_PARAMETER(argv);
    UNREFERENCED_PARAMETER(nothing);
    UNREFERENCED_PARAMETER(description);
    if (FAILED(hr) || hr != NOERROR || hr != S_OK ||
        FAILED(StringCchLength(text, ARRAYSIZE(text), &length))) {
        return 1;
    }
    _tprintf(_T("%s (%u)\n"), text, (unsigned)_tcslen(text));
    /* The dispatcher fails when the program was not started by the service manager, and the exit
       code is then 1. */
    return StartServiceCtrlDispatcher(table) ? 0 : 1;
}
