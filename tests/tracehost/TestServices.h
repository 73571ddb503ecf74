// Two small services written directly on the service-manager calls, run through the debug
// library: each registers its handler, reports its states and obeys its controls.
#pragma once

#include "win32/win32.h"

namespace tracetest {

using RegisterFn = SERVICE_STATUS_HANDLE(WINAPI*)(LPCSTR, LPHANDLER_FUNCTION);
using SetStatusFn = BOOL(WINAPI*)(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS);
using DispatcherFn = BOOL(WINAPI*)(const SERVICE_TABLE_ENTRYA*);

struct Library {
    RegisterFn registerHandler = nullptr;
    SetStatusFn setStatus = nullptr;
    DispatcherFn startDispatcher = nullptr;
};

// Loads "Tracehost.dll" and binds its exports; false (with a line on stderr) when it fails.
bool LoadTracehost(Library& library);

// Runs SvcOne and SvcTwo through the library's dispatcher. With selfStop each service
// stops by itself right after it has reported RUNNING. Every service prints what its
// ServiceMain received and the user controls it gets, as lines on standard error.
BOOL RunServices(const Library& library, bool selfStop);

// The thread ids on which the two ServiceMains ran, and the argument vectors they got.
DWORD ServiceThread(int index);
const char* ServiceArgument(int index);

}  // namespace tracetest
