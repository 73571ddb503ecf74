// Console control. SIGINT, SIGQUIT, SIGHUP and SIGTERM become CTRL_C, CTRL_BREAK,
// CTRL_CLOSE and CTRL_SHUTDOWN. The signal handler only writes the signal number to a
// pipe; a thread of its own reads it and asks the handlers, last added first. When none
// handles the event the process ends as the signal's default action ends it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "win32/kernel/internal.h"

namespace {

std::mutex g_mutex;
std::vector<PHANDLER_ROUTINE> g_handlers;  // in the order added
bool g_ignoreCtrlC = false;
int g_pipe[2] = {-1, -1};

constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

DWORD EventForSignal(int signal) {
    switch (signal) {
        case SIGINT:
            return CTRL_C_EVENT;
        case SIGQUIT:
            return CTRL_BREAK_EVENT;
        case SIGHUP:
            return CTRL_CLOSE_EVENT;
        default:
            return CTRL_SHUTDOWN_EVENT;
    }
}

void OnSignal(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &number, 1);
    errno = saved;
}

void Deliver(int signal) {
    const DWORD event = EventForSignal(signal);
    std::vector<PHANDLER_ROUTINE> handlers;
    bool ignore;
    {
        std::lock_guard lock(g_mutex);
        handlers.assign(g_handlers.rbegin(), g_handlers.rend());
        ignore = g_ignoreCtrlC && event == CTRL_C_EVENT;
    }
    if (ignore) {
        return;
    }
    for (PHANDLER_ROUTINE handler : handlers) {
        if (handler(event)) {
            return;
        }
    }
    // Nobody handled it: the default action of the signal ends the process.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void DeliveryThread() {
    for (;;) {
        unsigned char number = 0;
        const ssize_t n = ::read(g_pipe[0], &number, 1);
        if (n == 1) {
            Deliver(number);
        } else if (n < 0 && errno != EINTR) {
            return;
        }
    }
}

// Installed once, on the first use, and kept for the life of the process.
void InstallOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
            return;
        }
        std::thread(DeliveryThread).detach();
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signal : kSignals) {
            ::sigaction(signal, &action, nullptr);
        }
    });
}

}  // namespace

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
    InstallOnce();
    std::lock_guard lock(g_mutex);
    if (HandlerRoutine == nullptr) {
        g_ignoreCtrlC = Add != FALSE;
        return TRUE;
    }
    if (Add) {
        g_handlers.push_back(HandlerRoutine);
        return TRUE;
    }
    const auto it = std::find(g_handlers.rbegin(), g_handlers.rend(), HandlerRoutine);
    if (it == g_handlers.rend()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    g_handlers.erase(std::next(it).base());
    return TRUE;
}
