// The debug library binding: in debug mode the services meet "Tracehost.dll" instead of the
// service manager for the dispatcher, the handler registration and the status reports.
#pragma once

#include "win32/win32.h"

namespace kv {

using TDebugRegisterServiceCtrlHandler = SERVICE_STATUS_HANDLE(WINAPI*)(LPCSTR, LPHANDLER_FUNCTION);
using TDebugSetServiceStatus = BOOL(WINAPI*)(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS);
using TDebugStartServiceCtrlDispatcher = BOOL(WINAPI*)(const SERVICE_TABLE_ENTRYA*);

// Null until LoadDebugLibrary has bound them; written only there.
extern TDebugRegisterServiceCtrlHandler DebugRegisterServiceCtrlHandler;
extern TDebugSetServiceStatus DebugSetServiceStatus;
extern TDebugStartServiceCtrlDispatcher DebugStartServiceCtrlDispatcher;

// Loads "Tracehost.dll" and binds the three exports in order. Raises the last OS error
// when the library cannot be loaded, and "Error loading library" when an export is
// missing (the exports bound before it stay bound). The library is never released.
void LoadDebugLibrary();

}  // namespace kv
