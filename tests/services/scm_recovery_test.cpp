// Recovery end to end: failure actions and descriptions set through the client calls and
// kvetto-sc, kept by the database, and carried out by the manager on a host killed outright.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/services/ScmFixture.h"
#include "tests/support/Untrusted.h"
#include "win32/eventlog.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

// The vector is taken by value so that its storage outlives the call, and lpsaActions merely
// points into it. An empty vector may give a null data(), and a null list means "leave the actions
// alone" (see KeptSvc below), so this helper is no way to clear them.
bool SetActions(SC_HANDLE service, DWORD resetPeriod, std::vector<SC_ACTION> actions) {
    SERVICE_FAILURE_ACTIONSA info{};
    info.dwResetPeriod = resetPeriod;
    info.cActions = static_cast<DWORD>(actions.size());
    info.lpsaActions = actions.data();
    return ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &info) != FALSE;
}

// Asks twice: the first call has no buffer and must fail, giving the size in `needed`, and the
// second fills a buffer of that size. A failed query is recorded as a test failure and gives an
// empty list, which is also what a service without actions gives, so callers check the size before
// indexing.
std::vector<SC_ACTION> QueryActions(SC_HANDLE service, DWORD* resetPeriod = nullptr) {
    DWORD needed = 0;
    EXPECT_FALSE(
        QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buffer(needed);
    if (!QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(), needed,
                              &needed)) {
        ADD_FAILURE() << "QueryServiceConfig2A: " << GetLastError();
        return {};
    }
    const auto* info = reinterpret_cast<const SERVICE_FAILURE_ACTIONSA*>(buffer.data());
    if (resetPeriod != nullptr) {
        *resetPeriod = info->dwResetPeriod;
    }
    // No test here gets a command or a reboot message stored, so both pointers must come back
    // null.
    EXPECT_EQ(info->lpCommand, nullptr);
    EXPECT_EQ(info->lpRebootMsg, nullptr);
    // lpsaActions points into `buffer`, which dies on return, so the entries are copied out here.
    return std::vector<SC_ACTION>(info->lpsaActions, info->lpsaActions + info->cActions);
}

// The manager's entries about services ("id text" lines), once `wanted` is among them
// (the manager writes its log from a thread of its own), or after 10 s.
std::string ServiceEvents(const std::string& wanted, size_t times = 1) {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
        std::vector<kvwin32::EventLogRecord> records;
        std::string error;
        kvwin32::EventLogQuery query;
        query.source = "Service Control Manager";
        kvwin32::ReadEventLog(query, records, error);
        // Each pass reads the log afresh, so the text starts empty again; otherwise entries from
        // earlier passes would be counted twice.
        text.clear();
        for (const auto& r : records) {
            // Gives one line per record, such as "7036 Information The PhoenixSvc service entered
            // the running state. [PhoenixSvc]". The tests compare against this exact layout, so a
            // change here must be made in their expected strings too.
            text += std::to_string(r.eventId) + " " + kvwin32::EventTypeName(r.eventType) + " " +
                    (r.strings.empty() ? "" : r.strings[0]) + " [" + r.data + "]\n";
        }
        size_t found = 0;
        for (size_t at = text.find(wanted); at != std::string::npos;
             at = text.find(wanted, at + 1)) {
            ++found;
        }
        // With `times` 0 this holds on the first pass, which makes the call a plain snapshot of
        // the log without waiting.
        if (found >= times) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After a timeout this is the last text read, without the wanted entries, so callers must
    // still search it themselves.
    return text;
}

// Whether a pidfd answers PIDFD_GET_INFO (Linux 6.15 on), which keeps a reaped process's
// exit status.
bool KernelKeepsExitStatus() {
    // The test's own process serves as the probe, since it is certain to exist.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (pidfd < 0) {
        return false;
    }
    // The array's size is part of the request number that _IOWR builds, so changing the 64 would
    // make it a different request. What comes back is not looked at, just whether the kernel
    // accepts the call.
    unsigned char info[64] = {};
    const bool answered = ::ioctl(pidfd, _IOWR(0xFF, 11, info), info) == 0;
    ::close(pidfd);
    return answered;
}

