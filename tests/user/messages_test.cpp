// Thread message queues and windows. Runs against the Linux layer and, in the Windows
// build, against the system, so both are held to the same behaviour.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "win32/win32.h"

namespace {

// Exercises thread message queues, message-only windows and registered message numbers within one
// process, plus suspend and resume outside Windows. The queue tests post to their own thread and
// read back, so a message one test left behind could reach the next test on that thread. The
// window tests share a fixture that makes a new window for each test, and its procedure reports
// through global atomics because a send may start on another thread. Helper threads appear where
// the outcome depends on which thread owns the queue, the window or the handle.
constexpr UINT kTestMessage = WM_USER + 7;

// Gives the calling thread its queue and reports its id.
DWORD ThreadWithQueue() {
    MSG msg;
    // A thread gets its queue with its first message call; PM_NOREMOVE keeps this one from taking
    // anything that already waits.
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    return GetCurrentThreadId();
}

TEST(ThreadQueue, PostsArriveInOrderAndQuitEndsGetMessage) {
    ThreadWithQueue();
    for (WPARAM i = 0; i < 100; ++i) {
        ASSERT_TRUE(
            PostThreadMessageA(GetCurrentThreadId(), kTestMessage, i, -static_cast<LPARAM>(i)));
    }
    // The quit must not overtake the 100 posts before it: the loop below still has to receive them
    // all.
    PostQuitMessage(3);
    MSG msg;
    for (WPARAM i = 0; i < 100; ++i) {
        ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
        EXPECT_EQ(msg.message, kTestMessage);
        EXPECT_EQ(msg.wParam, i);
        EXPECT_EQ(msg.lParam, -static_cast<LPARAM>(i));
        EXPECT_EQ(msg.hwnd, nullptr);
    }
    // GetMessageA returns FALSE for WM_QUIT alone, with the exit code 3 in wParam. It also
    // consumes the quit, so the last peek finds nothing.
    EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), FALSE);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST(ThreadQueue, PeekWithoutRemoveLeavesTheMessage) {
    ThreadWithQueue();
    PostThreadMessageA(GetCurrentThreadId(), kTestMessage, 1, 0);
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, kTestMessage);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST(ThreadQueue, AThreadWithoutQueueCannotBePosted) {
    std::atomic<DWORD> id{0};
    std::atomic<bool> stop{false};
    // This thread makes no message call, so it has an id but no queue. The loop keeps it alive, so
    // that the first refusal is about the missing queue and not about a dead thread.
    std::thread noQueue([&] {
        id = GetCurrentThreadId();
        while (!stop) {
            Sleep(1);
        }
    });
    while (id == 0) {
        Sleep(1);
    }
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageA(id, kTestMessage, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    stop = true;
    noQueue.join();
    EXPECT_FALSE(PostThreadMessageA(id, kTestMessage, 0, 0));  // gone altogether
#if !defined(_WIN32)
    // (Wine answers ERROR_INVALID_PARAMETER here.)
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
#endif
}

#if !defined(_WIN32)
// (Wine does not limit a queue.)
TEST(ThreadQueue, RefusesPostsPastTheQuota) {
    ThreadWithQueue();
    int accepted = 0;
    // The bound of 20000 ends the loop even if no quota applies. The refused post is the last call
    // before GetLastError is read, apart from the check on the count.
    while (accepted < 20000 && PostThreadMessageA(GetCurrentThreadId(), kTestMessage, 0, 0)) {
        ++accepted;
    }
    EXPECT_EQ(accepted, 10000);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
    MSG msg;
    // Emptying the queue makes room for the post below and leaves nothing for later tests on this
    // thread.
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    EXPECT_TRUE(PostThreadMessageA(GetCurrentThreadId(), kTestMessage, 0, 0));
    PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE);
}
#endif

TEST(RegisterWindowMessage, GivesOneStableNumberPerNameFromC000Up) {
    const UINT a = RegisterWindowMessageA("KvettoServiceControlMessage");
    EXPECT_GE(a, 0xC000u);
    EXPECT_LE(a, 0xFFFFu);
    // Names are compared without regard to case, so this spelling gets the same number.
    EXPECT_EQ(RegisterWindowMessageA("kvettoservicecontrolmessage"), a);
    EXPECT_NE(RegisterWindowMessageA("SomethingElse"), a);
}

// A window procedure that records what reaches it.
std::atomic<DWORD> g_procThread{0};
std::atomic<int> g_procCalls{0};

