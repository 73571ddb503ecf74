// Serving a thread's messages for another thread's calls until that thread is done.
#pragma once

#include <thread>

#include "tests/framework/Waits.h"
#include "win32/win32.h"

namespace kvtest {

constexpr UINT WM_CALLER_DONE = WM_APP + 1;
constexpr UINT WM_DEADLINE = WM_APP + 2;

// Serves the messages of the thread that made it, for another thread's calls, until that
// thread says it is done.
class Pump {
  public:
    Pump() : thread_(GetCurrentThreadId()) {
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before Done
    }
    // From the other thread, when its calls are over.
    void Done() { PostThreadMessageA(thread_, WM_CALLER_DONE, 0, 0); }
    // True when Done came before the deadline.
    bool Run() {
        kvtest::Signal finished;
        std::thread watchdog([&] {
            if (!finished.Wait()) {
                PostThreadMessageA(thread_, WM_DEADLINE, 0, 0);
            }
        });
        bool done = false;
        MSG msg;
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
            if (msg.hwnd == nullptr &&
                (msg.message == WM_CALLER_DONE || msg.message == WM_DEADLINE)) {
                done = msg.message == WM_CALLER_DONE;
                break;
            }
            DispatchMessageA(&msg);
        }
        finished.Raise();
        watchdog.join();
        return done;
    }

  private:
    DWORD thread_;
};

}  // namespace kvtest