TEST_F(ScmTest, AKilledHostIsBackRunningAfterTheDelay) {
    SC_HANDLE service = Create("PhoenixSvc", "PhoenixSvc");
    ASSERT_NE(service, nullptr) << GetLastError();
    constexpr DWORD kDelayMs = 300;
    // The failure count is reset after 86400 s, a day, so it cannot be reset during the test.
    ASSERT_TRUE(SetActions(service, 86400, {SC_ACTION{SC_ACTION_RESTART, kDelayMs}}))
        << GetLastError();
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    ASSERT_EQ(WaitState(service, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    const pid_t first = HostPid(service);
    ASSERT_GT(first, 0);

    // Taken before the signal is sent, so the measured time includes the manager's whole delay and
    // cannot come out shorter than it.
    const auto killed = Clock::now();
    // SIGKILL cannot be caught, so the host gets no chance to report a stop and the manager has to
    // notice the death by itself.
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    pid_t pid = first;
    DWORD state = 0;
    // The loop runs longer than the 10 s bound checked below, so a restart after, say, 12 s is
    // still measured and reported with its time.
    while (Clock::now() - killed < std::chrono::seconds(15)) {
        pid = HostPid(service, &state);
        // All three conditions are needed: the pid may be 0 while no host runs, the old pid may
        // still be reported just after the kill, and a new host is not running at once.
        if (pid != 0 && pid != first && state == SERVICE_RUNNING) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
    ASSERT_EQ(state, SERVICE_RUNNING);
    ASSERT_NE(pid, first);
    std::printf("restart after SIGKILL: back RUNNING %lld ms after the kill (delay %u ms)\n",
                static_cast<long long>(back.count()), kDelayMs);
    // Never before the delay; the upper bound only catches a restart that never came.
    EXPECT_GE(back.count(), kDelayMs);
    EXPECT_LT(back.count(), 10000);

    // A clean stop takes no action.
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    ASSERT_EQ(WaitState(service, SERVICE_STOPPED).dwWin32ExitCode, 0u);
    // Waits 900 ms, three times the delay, so a restart wrongly scheduled for the stop would have
    // come due by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kDelayMs));
    EXPECT_EQ(WaitState(service, SERVICE_STOPPED).dwCurrentState, SERVICE_STOPPED);

    // Each state change and the termination with its action are in the log, in order.
    const std::string log = ServiceEvents("entered the stopped state.\n", 2);
    const std::string running =
        "7036 Information The PhoenixSvc service entered the running state. [PhoenixSvc]\n";
    // The signal is named where the kernel keeps a reaped host's status for its pidfd.
    const std::string crashed =
        "7031 Error The PhoenixSvc service terminated unexpectedly (exit code 1067)." +
        std::string(KernelKeepsExitStatus() ? " Its process was killed by signal 9 (SIGKILL)."
                                            : "") +
        " It has done this 1 time(s). The following corrective action will be taken in 300 "
        "milliseconds: restart the service (action 1). [PhoenixSvc]\n";
    const std::string stopped =
        "7036 Information The PhoenixSvc service entered the stopped state. [PhoenixSvc]\n";
    // The running entry occurs twice with the same text, so the second search starts at the crash
    // entry. The stop is searched from the end, which finds the final one even if there were
    // others before it.
    const size_t firstRun = log.find(running);
    const size_t crash = log.find(crashed);
    const size_t again = log.find(running, crash);
    const size_t last = log.rfind(stopped);
    EXPECT_NE(firstRun, std::string::npos) << log;
    EXPECT_NE(crash, std::string::npos) << log;
    EXPECT_NE(again, std::string::npos) << log;
    EXPECT_NE(last, std::string::npos) << log;
    EXPECT_TRUE(firstRun < crash && crash < again && again < last) << log;
    CloseServiceHandle(service);
}

TEST_F(ScmTest, SettingsOfTheSecondLevelAreCheckedAndKeptAcrossARestart) {
    SC_HANDLE service = Create("KeptSvc", "KeptSvc");
    ASSERT_NE(service, nullptr) << GetLastError();
    // The values kept here, 120 and 1000, differ from those in the calls below (5 and 7), so a
    // refused or ignored call that was stored even in part would show up in the final check.
    ASSERT_TRUE(SetActions(service, 120,
                           {SC_ACTION{SC_ACTION_RESTART, 1000}, SC_ACTION{SC_ACTION_NONE, 0}}));
    SERVICE_DESCRIPTIONA description{const_cast<LPSTR>("Keeps things")};
    ASSERT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description));
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    ASSERT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag));

    // Refusals leave everything as it was.
    EXPECT_FALSE(SetActions(service, 5, {SC_ACTION{SC_ACTION_REBOOT, 0}}));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(SetActions(service, 5, {SC_ACTION{SC_ACTION_RUN_COMMAND, 0}}));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // The action list stays null here, so the command alone must be enough for the refusal.
    SERVICE_FAILURE_ACTIONSA command{};
    command.lpCommand = const_cast<LPSTR>("/bin/rm -rf /");
    EXPECT_FALSE(ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &command));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(ChangeServiceConfig2A(service, 99, &flag));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
    EXPECT_FALSE(ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Actions given as none (a null list) change nothing.
    SERVICE_FAILURE_ACTIONSA unchanged{};
    // The call succeeds, yet the period must still read 120 after the restart: with a null list
    // the reset period is ignored as well.
    unchanged.dwResetPeriod = 7;
    EXPECT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &unchanged));
    CloseServiceHandle(service);

    // The handles were opened with the manager that is about to stop, so both are closed first and
    // opened anew afterwards. What is read from then on must come from the stored database.
    CloseServiceHandle(manager_);
    daemon_.Stop();
    ASSERT_TRUE(daemon_.Start());
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    service = OpenServiceA(manager_, "KeptSvc", SERVICE_QUERY_CONFIG);
    ASSERT_NE(service, nullptr) << GetLastError();
    DWORD reset = 0;
    const auto actions = QueryActions(service, &reset);
    EXPECT_EQ(reset, 120u);
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].Type, SC_ACTION_RESTART);
    EXPECT_EQ(actions[0].Delay, 1000u);
    EXPECT_EQ(actions[1].Type, SC_ACTION_NONE);

    // The same settings are read again through the tool, which checks its output format as well as
    // the values.
    auto [code, out] = RunSc("qdescription KeptSvc");
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("DESCRIPTION:  Keeps things"), std::string::npos) << out;
    std::tie(code, out) = RunSc("qfailureflag KeptSvc");
    EXPECT_NE(out.find("FAILURE_ACTIONS_ON_NONCRASH_FAILURES: TRUE"), std::string::npos) << out;
    std::tie(code, out) = RunSc("qfailure KeptSvc");
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("RESET_PERIOD (in seconds)    : 120"), std::string::npos) << out;
    EXPECT_NE(out.find("RESTART -- Delay = 1000 milliseconds."), std::string::npos) << out;
    EXPECT_NE(out.find("NONE -- Delay = 0 milliseconds."), std::string::npos) << out;
    CloseServiceHandle(service);
}

