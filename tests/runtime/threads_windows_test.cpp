/*
 * Checks threads, hidden windows bound to methods, and the application object with its message
 * loop. Worker classes report through counters and members that the test thread polls or reads
 * after waiting. Window tests send messages for an immediate answer, or post them first and then
 * run the loop, with a posted quit message last so that the loop ends.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "runtime/Forms.h"
#include "runtime/Threads.h"
#include "runtime/UtilWindow.h"

namespace {

class TCounter : public kv::TThread {
  public:
    // Atomic because the worker adds to it while the test thread polls it.
    std::atomic<int> rounds{0};
    // A plain member is enough: the test reads it only after WaitFor, when the worker has
    // finished.
    DWORD seenId = 0;

  protected:
    void Execute() override {
        seenId = GetCurrentThreadId();
        // Terminate does not stop the thread by force; Execute has to ask for the flag and leave
        // by itself.
        while (!Terminated()) {
            ++rounds;
            Sleep(1);
        }
        // WaitFor hands this value to the caller.
        ReturnValue = 7;
    }
};

TEST(TThread, RunsExecuteOnItsOwnThreadUntilTerminated) {
    TCounter thread;
    thread.Start();
    EXPECT_NE(thread.ThreadID(), GetCurrentThreadId());
    while (thread.rounds < 3) {
        Sleep(1);
    }
    thread.Terminate();
    EXPECT_EQ(thread.WaitFor(), 7);
    EXPECT_TRUE(thread.Finished());
    EXPECT_EQ(thread.seenId, thread.ThreadID());
}

class TRaiser : public kv::TThread {
  protected:
    void Execute() override { throw kv::Exception("thread failed"); }
};

TEST(TThread, KeepsWhatEscapesExecute) {
    TRaiser thread;
    thread.Start();
    // The wait itself does not throw. The error is kept as an exception pointer, which the test
    // rethrows to check its type.
    thread.WaitFor();
    ASSERT_TRUE(thread.FatalException());
    EXPECT_THROW(std::rethrow_exception(thread.FatalException()), kv::Exception);
}

// Lives outside the object, because the object is gone by the time the count is read.
std::atomic<int> g_selfFreed{0};

class TSelfFreeing : public kv::TThread {
  public:
    ~TSelfFreeing() override { ++g_selfFreed; }

  protected:
    void Execute() override {}
};

TEST(TThread, AThreadThatFreesItselfIsDeletedAfterExecute) {
    auto* thread = new TSelfFreeing;
    // Must be set before the start: once running, the thread may delete the object at any moment,
    // so the pointer is not used after Start.
    thread->SetFreeOnTerminate(true);
    thread->Start();
    while (g_selfFreed == 0) {
        Sleep(1);
    }
    EXPECT_EQ(g_selfFreed.load(), 1);
}

struct Receiver {
    std::vector<UINT> seen;
    // The result is WParam plus 1, so sending 41 and getting 42 shows that values pass both ways.
    void WndProc(kv::TMessage& m) {
        seen.push_back(m.Msg);
        m.Result = static_cast<LRESULT>(m.WParam) + 1;
    }
};

TEST(AllocateHWnd, BindsAHiddenWindowToAMethod) {
    Receiver receiver;
    const HWND window = kv::AllocateHWnd(kv::Bind<&Receiver::WndProc>(&receiver));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(SendMessageA(window, WM_USER + 1, 41, 0), 42);
    kv::DeallocateHWnd(window);
    EXPECT_FALSE(IsWindow(window));
    // Nothing reaches the method once the window is released, not even WM_DESTROY.
    EXPECT_EQ(receiver.seen, (std::vector<UINT>{WM_USER + 1}));
}

struct HookProbe {
    int endSessions = 0;
    // Returning true claims the message, and the application's own handling is then skipped; false
    // lets it go on.
    bool Hook(kv::TMessage& m) {
        if (m.Msg == WM_ENDSESSION) {
            ++endSessions;
            return true;
        }
        return false;
    }
    std::vector<std::string> errors;
    void OnError(kv::TObject*, const std::exception& e) { errors.push_back(e.what()); }
};

// One message raises an ordinary error and the other the silent abort, so the test can tell their
// treatment apart.
class Raising {
  public:
    void WndProc(kv::TMessage& m) {
        if (m.Msg == WM_USER + 9) {
            throw kv::Exception("handler failed");
        }
        if (m.Msg == WM_USER + 10) {
            throw kv::EAbort();
        }
    }
};

TEST(TApplication, HooksSeeTheMainWindowsMessagesFirst) {
    kv::TApplication app(nullptr);
    HookProbe probe;
    // Without a hook the end of the session terminates the application.
    SendMessageA(app.Handle(), WM_ENDSESSION, 1, 0);
    EXPECT_TRUE(app.Terminated());
    // A fresh application is needed, since the first one is already terminated.
    kv::TApplication app2(nullptr);
    // Kept in a variable so that the same binding is given to both the hook and the unhook call.
    const kv::TWindowHook hook = kv::Bind<&HookProbe::Hook>(&probe);
    app2.HookMainWindow(hook);
    SendMessageA(app2.Handle(), WM_ENDSESSION, 1, 0);
    EXPECT_EQ(probe.endSessions, 1);
    EXPECT_FALSE(app2.Terminated());
    app2.UnhookMainWindow(hook);
    SendMessageA(app2.Handle(), WM_ENDSESSION, 0, 0);
    EXPECT_EQ(probe.endSessions, 1);
    EXPECT_FALSE(app2.Terminated());  // wParam 0: the session goes on
}

TEST(TApplication, ErrorsEscapingDispatchReachTheExceptionEventAndQuitTerminates) {
    kv::TApplication app(nullptr);
    HookProbe probe;
    app.OnException = kv::Bind<&HookProbe::OnError>(&probe);
    Raising raising;
    const HWND window = kv::AllocateHWnd(kv::Bind<&Raising::WndProc>(&raising));
    PostMessageA(window, WM_USER + 9, 0, 0);
    PostMessageA(window, WM_USER + 10, 0, 0);  // the silent abort shows nothing
    // Posted last, so both failing messages are handled before the loop ends. Without it Run would
    // keep waiting.
    PostMessageA(app.Handle(), WM_QUIT, 0, 0);
    app.Run();
    EXPECT_TRUE(app.Terminated());
    EXPECT_EQ(probe.errors, (std::vector<std::string>{"handler failed"}));
    kv::DeallocateHWnd(window);
}

TEST(TApplication, CreateFormMakesComponentsItOwns) {
    kv::TApplication app(nullptr);
    kv::TComponent* made = nullptr;
    // The new component comes back through the second argument, and the application becomes its
    // owner.
    app.CreateForm(kv::TComponent::ClassInfo, made);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->Owner(), &app);
}

}  // namespace
