// kvetto-scm told to stop (SIGTERM, what systemd sends the manager alone under
// KillMode=mixed): the services that take it get the preshutdown control first, each within
// its preshutdown timeout, then every running service gets its shutdown control, and the
// manager ends once they have stopped, or after ShutdownTimeout when one does not.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/services/ScmFixture.h"
#include "win32/eventlog.h"

namespace kvtest {
namespace {

bool Gone(pid_t pid) {
    for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ::kill(pid, 0) != 0;
}

std::vector<std::string> LogMessages() {
    kvwin32::EventLogQuery query;
    query.last = 100;
    std::vector<kvwin32::EventLogRecord> records;
    std::string error;
    EXPECT_EQ(kvwin32::ReadEventLog(query, records, error), static_cast<DWORD>(ERROR_SUCCESS))
        << error;
    std::vector<std::string> messages;
    for (const auto& record : records) {
        std::string text;
        for (const auto& s : record.strings) {
            text += s;
        }
        messages.push_back(text);
    }
    return messages;
}

bool Logged(const std::vector<std::string>& messages, const std::string& part) {
    for (const auto& m : messages) {
        if (m.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class ScmShutdownTest : public ScmTest {};

TEST_F(ScmShutdownTest, SigtermSendsEveryRunningServiceItsShutdownAndEndsWhenTheyStopped) {
    // Two services sharing a process, one of its own, one paused, one never started.
    std::vector<SC_HANDLE> handles = {
        Create("SharedA", "SharedA SharedB", SERVICE_WIN32_SHARE_PROCESS),
        Create("SharedB", "SharedA SharedB", SERVICE_WIN32_SHARE_PROCESS),
        Create("Own", "Own"),
        Create("Paused", "Paused"),
    };
    SC_HANDLE idle = Create("Idle", "Idle");
    ASSERT_NE(idle, nullptr);
    std::vector<pid_t> pids;
    for (SC_HANDLE h : handles) {
        ASSERT_NE(h, nullptr) << GetLastError();
        ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
        ASSERT_EQ(WaitState(h, SERVICE_RUNNING).dwCurrentState,
                  static_cast<DWORD>(SERVICE_RUNNING));
        pids.push_back(HostPid(h));
    }
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(handles[3], SERVICE_CONTROL_PAUSE, &status));
    ASSERT_EQ(WaitState(handles[3], SERVICE_PAUSED).dwCurrentState,
              static_cast<DWORD>(SERVICE_PAUSED));
    for (SC_HANDLE h : handles) {
        CloseServiceHandle(h);
    }
    CloseServiceHandle(idle);

    const int exitStatus = daemon_.Stop();  // SIGTERM, then waits for the manager to end
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << exitStatus;
    for (const char* name : {"SharedA", "SharedB", "Own", "Paused"}) {
        EXPECT_EQ(ReadRootFile(std::string(name) + ".shutdown"), "shutdown\n") << name;
    }
    EXPECT_FALSE(std::filesystem::exists(root_->Path() / "Idle.shutdown"));
    for (pid_t pid : pids) {
        EXPECT_TRUE(Gone(pid)) << pid;
    }
    const auto messages = LogMessages();
    EXPECT_TRUE(Logged(messages, "Service manager stopped"));
    EXPECT_FALSE(Logged(messages, "had not stopped"));
}

TEST_F(ScmShutdownTest, AServiceThatDoesNotStopHoldsTheManagerOnlyForShutdownTimeout) {
    daemon_.Stop();
    CloseServiceHandle(manager_);
    WritePlatformIni("[ServiceManager]\nStartTimeout=1500\nShutdownTimeout=1000\n");
    ASSERT_TRUE(daemon_.Start());
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);

    SC_HANDLE stuck = Create("Stuck", "--hang-on-shutdown Stuck");
    SC_HANDLE good = Create("Good", "Good");
    ASSERT_NE(stuck, nullptr);
    ASSERT_NE(good, nullptr);
    for (SC_HANDLE h : {stuck, good}) {
        ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
        ASSERT_EQ(WaitState(h, SERVICE_RUNNING).dwCurrentState,
                  static_cast<DWORD>(SERVICE_RUNNING));
    }
    const pid_t stuckPid = HostPid(stuck);
    const pid_t goodPid = HostPid(good);
    CloseServiceHandle(stuck);
    CloseServiceHandle(good);

    // Ends by itself: a manager waiting for ever would hold this call until ctest's timeout.
    const int exitStatus = daemon_.Stop();
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << exitStatus;
    EXPECT_EQ(ReadRootFile("Stuck.shutdown"), "shutdown\n");
    EXPECT_EQ(ReadRootFile("Good.shutdown"), "shutdown\n");
    EXPECT_TRUE(Gone(goodPid));
    EXPECT_TRUE(Logged(LogMessages(), "Some services had not stopped when the manager ended"));
    // What systemd's final SIGKILL does to the rest of the unit.
    ::kill(stuckPid, SIGKILL);
}

TEST_F(ScmShutdownTest, PreshutdownComesFirstAndItsTimeoutBoundsTheWaitForIt) {
    // One stops on the preshutdown control, one ignores it and has 300 ms to stop, one
    // does not take it.
    SC_HANDLE early = Create("Early", "--preshutdown Early");
    SC_HANDLE late = Create("Late", "--hang-on-preshutdown Late");
    SC_HANDLE plain = Create("Plain", "Plain");
    for (SC_HANDLE h : {early, late, plain}) {
        ASSERT_NE(h, nullptr) << GetLastError();
        ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
        ASSERT_EQ(WaitState(h, SERVICE_RUNNING).dwCurrentState,
                  static_cast<DWORD>(SERVICE_RUNNING));
    }
    SERVICE_PRESHUTDOWN_INFO info{300};
    ASSERT_TRUE(ChangeServiceConfig2A(late, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info))
        << GetLastError();
    for (SC_HANDLE h : {early, late, plain}) {
        CloseServiceHandle(h);
    }

    const auto began = std::chrono::steady_clock::now();
    const int exitStatus = daemon_.Stop();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << exitStatus;
    EXPECT_EQ(ReadRootFile("Early.shutdown"), "preshutdown\n");  // stopped: no shutdown
    EXPECT_EQ(ReadRootFile("Late.shutdown"), "preshutdown\nshutdown\n");
    EXPECT_EQ(ReadRootFile("Plain.shutdown"), "shutdown\n");
    // The wait for Late ended at its own timeout, not at the default of 10 s.
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_FALSE(Logged(LogMessages(), "had not stopped"));
}

}  // namespace
}  // namespace kvtest
