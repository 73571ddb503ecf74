// A stand-in debug library. FAKE_PARTIAL leaves out DebugSetServiceStatus.
#include "win32/win32.h"

#if defined(_WIN32)
// The extern "C" keeps C++ name mangling away, so the functions can be looked up by their plain
// names.
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

FAKE_EXPORT SERVICE_STATUS_HANDLE WINAPI DebugRegisterServiceCtrlHandler(LPCSTR,
                                                                         LPHANDLER_FUNCTION) {
    // A marker value, not a usable handle: the binding test compares it to prove that its call
    // arrived here.
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<uintptr_t>(0x77));
}

#if !defined(FAKE_PARTIAL)
FAKE_EXPORT BOOL WINAPI DebugSetServiceStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS) {
    return TRUE;
}
#endif

FAKE_EXPORT BOOL WINAPI DebugStartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYA*) {
    return TRUE;
}
