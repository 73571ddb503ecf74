// A small library for the loader tests.
#include "win32/win32.h"

extern "C" __attribute__((visibility("default"))) int KvTestAnswer() {
    return 42;
}

// Sets the caller's last error from inside another module.
extern "C" __attribute__((visibility("default"))) void KvTestFail(DWORD code) {
    SetLastError(code);
}
