// Reading the call counts of the emulation-library stand-in that is bound now.
#pragma once

#include <cstring>

#include "platform/Kvetto_WinSvc.h"

namespace kvtest {

template <typename Function>
Function FakeExport(const char* name) {
    const FARPROC proc = GetProcAddress(kv::ScmEmulationLibrary(), name);
    Function f = nullptr;
    if (proc != nullptr) {
        std::memcpy(&f, &proc, sizeof f);
    }
    return f;
}

// Binds the operations off NT from the named stand-in, its call counts at zero.
inline void BindFake(const char* library) {
    kv::detail::BindScm(false, library);
    if (auto reset = FakeExport<void (*)()>("FakeReset")) {
        reset();
    }
}

inline int FakeCalls(const char* exportName) {
    const FARPROC proc = GetProcAddress(kv::ScmEmulationLibrary(), "FakeCalls");
    if (proc == nullptr) {
        return -1;
    }
    int (*calls)(const char*);
    std::memcpy(&calls, &proc, sizeof calls);
    return calls(exportName);
}

}  // namespace kvtest