// Doubling wParam lets a caller see that its answer came from here: 21 gives 42. Everything else,
// including the messages sent during creation, needs the default handling, or CreateWindowExA
// could fail.
LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == kTestMessage) {
        g_procThread = GetCurrentThreadId();
        ++g_procCalls;
        return static_cast<LRESULT>(wParam * 2);
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

class WindowTest : public testing::Test {
  protected:
    void SetUp() override {
        WNDCLASSA cls{};
        cls.lpfnWndProc = RecordingProc;
        cls.hInstance = GetModuleHandleA(nullptr);
        cls.lpszClassName = "KvettoTestWindow";
        RegisterClassA(&cls);  // may exist from an earlier test
        hwnd_ = CreateWindowExA(0, "KvettoTestWindow", "", WS_POPUP, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, GetModuleHandleA(nullptr), nullptr);
        ASSERT_NE(hwnd_, nullptr);
        g_procCalls = 0;
    }
    void TearDown() override {
        // A test may have destroyed its window already.
        if (IsWindow(hwnd_)) {
            DestroyWindow(hwnd_);
        }
    }
    HWND hwnd_ = nullptr;
};

TEST_F(WindowTest, SendFromTheOwnerCallsTheProcedureDirectly) {
    // No message loop runs here, so the answer can only come from a direct call on this thread.
    EXPECT_EQ(SendMessageA(hwnd_, kTestMessage, 21, 0), 42);
    EXPECT_EQ(g_procThread.load(), GetCurrentThreadId());
    EXPECT_EQ(GetWindowLongPtrA(hwnd_, GWLP_HINSTANCE),
              reinterpret_cast<LONG_PTR>(GetModuleHandleA(nullptr)));
}

TEST_F(WindowTest, PostedWindowMessagesAreDispatchedToTheProcedure) {
    ASSERT_TRUE(PostMessageA(hwnd_, kTestMessage, 5, 0));
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, hwnd_);
    // DispatchMessageA hands back the procedure's result, 5 * 2.
    EXPECT_EQ(DispatchMessageA(&msg), 10);
    EXPECT_EQ(g_procCalls.load(), 1);
}

TEST_F(WindowTest, SendFromAnotherThreadIsAnsweredInsideTheOwnersGetMessage) {
    std::atomic<LRESULT> answer{0};
    std::thread sender([&] {
        // Blocks until the owner's GetMessageA has run the procedure, so the quit below is posted
        // only once the answer is in.
        answer = SendMessageA(hwnd_, kTestMessage, 50, 0);
        PostMessageA(hwnd_, WM_QUIT, 0, 0);  // lets the owner's loop end
    });
    MSG msg;
    // Comparing with 0 also ends the loop on -1, the error result.
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        DispatchMessageA(&msg);
    }
    sender.join();
    EXPECT_EQ(answer.load(), 100);
    EXPECT_EQ(g_procThread.load(), GetCurrentThreadId());
}

TEST_F(WindowTest, DestroyedWindowsRefuseMessages) {
    ASSERT_TRUE(DestroyWindow(hwnd_));
    EXPECT_FALSE(IsWindow(hwnd_));
    SetLastError(0);
    EXPECT_FALSE(PostMessageA(hwnd_, kTestMessage, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    // A live window would have answered 2, so 0 shows that the procedure was not reached.
    EXPECT_EQ(SendMessageA(hwnd_, kTestMessage, 1, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(WindowTest, OnlyTheOwnerMayDestroyAWindow) {
    BOOL destroyed = TRUE;
    DWORD error = 0;
    std::thread other([&] {
        destroyed = DestroyWindow(hwnd_);
        // The last error belongs to each thread, so it has to be read on the thread that made the
        // call.
        error = GetLastError();
    });
    other.join();
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(IsWindow(hwnd_));
}

#if !defined(_WIN32)
// Windows itself drops a resume that comes first; the Linux layer keeps it for the
// suspend that follows, which the service thread's pause and continue rely on.
TEST(SuspendResume, AResumeBeforeTheSuspendIsNotLost) {
    for (int round = 0; round < 50; ++round) {
        HANDLE handle = nullptr;
        std::atomic<bool> duplicated{false};
        std::atomic<bool> passed{false};
        std::thread worker([&] {
            // GetCurrentThread gives a pseudo handle that means whichever thread uses it. The
            // duplicate is a real handle, with which the main thread can name the worker.
            DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &handle,
                            0, FALSE, DUPLICATE_SAME_ACCESS);
            // Set only after the handle is written, as the main thread uses the handle once it
            // sees this flag.
            duplicated = true;
            if (round % 2 == 0) {
                Sleep(2);  // even rounds: the resume comes first
            }
            SuspendThread(GetCurrentThread());
            passed = true;
        });
        while (!duplicated) {
            Sleep(0);
        }
        if (round % 2 == 1) {
            Sleep(2);  // odd rounds: the suspend comes first
        }
        ResumeThread(handle);
        // If the resume were lost, the worker would stay suspended and this join would not return.
        worker.join();
        EXPECT_TRUE(passed);
        EXPECT_TRUE(CloseHandle(handle));
    }
}
#endif

}  // namespace
