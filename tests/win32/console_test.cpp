#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "win32/win32.h"

namespace {

std::mutex g_mutex;
std::string g_calls;
std::atomic<int> g_done{0};
std::atomic<DWORD> g_handlerThread{0};

BOOL WINAPI Declines(DWORD event) {
    std::lock_guard lock(g_mutex);
    g_calls += "declines:" + std::to_string(event) + " ";
    return FALSE;
}

BOOL WINAPI Handles(DWORD event) {
    {
        std::lock_guard lock(g_mutex);
        g_calls += "handles:" + std::to_string(event) + " ";
    }
    g_handlerThread = GetCurrentThreadId();
    ++g_done;
    return TRUE;
}

void RaiseAndWait(int signal) {
    const int before = g_done;
    ::raise(signal);
    while (g_done == before) {
        Sleep(1);
    }
}

TEST(ConsoleControl, HandlersAreAskedLastAddedFirstOnAThreadOfTheirOwn) {
    ASSERT_TRUE(SetConsoleCtrlHandler(Handles, TRUE));
    ASSERT_TRUE(SetConsoleCtrlHandler(Declines, TRUE));
    RaiseAndWait(SIGINT);
    RaiseAndWait(SIGTERM);
    RaiseAndWait(SIGQUIT);
    RaiseAndWait(SIGHUP);
    {
        std::lock_guard lock(g_mutex);
        EXPECT_EQ(g_calls,
                  "declines:0 handles:0 declines:6 handles:6 declines:1 handles:1 declines:2 "
                  "handles:2 ");
    }
    EXPECT_NE(g_handlerThread.load(), GetCurrentThreadId());
    EXPECT_TRUE(SetConsoleCtrlHandler(Declines, FALSE));
    EXPECT_FALSE(SetConsoleCtrlHandler(Declines, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(SetConsoleCtrlHandler(Handles, FALSE));
}

TEST(ConsoleControlDeathTest, TheProcessEndsWhenNoHandlerTakesTheEvent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetConsoleCtrlHandler(Declines, TRUE);
            ::raise(SIGTERM);
            Sleep(5000);
            std::exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
}

// ExitProcess ends the whole process with its code at once: a thread that never returns
// does not keep it, and the program's exit handlers do not run; what the program wrote to
// its standard streams and still sits in their buffers is written.
TEST(ProcessDeathTest, ExitProcessWritesStdioAndEndsEveryThreadWithTheCodeAndNoExitHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] { ::_exit(7); });  // would change the code had it run
            std::thread([] { Sleep(INFINITE); }).detach();
            // Both streams buffered whole and led to what the test reads (standard error).
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
            std::setvbuf(stderr, nullptr, _IOFBF, BUFSIZ);
            std::fputs("out: the last words\n", stdout);
            std::fputs("err: the last words\n", stderr);
            ExitProcess(42);
        },
        testing::ExitedWithCode(42),
        "(out: the last words.*err: the last words|err: the last words.*out: the last words)");
}

}  // namespace
