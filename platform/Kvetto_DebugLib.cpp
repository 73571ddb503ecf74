/*
 * Fills three global function pointers from a library loaded at run time: LoadDebugLibrary loads
 * it, then Bind looks up each export and stores its address, throwing at the first one missing.
 */
#include "platform/Kvetto_DebugLib.h"

#include <cstring>

#include "runtime/SysUtils.h"

namespace kv {

TDebugRegisterServiceCtrlHandler DebugRegisterServiceCtrlHandler = nullptr;
TDebugSetServiceStatus DebugSetServiceStatus = nullptr;
TDebugStartServiceCtrlDispatcher DebugStartServiceCtrlDispatcher = nullptr;

namespace {

template <typename Function>
void Bind(HMODULE library, const char* name, Function& entry) {
    const FARPROC proc = GetProcAddress(library, name);
    static_assert(sizeof entry == sizeof proc);
    std::memcpy(&entry, &proc, sizeof entry);
    // The test follows the store, so a failed lookup leaves null in the global itself, even if it
    // was bound before.
    if (entry == nullptr) {
        throw Exception("Error loading library");
    }
}

}  // namespace

void LoadDebugLibrary() {
    const HMODULE library = LoadLibraryA("Tracehost.dll");
    if (library == nullptr) {
        RaiseLastOSError();
    }
    Bind(library, "DebugRegisterServiceCtrlHandler", DebugRegisterServiceCtrlHandler);
    Bind(library, "DebugSetServiceStatus", DebugSetServiceStatus);
    Bind(library, "DebugStartServiceCtrlDispatcher", DebugStartServiceCtrlDispatcher);
}

}  // namespace kv
