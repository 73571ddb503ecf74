// The debug library: the dispatcher runs the services on threads of their own with their
// start arguments and returns when they have stopped; on Linux the console commands and
// Ctrl-C are driven through a pipe into the test host and checked in its report lines.
#include <gtest/gtest.h>

#include "tests/tracehost/TestServices.h"

#if !defined(_WIN32)
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#endif

namespace {

void WINAPI IgnoreControl(DWORD) {}

TEST(Tracehost, RunsEachServiceOnItsOwnThreadAndReturnsWhenAllHaveStopped) {
    tracetest::Library library;
    ASSERT_TRUE(tracetest::LoadTracehost(library));
    EXPECT_TRUE(tracetest::RunServices(library, true));
    EXPECT_NE(tracetest::ServiceThread(0), 0u);
    EXPECT_NE(tracetest::ServiceThread(1), 0u);
    EXPECT_NE(tracetest::ServiceThread(0), tracetest::ServiceThread(1));
    EXPECT_NE(tracetest::ServiceThread(0), GetCurrentThreadId());
    EXPECT_STREQ(tracetest::ServiceArgument(0), "SvcOne");
    EXPECT_STREQ(tracetest::ServiceArgument(1), "SvcTwo");

    // Outside a running table: unknown names and handles are refused.
    EXPECT_EQ(library.registerHandler("NoSuchService", IgnoreControl), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    SERVICE_STATUS status{};
    status.dwCurrentState = SERVICE_RUNNING;
    EXPECT_FALSE(library.setStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(&status), &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

#if !defined(_WIN32)

// The test host as a child process: commands into its standard input, its standard error
// read back line by line.
class TraceHostProcess {
  public:
    TraceHostProcess() {
        int in[2], err[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(err), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        const std::string program = TRACE_TESTHOST;
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(err[1]);
        input_ = in[1];
        output_ = err[0];
    }

    ~TraceHostProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(input_);
        ::close(output_);
    }

    void Send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    void Interrupt() { ::kill(pid_, SIGINT); }
    void CloseInput() {
        ::close(input_);
        input_ = -1;
    }

    // Waits until a line containing `text` arrives after everything matched so far (or
    // anywhere in the output, for lines of two threads whose order is open).
    bool WaitFor(const std::string& text, bool anywhere = false) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const size_t at = seen_.find(text, anywhere ? 0 : consumed_);
            if (at != std::string::npos) {
                consumed_ = std::max(consumed_, at + text.size());
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[1024];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) {
                return false;
            }
            seen_.append(buffer, static_cast<size_t>(n));
        }
    }

    // The host's exit status; -1 when it had not ended 20 s on (it is killed then).
    int Wait() {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return -1;  // the destructor kills it
            }
            ::usleep(10000);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string& Output() const { return seen_; }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string seen_;
    size_t consumed_ = 0;
};

#define EXPECT_LINE(host, text) \
    EXPECT_TRUE(host.WaitFor(text)) << (text) << " in:\n" << host.Output()

TEST(TracehostConsole, ReportsStatesAndCarriesOutTypedCommands) {
    TraceHostProcess host;
    EXPECT_LINE(host, "SvcOne: START_PENDING, accepts none, check point 1, wait hint 2000 ms");
    host.Send("help");
    EXPECT_LINE(host, "control N [name]");
    EXPECT_TRUE(host.WaitFor("SvcTwo: RUNNING, accepts STOP|SHUTDOWN, check point 0", true))
        << host.Output();

    const struct {
        const char* command;
        const char* expected;
    } steps[] = {
        {"pause SvcOne",
         "SvcOne: PAUSED, accepts STOP|PAUSE_CONTINUE, check point 0, wait hint 0 ms"},
        {"continue svcone", "SvcOne: RUNNING"},
        {"interrogate SvcTwo", "SvcTwo: RUNNING"},
        {"control 130 SvcTwo", "SvcTwo got control 130"},
        {"control 12 SvcTwo", "control needs a code from 128 to 255, not '12'"},
        {"pause SvcTwo", "SvcTwo does not accept pause and continue: pause not sent"},
        {"stop NoSuch", "no service named 'NoSuch'"},
        {"frobnicate", "unknown command 'frobnicate'"},
        {"shutdown SvcTwo", "SvcTwo: STOPPED"},
        {"stop SvcTwo", "SvcTwo is stopped: stop not sent"},
        {"stop",
         "SvcOne: STOP_PENDING, accepts STOP|PAUSE_CONTINUE, check point 1, wait hint 1000 ms"},
    };
    for (const auto& step : steps) {
        host.Send(step.command);
        EXPECT_LINE(host, step.expected);
    }
    EXPECT_LINE(host, "SvcOne: STOPPED");
    EXPECT_LINE(host, "every service has stopped");
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}

// A host run from a script with no more on its standard input ends by itself: a stop to
// every service, a paused one too, and exit status 0.
TEST(TracehostConsole, TheEndOfInputStopsEveryService) {
    TraceHostProcess host;
    ASSERT_TRUE(host.WaitFor("SvcOne: RUNNING", true)) << host.Output();
    ASSERT_TRUE(host.WaitFor("SvcTwo: RUNNING", true)) << host.Output();
    host.Send("pause SvcOne");
    EXPECT_LINE(host, "SvcOne: PAUSED");
    host.CloseInput();
    EXPECT_LINE(host, "standard input ended: stopping every service");
    EXPECT_LINE(host, "every service has stopped");
    const std::string& out = host.Output();
    EXPECT_NE(out.find("SvcOne: STOPPED"), std::string::npos) << out;
    EXPECT_NE(out.find("SvcTwo: STOPPED"), std::string::npos) << out;
    EXPECT_EQ(host.Wait(), 0) << out;
}

// Run as `host -Debug </dev/null`: the input ends while the services still start; each is
// stopped once it can take the stop.
TEST(TracehostConsole, InputThatEndsAtOnceStopsTheServicesOnceTheyRun) {
    TraceHostProcess host;
    host.CloseInput();
    EXPECT_LINE(host, "every service has stopped");
    EXPECT_NE(host.Output().find("standard input ended"), std::string::npos) << host.Output();
    EXPECT_EQ(host.Wait(), 0) << host.Output();
}

TEST(TracehostConsole, CtrlCStopsEveryService) {
    TraceHostProcess host;
    ASSERT_TRUE(host.WaitFor("SvcOne: RUNNING", true)) << host.Output();
    ASSERT_TRUE(host.WaitFor("SvcTwo: RUNNING", true)) << host.Output();
    host.Send("pause SvcOne");
    EXPECT_LINE(host, "SvcOne: PAUSED");
    host.Interrupt();
    EXPECT_LINE(host, "every service has stopped");
    const std::string& out = host.Output();
    EXPECT_NE(out.find("SvcOne: STOPPED"), std::string::npos) << out;
    EXPECT_NE(out.find("SvcTwo: STOPPED"), std::string::npos) << out;
    EXPECT_EQ(host.Wait(), 0) << out;
}

#endif

}  // namespace