TEST_F(ScmTest, TheToolSetsRecoveryWithTheUsualSyntax) {
    SC_HANDLE service = Create("ToolRecovery", "ToolRecovery");
    ASSERT_NE(service, nullptr) << GetLastError();
    // Each row is a command line, the exit code and a piece of the output. Malformed arguments end
    // with 2, and refusals by the service end with the Win32 error. An exit status holds 8 bits,
    // so ERROR_SERVICE_DOES_NOT_EXIST, 1060, arrives as 1060 % 256 = 36.
    struct Case {
        const char* args;
        int code;
        const char* output;
    } cases[] = {
        {"failure ToolRecovery reset= 60 actions= restart/500/restart/1000//0", 0,
         "[SC] ChangeServiceConfig2 SUCCESS"},
        {"failure ToolRecovery reset= 60 actions= reboot/0", ERROR_NOT_SUPPORTED,
         "neither runs commands nor restarts the machine"},
        {"failure ToolRecovery reset= 60 command= /bin/true", 2, "command= is not supported"},
        {"failure ToolRecovery actions= restart/5", 2, "actions= needs reset="},
        {"failure ToolRecovery reset= soon actions= restart/5", 2, "bad value 'soon' for reset="},
        {"failure ToolRecovery reset= 1 actions= restart", 2, "pairs"},
        {"failure ToolRecovery reset= 1 actions= jump/5", 2, "unknown action 'jump'"},
        {"failure ToolRecovery reset= 1 actions= restart/-5", 2, "bad delay '-5'"},
        {"failureflag ToolRecovery 1", 0, "[SC] ChangeServiceConfig2 SUCCESS"},
        {"failureflag ToolRecovery yes", 2, "failureflag takes 0 or 1"},
        {"description ToolRecovery 'Recovers by itself'", 0, "[SC] ChangeServiceConfig2 SUCCESS"},
        {"description ToolRecovery", 2, "needs 2 arguments"},
        {"qdescription ToolRecovery extra", 2, "too many arguments for 'qdescription': 'extra'"},
        {"qfailure NoSuchSvc", ERROR_SERVICE_DOES_NOT_EXIST % 256, "NoSuchSvc"},
    };
    // The order of the rows matters: the first stores three actions, and the checks after the loop
    // rely on no later row replacing them. In "restart/500/restart/1000//0" the third pair has an
    // empty name, which becomes SC_ACTION_NONE with delay 0.
    for (const Case& c : cases) {
        const auto [code, out] = RunSc(c.args);
        EXPECT_EQ(code, c.code) << c.args << ": " << out;
        EXPECT_NE(out.find(c.output), std::string::npos) << c.args << ": " << out;
    }
    const auto actions = QueryActions(service);
    ASSERT_EQ(actions.size(), 3u);  // the refused changes changed nothing
    EXPECT_EQ(actions[1].Delay, 1000u);
    EXPECT_EQ(actions[2].Type, SC_ACTION_NONE);
    // An empty actions= value deletes the list, unlike a null list in the client call, which keeps
    // it.
    auto [code, out] = RunSc("failure ToolRecovery reset= 0 actions= \"\"");
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(QueryActions(service).empty());
    // The description set in the table must survive both the later call that lacked its text and
    // the clearing of the actions.
    std::tie(code, out) = RunSc("qdescription ToolRecovery");
    EXPECT_NE(out.find("Recovers by itself"), std::string::npos) << out;
    CloseServiceHandle(service);
}

