// Processes, threads and time.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "win32/kernel/internal.h"

DWORD WINAPI GetCurrentThreadId() {
    return static_cast<DWORD>(::gettid());
}

DWORD WINAPI GetCurrentProcessId() {
    return static_cast<DWORD>(::getpid());
}

void WINAPI ExitProcess(UINT uExitCode) {
    // _exit ends every thread with the process; exit would run static destructors while
    // the other threads still use what they destroy.
    std::fflush(nullptr);
    ::_exit(static_cast<int>(uExitCode));
}

void WINAPI Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == INFINITE) {
        for (;;) {
            ::pause();
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

DWORD WINAPI GetTickCount() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}