TEST_F(ScmTest, AnotherUserCannotChangeTheFailureActions) {
    if (!CanDropPrivileges()) {
        GTEST_SKIP() << "needs root to run the attacker as another user";
    }
    SC_HANDLE service = Create("GuardedSvc", "GuardedSvc");
    ASSERT_NE(service, nullptr) << GetLastError();
    ASSERT_TRUE(SetActions(service, 60, {SC_ACTION{SC_ACTION_RESTART, 100}}));
    // Each step that goes wrong has its own return value, so a mismatch below tells which one it
    // was; 0 means that every step went as expected.
    const int attack = RunAsNobody([] {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (manager == nullptr) {
            return 10;
        }
        if (OpenServiceA(manager, "GuardedSvc", SERVICE_CHANGE_CONFIG) != nullptr) {
            return 11;
        }
        // Another user may open the service for reading. The handle is then used for a change,
        // which must be refused because it was opened without SERVICE_CHANGE_CONFIG.
        SC_HANDLE reader = OpenServiceA(manager, "GuardedSvc", SERVICE_QUERY_CONFIG);
        if (reader == nullptr) {
            return 12;
        }
        // A real list with one entry is passed, since a null list would change nothing even if it
        // were accepted and so would prove nothing.
        SERVICE_FAILURE_ACTIONSA none{};
        SC_ACTION nothing{SC_ACTION_NONE, 0};
        none.cActions = 1;
        none.lpsaActions = &nothing;
        const bool changed =
            ChangeServiceConfig2A(reader, SERVICE_CONFIG_FAILURE_ACTIONS, &none) != FALSE;
        return changed ? 13 : (GetLastError() == ERROR_ACCESS_DENIED ? 0 : 14);
    });
    EXPECT_EQ(attack, 0);
    // Root's settings stand, and the manager still acts on them.
    const auto actions = QueryActions(service);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].Type, SC_ACTION_RESTART);
    ASSERT_TRUE(StartServiceA(service, 0, nullptr));
    ASSERT_EQ(WaitState(service, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    const pid_t first = HostPid(service);
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    pid_t pid = first;
    DWORD state = 0;
    // Waits up to about 10 s for a new host, through the same stages as in the PhoenixSvc test:
    // old pid, no pid, new pid not yet running.
    for (int i = 0; i < 1000 && (pid == first || pid == 0 || state != SERVICE_RUNNING); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pid = HostPid(service, &state);
    }
    EXPECT_EQ(state, SERVICE_RUNNING);
    EXPECT_NE(pid, first);
    CloseServiceHandle(service);
}

TEST_F(ScmTest, ADelayedAutoStartServiceStartsAfterTheOthers) {
    CloseServiceHandle(manager_);
    manager_ = nullptr;
    daemon_.Stop();
    // Written while the manager is down, so that the start below already runs with these timeouts
    // and the delay.
    WriteFile(root_->Path() / "platform.ini",
              "[ServiceManager]\nStartTimeout=1500\nShutdownTimeout=5000\n"
              "DelayedAutoStartDelay=300\n");
    ASSERT_TRUE(daemon_.Start());
    const std::string host = ProgramDirectory() + "/scm_testhost";
    // The outer single quotes keep the path and the service name together as one binPath= value,
    // and the inner double quotes protect a path with spaces. UndelayedSvc is created delayed and
    // then set to plain auto, which must take the delay away again.
    for (const std::string& args :
         {"create EarlySvc binPath= '\"" + host + "\" EarlySvc' start= auto",
          "create LateSvc binPath= '\"" + host + "\" LateSvc' start= delayed-auto",
          "create UndelayedSvc binPath= '\"" + host + "\" UndelayedSvc' start= delayed-auto",
          std::string("config UndelayedSvc start= auto")}) {
        const auto [code, out] = RunSc(args);
        ASSERT_EQ(code, 0) << args << ": " << out;
    }
    auto [code, out] = RunSc("qc LateSvc");
    EXPECT_NE(out.find("AUTO_START  (DELAYED)"), std::string::npos) << out;
    std::tie(code, out) = RunSc("qc UndelayedSvc");
    EXPECT_NE(out.find("AUTO_START"), std::string::npos) << out;
    // The search is case-sensitive, so the "delayed" in the service's own name does not match.
    EXPECT_EQ(out.find("DELAYED"), std::string::npos) << out;

    // At the next start the delayed one comes after the others.
    // LateSvc may have run before the restart already: its entry of this start is the one
    // after those the stopped manager left.
    const std::string lateRunning = "The LateSvc service entered the running state.";
    daemon_.Stop();
    size_t lateRuns = 0;
    // Taken with the manager stopped, so no new entry of its own can slip in between this count
    // and the next start.
    const std::string before = ServiceEvents(lateRunning, 0);
    for (size_t at = before.find(lateRunning); at != std::string::npos;
         at = before.find(lateRunning, at + 1)) {
        ++lateRuns;
    }
    ASSERT_TRUE(daemon_.Start());
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    SC_HANDLE late = OpenServiceA(manager_, "LateSvc", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(WaitState(late, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    // This structure has a fixed size and no pointers, so one call with a local variable is enough
    // and the size need not be asked first.
    SERVICE_DELAYED_AUTO_START_INFO info{};
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceConfig2A(late, SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                                     reinterpret_cast<BYTE*>(&info), sizeof info, &needed));
    EXPECT_TRUE(info.fDelayedAutostart);
    // If one entry was left from before, lateRuns is 1 and this waits for the second, so an old
    // entry cannot pass for the new start.
    const std::string log = ServiceEvents(lateRunning, lateRuns + 1);
    // Searching from the end finds each service's latest entry, past those of earlier starts.
    const size_t early = log.rfind("The EarlySvc service entered the running state.");
    const size_t undelayed = log.rfind("The UndelayedSvc service entered the running state.");
    const size_t delayed = log.rfind(lateRunning);
    ASSERT_NE(delayed, std::string::npos) << log;
    // A missing entry gives npos, the largest size_t, so these comparisons also fail when EarlySvc
    // or UndelayedSvc never ran.
    EXPECT_LT(early, delayed) << log;
    EXPECT_LT(undelayed, delayed) << log;
    CloseServiceHandle(late);
}

}  // namespace
}  // namespace kvtest
