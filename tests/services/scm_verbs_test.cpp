// kvetto-sc's verbs, each with its arguments, its output and its exit status, against a
// manager of the test's own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/services/ScmFixture.h"
#include "tests/support/MessageTables.h"
#include "tests/support/Untrusted.h"
#include "win32/eventlog.h"

namespace kvtest {
namespace {

// Counts line ends, not lines: "a\nb" gives 1 and an empty text gives 0. A test that expects
// exactly 1 therefore also checks that the message is closed with a newline.
size_t Lines(const std::string& text) {
    size_t lines = 0;
    for (const char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    return lines;
}

// A plain TEST, with no ScmTest fixture and so no manager behind it. KVETTO_ROOT points at an
// empty temporary directory, so a command that went past its argument check to start a manager
// would leave files there, which the end of the test looks for.
TEST(ScVerbsTest, ACommandLineMistakeIsAUsageErrorBeforeAnythingConnects) {
    TempDir root;
    // Kept so that the variable can be set back at the end: the environment belongs to the whole
    // test process, and later tests start their tools with it.
    const std::string saved = kvwin32::PlatformRoot();
    ::setenv("KVETTO_ROOT", root.Str().c_str(), 1);
    // Each row is a full argument string for one ketto-sc call. Between them they cover an unknown
    // verb, missing and surplus names, unknown options, values out of range or of the wrong kind
    // (a control code of 300 does not fit a byte), options given to a verb that does not take
    // them, and options that lack their value.
    const char* cases[] = {
        "bogus X",
        "stop",
        "stop A B",
        "qc A extra",
        "query A B",
        "query A type= own",
        "query colour= red",
        "query type= drivers",
        "query state= sleeping",
        "query --status-code",
        "stop A --timeout 0",
        "stop A --timeout soon",
        "stop A --frobnicate",
        "restart A --no-wait",
        "restart A --with-dependents",
        "query A --with-dependents",
        "stop A --no-wait --timeout",
        "start",
        "delete A --status-code",
        "control A 300",
        "enumdepend",
        "GetKeyName",
        "shutdown now",
        "failureflag A 2",
        "create A DisplayName= x",
        "config A start= sometimes",
        "config A binPath=",
        "config A",
        "config A colour= red",
        "create A binPath= /x tag= yes",
        "failure A actions= restart/1000",
        "failure A reset= 60 actions= restart",
        "log abc",
        "log 0",
        "log -5",
        "log -n 0",
        "log -n many",
        "log --since nope",
        "log --since 2026-13-01",
        "log --since 24:00",
        "log --type fatal",
        "log --service",
        "log -f --lines",
    };
    for (const char* args : cases) {
        // RunSc returns the exit status and the text printed, error messages included. Every
        // assertion prints the arguments too, since the loop would not otherwise show which row
        // failed.
        const auto [code, out] = RunSc(args);
        EXPECT_EQ(code, 2) << args << ": " << out;
        // The complaint and its "(try --help)" hint must share a single line, so a full usage text
        // printed after a mistake would fail here.
        EXPECT_EQ(Lines(out), 1u) << args << ": " << out;
        EXPECT_NE(out.find("(try --help)"), std::string::npos) << args << ": " << out;
    }
    // What each says of its mistake.
    const struct {
        const char* args;
        // A part of the expected message, not the whole: the loop below searches for it, so the
        // text around it may change freely.
        const char* says;
    } messages[] = {
        {"config A", "config needs at least one option to change: binPath= DisplayName="},
        {"create A binPath=/opt/x",
         "'binPath=/opt/x' lacks the space after binPath=: write binPath= /opt/x"},
        {"create A binPath= /x DisplayName=Mine", "lacks the space after DisplayName="},
        {"query state=active", "lacks the space after state=: write state= active"},
        {"config A env= A=1 BAD 'B=two words'", "env= takes NAME=VALUE entries; 'BAD' is none"},
        {"config A env= =x", "'=x' is none"},
        {"query A -H h1",
         "-H h1 names a machine, which goes before the command: kvetto-sc -H h1 query A"},
        {"stop A --host=h1 --no-wait",
         "--host=h1 names a machine, which goes before the command: kvetto-sc --host=h1 stop A "
         "--no-wait"},
        {"qc A --user", "--user goes before the command: kvetto-sc --user qc A"},
        {"log -n 5 -H h1", "kvetto-sc -H h1 log -n 5"},
    };
    for (const auto& m : messages) {
        const auto [code, out] = RunSc(m.args);
        EXPECT_EQ(code, 2) << m.args << ": " << out;
        EXPECT_EQ(Lines(out), 1u) << m.args << ": " << out;
        // For the -H and --user rows the text searched for holds the corrected command line
        // itself, rebuilt from what was typed: "stop A --host=h1 --no-wait" must come back as
        // "kvetto-sc --host=h1 stop A --no-wait".
        EXPECT_NE(out.find(m.says), std::string::npos) << m.args << ": " << out;
    }
    // A config that changes nothing names what it may change.
    const auto [code, out] = RunSc("config A");
    // The table above checks just the start of this list of options; here names from further along
    // it are looked for, so a list cut short is noticed.
    for (const char* option : {"binPath=", "DisplayName=", "start=", "depend=", "env="}) {
        EXPECT_NE(out.find(option), std::string::npos) << out;
    }
    // No manager was started, nor asked anything.
    struct stat st {};
    // stat has to fail: the lock file and the registry database must both be missing from the
    // temporary root after all those commands.
    EXPECT_NE(::stat((root.Path() / "scm.lock").c_str(), &st), 0);
    EXPECT_NE(::stat((root.Path() / "registry.db").c_str(), &st), 0);
    ::setenv("KVETTO_ROOT", saved.c_str(), 1);
}

// Needs no manager either. The list mixes verbs with three options, and both kinds are looked up
// by the same rule.
TEST(ScVerbsTest, HelpListsEveryVerb) {
    const auto [code, out] = RunSc("--help");
    EXPECT_EQ(code, 0);
    for (const char* verb :
         {"query",         "queryex",      "qc",       "create",      "config",
          "start",         "stop",         "restart",  "pause",       "continue",
          "interrogate",   "control",      "delete",   "enumdepend",  "GetDisplayName",
          "GetKeyName",    "failure",      "qfailure", "failureflag", "qfailureflag",
          "description",   "qdescription", "shutdown", "log",         "--no-wait",
          "--status-code", "--timeout"}) {
        // The blank on each side keeps one name from passing for another: " start " is not found
        // in " restart ", nor " query " in " queryex ". An option may stand in brackets instead,
        // and then just the opening bracket before it is required, so "[--timeout N]" counts for
        // "--timeout".
        const bool listed = out.find(std::string(" ") + verb + " ") != std::string::npos ||
                            out.find(std::string("[") + verb) != std::string::npos;
        EXPECT_TRUE(listed) << verb;
    }
}

// The rows below are one script against one manager, not separate cases: each relies on the state
// the rows before it left. Moving, adding or removing a row that starts, stops or pauses a service
// can change what later rows should expect.
TEST_F(ScmTest, EachVerbAnswersWithItsOutputAndStatus) {
    // The path is put into binPath= inside two kinds of quotes. The shell takes off the single
    // quotes, and the double quotes reach kvetto-sc, so that a path with a blank in it still names
    // one program, with the service's name as its argument.
    const std::string host = ProgramDirectory() + "/scm_testhost";
    // Top depends on Upper and Upper on Base, which gives the rows a chain of three. Slow's host
    // is told to hang when stopped, for the timeout row, and Pair is of the shared type and is
    // never started, so it serves as the stopped service in the queries.
    for (const std::string& args :
         {"create Base binPath= '\"" + host + "\" Base' DisplayName= 'Base Service'",
          "create Upper binPath= '\"" + host + "\" Upper' depend= Base",
          "create Top binPath= '\"" + host + "\" Top' depend= Upper type= own",
          "create Slow binPath= '\"" + host + "\" --hang-on-stop Slow'",
          "create Pair binPath= '\"" + host + "\" Pair' type= share"}) {
        const auto [code, out] = RunSc(args);
        // Fatal, unlike the checks in the table: without these five services the rows after it
        // would fail for reasons of no interest.
        ASSERT_EQ(code, 0) << args << ": " << out;
    }
    // One command and what it must give. The strings in output and absent are searched for
    // separately, so their order within a row says nothing about their order in the text.
    struct Case {
        std::string args;
        // An exit status holds one byte, so a Windows error code arrives modulo 256: 1060 is 4 *
        // 256 + 36 and is seen as 36, 1051 as 27, 1062 as 38. The error's full number is therefore
        // checked in the output as well. For --status-code, 0 goes with RUNNING and 3 with
        // STOPPED.
        int code;
        std::vector<std::string> output;  // each must be there
        // Has a default so that rows with nothing to exclude can leave it out.
        std::vector<std::string> absent = {};
    } cases[] = {
        {"start Top", 0, {"SERVICE_NAME: Top"}},
        {"start Slow", 0, {"SERVICE_NAME: Slow"}},
        {"query Top --status-code", 0, {"RUNNING"}},
        // sc's order and words: the controls under the state, no hex of them.
        {"query Top",
         0,
         {"SERVICE_NAME: Top\n        TYPE               : 10   WIN32_OWN_PROCESS\n"
          "        STATE              : 4    RUNNING\n" +
          std::string(34, ' ') + "(STOPPABLE, PAUSABLE, ACCEPTS_SHUTDOWN)\n" +
          "        WIN32_EXIT_CODE    : 0  (0x0)\n"},
         {"CONTROLS_ACCEPTED", "DISPLAY_NAME"}},
        {"query Pair --status-code", 3, {"STOPPED"}},
        {"QUERY Pair", 0, {"STOPPED"}},
        {"query state= active", 0, {"SERVICE_NAME: Top", "SERVICE_NAME: Base"}, {"Pair"}},
        {"query state= inactive type= share",
         0,
         {"SERVICE_NAME: Pair\nDISPLAY_NAME: Pair\n        TYPE"},
         {"Top", "Base"}},
        // A pause is answered with where it got to; a second one, or a continue of a running
        // service, changes nothing.
        {"pause Top", 0, {"STATE              : 7    PAUSED\n"}},
        {"pause Top", 0, {"STATE              : 7    PAUSED\n"}},
        {"continue Top", 0, {"STATE              : 4    RUNNING\n"}},
        {"continue Top", 0, {"STATE              : 4    RUNNING\n"}},
        // A program named by a relative path is registered as told, with a warning; its
        // start fails with 2 and the manager's entry says why.
        {"create Relative binPath= 'scm_testhost Relative'",
         0,
         {"warning: binPath= names its program 'scm_testhost', which is not an absolute path",
          "fails with error 2", "[SC] CreateService SUCCESS: Relative"}},
        {"qc Relative", 0, {"BINARY_PATH_NAME   : scm_testhost Relative\n"}},
        {"start Relative", 1, {"StartService Relative failed: error 2:"}},
        {"log --service Relative",
         0,
         {"Cannot start the Relative service: its program 'scm_testhost' is not an absolute "
          "path; the path must be absolute"}},
        // A shell's single quotes group nothing here: said, and done as told.
        {"config Relative binPath= \"/bin/sh -c 'echo hi; exit 3'\"",
         0,
         {"warning: binPath= has single quotes outside double quotes",
          "split by Windows' rules, not a shell's",
          "binPath= \"/bin/sh -c \\\"echo hi; exit 3\\\"\"",
          "[SC] ChangeServiceConfig SUCCESS: Relative"},
         {"absolute path"}},
        {"config Relative binPath= '/bin/sh -c \"echo '\\''hi there'\\''; exit 3\"'",
         0,
         {"[SC] ChangeServiceConfig SUCCESS: Relative"},
         {"warning"}},
        {"query type= own state= inactive", 0, {}, {"Pair", "Top"}},
        {"queryex state= all type= all", 0, {"Pair", "Top", "PID"}},
        {"enumdepend Base",
         0,
         {"[SC] EnumDependentServices: entriesread = 2", "SERVICE_NAME: Top",
          "SERVICE_NAME: Upper"}},
        {"enumdepend Top", 0, {"entriesread = 0"}},
        {"GetDisplayName Base", 0, {"[SC] GetServiceDisplayName SUCCESS  Name = Base Service"}},
        {"GetDisplayName Nowhere", 36, {"error 1060"}},
        {"GetKeyName 'base SERVICE'", 0, {"[SC] GetServiceKeyName SUCCESS  Name = Base"}},
        {"GetKeyName 'No Such Display'", 36, {"error 1060", "No Such Display"}},
        {"stop Base",
         ERROR_DEPENDENT_SERVICES_RUNNING % 256,
         {"error 1051", "running services depend on Base (Top, Upper)",
          "stop Base --with-dependents\n"}},
        {"restart Base",
         ERROR_DEPENDENT_SERVICES_RUNNING % 256,
         {"error 1051", "stop Base --with-dependents and then start it"}},
        {"query type= share state= active", 0, {"No services match state= active type= share.\n"}},
        {"restart Top", 0, {"waiting for Top to stop", "stopped\n", "SERVICE_NAME: Top"}},
        // Stopped: no control accepted, nothing under way, whatever the host reported last.
        {"stop Top",
         0,
         {"STOPPED\n" + std::string(34, ' ') + "(NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)",
          "CHECKPOINT         : 0x0\n        WAIT_HINT          : 0x0\n"}},
        {"stop Top", ERROR_SERVICE_NOT_ACTIVE % 256, {"error 1062"}},
        {"restart Top", 0, {"SERVICE_NAME: Top"}, {"waiting"}},  // was stopped: a start
        {"stop Upper --no-wait", ERROR_DEPENDENT_SERVICES_RUNNING % 256, {"error 1051"}},
        {"stop Slow --timeout 1",
         ERROR_SERVICE_REQUEST_TIMEOUT % 256,
         {"waiting for Slow to stop (1 s at most)",
          "Slow has not stopped within 1 s (state "
          "STOP_PENDING)"}},
        {"stop Top --no-wait", 0, {"SERVICE_NAME: Top"}, {"waiting"}},
        {"query NoSuch --status-code", ERROR_SERVICE_DOES_NOT_EXIST % 256, {"error 1060"}},
        // An empty first argument is a service's name (the manager refuses it), not a filter.
        {"query ''", ERROR_INVALID_NAME % 256, {"error 123"}},
    };
    // How the state moves: "start Top" brings up Upper and Base too, so "stop Base" is refused
    // with both named. "stop Top" succeeds, a second one gives 1062, and "restart Top" then merely
    // starts it. As Top runs again, "stop Upper --no-wait" is refused before the last "stop Top
    // --no-wait".
    for (const Case& c : cases) {
        const auto [code, out] = RunSc(c.args);
        EXPECT_EQ(code, c.code) << c.args << ": " << out;
        for (const std::string& wanted : c.output) {
            EXPECT_NE(out.find(wanted), std::string::npos) << c.args << ": " << out;
        }
        // Guards against output that is right but too wide, such as a filter that lets through
        // services of another state, or a "waiting" line where the command should not wait.
        for (const std::string& unwanted : c.absent) {
            EXPECT_EQ(out.find(unwanted), std::string::npos) << c.args << ": " << out;
        }
    }
}

// stop --with-dependents: the running dependents stop first, those that need others before
// them, then the service; a dependent that was stopped is left out, and a stopped service
// still gets the manager's 1062.
TEST_F(ScmTest, StopWithDependentsStopsTheRunningDependentsFirst) {
    // Top needs Mid and Mid needs Base, so Top depends on Base only through Mid. Idle depends on
    // Base directly but is never started, which makes it the dependent that has to be left out.
    const std::string host = ProgramDirectory() + "/scm_testhost";
    // Starting Top is enough to have Mid and Base running as well. It is written as a std::string
    // because the others are strings: a list with elements of different types would give the loop
    // no type to deduce.
    for (const std::string& args :
         {"create Base binPath= '\"" + host + "\" Base'",
          "create Mid binPath= '\"" + host + "\" Mid' depend= Base DisplayName= 'Middle'",
          "create Top binPath= '\"" + host + "\" Top' depend= Mid DisplayName= 'Topmost'",
          "create Idle binPath= '\"" + host + "\" Idle' depend= Base", std::string("start Top")}) {
        const auto [code, out] = RunSc(args);
        // Later checks take a running chain for granted, so a failure to set it up ends the test.
        ASSERT_EQ(code, 0) << args << ": " << out;
    }
    const auto [code, out] = RunSc("stop Base --with-dependents");
    ASSERT_EQ(code, 0) << out;
    // The positions are kept, not just the fact that the lines were found, because their order is
    // compared below. Both lines name Base, the service asked for, although Top's direct
    // dependency is Mid.
    const size_t top = out.find("Stopped Top (Topmost), which depends on Base\n");
    const size_t mid = out.find("Stopped Mid (Middle), which depends on Base\n");
    ASSERT_NE(top, std::string::npos) << out;
    ASSERT_NE(mid, std::string::npos) << out;
    // A smaller offset means an earlier line. Top must be reported before Mid, since Mid cannot
    // stop while a running service depends on it.
    EXPECT_LT(top, mid) << out;
    EXPECT_EQ(out.find("Idle"), std::string::npos) << out;
    EXPECT_NE(out.find("SERVICE_NAME: Base"), std::string::npos) << out;
    for (const char* name : {"Base", "Mid", "Top", "Idle"}) {
        // An exit status of 3 means STOPPED, so one number per service checks the state without
        // reading the text. Idle gives 3 as well, as it never ran.
        EXPECT_EQ(RunSc(std::string("query ") + name + " --status-code").first, 3) << name;
    }
    // With everything stopped there are no dependents to deal with, and the option must not turn
    // the plain answer into a success: 1062 comes back as 1062 - 4 * 256 = 38.
    const auto [again, said] = RunSc("stop Base --with-dependents");
    EXPECT_EQ(again, static_cast<int>(ERROR_SERVICE_NOT_ACTIVE % 256)) << said;
    EXPECT_NE(said.find("error 1062"), std::string::npos) << said;
}

// `command` run by the shell with KVETTO_ROOT=`root`, as uid 65534 when `asNobody`: its
// exit status and what it printed on standard output and error.
std::pair<int, std::string> RunWithRoot(const std::string& command, const std::string& root,
                                        bool asNobody) {
    // The assignment before the command gives the variable to that command alone and leaves this
    // process's environment as it is. The root stands in single quotes, so it must not contain
    // one; the command goes in as it is, and its caller does the quoting.
    const std::string line = "KVETTO_ROOT='" + root + "' " + command + " 2>&1";
    // Runs the command and copies its output to a descriptor instead of a string, because as
    // nobody it is executed in a child process, whose memory this function could not read
    // afterwards. A pipe works the same way for both cases.
    const auto run = [&line](int out) {
        // Opened inside the lambda so that the shell is started by whichever process runs it and
        // takes over that process's user id.
        FILE* pipe = ::popen(line.c_str(), "r");
        char buffer[4096];
        size_t n = 0;
        while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            [[maybe_unused]] ssize_t written = ::write(out, buffer, n);
        }
        const int status = pipe != nullptr ? ::pclose(pipe) : -1;
        // 255 stands for a command that did not exit normally or a shell that could not be
        // started: the -1 set above for a null pipe does not count as a normal exit either.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    };
    int fds[2];
    if (::pipe(fds) != 0) {
        // A status of -1 matches no expected exit code, so the caller's own comparison reports
        // this failure, with the text as its explanation.
        return {-1, "no pipe"};
    }
    // What it prints is a few lines: the pipe holds them until the child has ended.
    const int status = asNobody ? RunAsNobody([&] { return run(fds[1]); }) : run(fds[1]);
    ::close(fds[1]);
    std::string output;
    char buffer[4096];
    // Reads until the end of the pipe. That end is seen because the writing side was closed just
    // before; with it still open in this process, read would wait for more instead of returning 0.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    return {status, output};
}

// The refusals a new user meets say what to do: the right that was refused and who has it,
// that no manager runs and how one starts, and where kvetto-scm was looked for by a tool
// copied with its library into a directory of its own. The codes stay Windows' own.
TEST_F(ScmTest, ErrorsSayWhatToDo) {
    // The directory receives the tool and its library but no kvetto-scm. The last row depends on
    // that absence, since it expects the message to name exactly this directory as the place
    // searched.
    ReachableCopies tool(
        {ProgramDirectory() + "/kvetto-sc", ProgramDirectory() + "/libkvwin32.so"});
    const std::string sc = tool.Path("kvetto-sc");
    TempDir idle;  // a root where no manager runs, open to every user as /var/lib/kvetto is
    ::chmod(idle.Str().c_str(), 0755);
    // Each row carries its own root and user, as the refusals differ by who asks and by whether a
    // manager runs for that root.
    struct Case {
        const char* what;
        bool asNobody;
        std::string root;
        std::string args;
        // Access denied is 5 and fits an exit status as it is; 1065 does not and arrives as 1065 -
        // 4 * 256 = 41.
        int code;
        std::vector<std::string> output;
    } cases[] = {
        {"a change by a user with query rights",
         true,
         root_->Str(),
         "config Lasting start= auto",
         ERROR_ACCESS_DENIED,
         {"error 5", "refused SC_MANAGER_ALL_ACCESS", "root", "--user"}},
        {"a user before any manager runs",
         true,
         idle.Str(),
         "query",
         ERROR_DATABASE_DOES_NOT_EXIST % 256,
         {"error 1065", "no manager runs for " + idle.Str(), "sudo kvetto-scm", "--user"}},
        {"root with no kvetto-scm to start",
         false,
         idle.Str(),
         "query",
         ERROR_DATABASE_DOES_NOT_EXIST % 256,
         {"error 1065", "no kvetto-scm at " + tool.Dir() + "/kvetto-scm"}},
    };
    // The first row tries to change this service, so it has to exist beforehand: the refusal must
    // be about the caller's rights and not about an unknown name.
    SC_HANDLE lasting = Create("Lasting", "Lasting");
    ASSERT_NE(lasting, nullptr) << GetLastError();
    for (const Case& c : cases) {
        // Rows that need another user are skipped where the test may not change its user id; the
        // remaining row still runs.
        if (c.asNobody && !CanDropPrivileges()) {
            continue;
        }
        const auto [code, out] = RunWithRoot("'" + sc + "' " + c.args, c.root, c.asNobody);
        EXPECT_EQ(code, c.code) << c.what << ": " << out;
        for (const std::string& wanted : c.output) {
            EXPECT_NE(out.find(wanted), std::string::npos) << c.what << ": " << out;
        }
    }
    // Nothing was changed, and no manager was started for the idle root.
    const auto [code, out] = RunSc("qc Lasting");
    // The refused command asked for start= auto, so finding DEMAND_START shows that the
    // configuration kept its value and that the error was not reported after the change was made.
    EXPECT_NE(out.find("DEMAND_START"), std::string::npos) << out;
    struct stat st {};
    EXPECT_NE(::stat((idle.Path() / "scm.lock").c_str(), &st), 0);
}

// The unprivileged attempt comes first, while there is still a manager to refuse it; the real
// shutdown ends the manager, and what follows can rely just on the log.
TEST_F(ScmTest, ShutdownStopsEveryServiceFirstAndOnlyForRoot) {
    SC_HANDLE service = Create("Lasting", "Lasting");
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceA(service, 0, nullptr));
    ASSERT_EQ(WaitState(service, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    // Closing the handle does not stop the service: it goes on running for the checks and the
    // shutdown below.
    CloseServiceHandle(service);
    if (CanDropPrivileges()) {
        // Each way to go wrong returns a number of its own, so the one value that comes back tells
        // the step: 10 no connection at all, 11 full access was granted, 12 the shutdown was
        // accepted, 13 it was refused with some other error. 0 is the refusal that is wanted.
        const int attack = RunAsNobody([] {
            SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
            if (manager == nullptr) {
                return 10;
            }
            if (OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS) != nullptr) {
                return 11;
            }
            // The handle was opened with the right to connect and nothing more, so this checks
            // that the shutdown itself is refused, in addition to the refusal of full access
            // above.
            if (kvwin32::ShutdownServiceManager(manager)) {
                return 12;
            }
            // Read straight after the refused call, as a later call could replace the error.
            return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 13;
        });
        EXPECT_EQ(attack, 0);
        const auto [code, out] = RunSc("query Lasting --status-code");
        // --status-code gives 0 for a running service, so this one number shows that both the
        // manager answers and the service still runs.
        EXPECT_EQ(code, 0) << "the manager and its service carry on: " << out;
    }
    const auto [code, out] = RunSc("shutdown");
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("[SC] Shutdown SUCCESS"), std::string::npos) << out;
    // The daemon ends by itself.
    const bool ended = daemon_.WaitExit(5000);
    // Not fatal: if the daemon is still there after 5 s, the log below is printed with the
    // failures and helps to see how far the shutdown got.
    EXPECT_TRUE(ended);
    // The service stopped (through its shutdown control) before the manager did.
    std::vector<kvwin32::EventLogRecord> records;
    std::string error;
    kvwin32::ReadEventLog({}, records, error);
    std::string log;
    // Joins the first string of every record, one to a line, so that one search finds an entry and
    // its offset gives its place in the log. A record with no strings adds an empty line.
    for (const auto& r : records) {
        log += (r.strings.empty() ? "" : r.strings[0]) + "\n";
    }
    const size_t stopped = log.find("The Lasting service entered the stopped state.");
    const size_t end = log.find("Service manager stopped");
    EXPECT_NE(stopped, std::string::npos) << log;
    EXPECT_NE(end, std::string::npos) << log;
    // The records were joined in the order they were read, so the offsets can be compared like
    // times: the service's last entry has to stand before the manager's.
    EXPECT_LT(stopped, end) << log;
    CloseServiceHandle(manager_);
    // Cleared because the handle has just been closed, so that no later use of the fixture's
    // member takes it for a valid one.
    manager_ = nullptr;
}

// kvetto-sc log -f, reading its output as it comes.
class Follower {
  public:
    // Starts the tool with its standard output on a pipe and returns without waiting for any
    // output. If the pipe cannot be made, both members stay at -1 and the object does nothing:
    // Until returns an empty string after its first failed round or its deadline.
    explicit Follower(const std::string& args) {
        int fds[2];
        // Close-on-exec keeps the child from inheriting both original descriptors. The copy made
        // as descriptor 1 below does not carry the flag, so it is the one that survives into the
        // tool.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        // With exec the shell is replaced by kvetto-sc, so pid_ is the tool's own process. Without
        // it the destructor's signal could reach a waiting shell while the tool went on following.
        const std::string command = "exec \"" + ProgramDirectory() + "/kvetto-sc\" " + args;
        // posix_spawn wants pointers to non-const characters but does not write to them, hence the
        // casts. The command string is a local that lives past the call, so its pointer stays
        // good.
        char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                        const_cast<char*>(command.c_str()), nullptr};
        if (::posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv, environ) != 0) {
            // After a failed spawn the value of the pid is unspecified, so it is put back to the
            // one that means no child.
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The writing end has been closed in this process by now, so the tool holds it alone and a
        // read here returns 0 once the tool has ended.
        fd_ = fds[0];
    }
    ~Follower() {
        // The test for a positive pid matters: kill with -1 would signal every process this user
        // may signal. The signal is followed by a wait, so no ended child is left behind; the wait
        // lasts until the tool has reacted.
        if (pid_ > 0) {
            ::kill(pid_, SIGINT);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // What it printed so far, once `wanted` is in it or 10 s have passed.
    std::string Until(const std::string& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (output_.find(wanted) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // Waits 100 ms at most per round, so the deadline is looked at again even when the
            // tool prints nothing; a plain read would block for as long as it stays silent.
            if (::poll(&p, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(fd_, buffer, sizeof buffer);
                // 0 means that the tool has ended and -1 that the read failed; neither brings more
                // text, so there is no point in waiting for the deadline.
                if (n <= 0) {
                    break;
                }
                output_.append(buffer, static_cast<size_t>(n));
            }
        }
        return output_;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string output_;
};

// First fills the log with a known sequence (running, a warning, an error from elsewhere) and asks
// for it in several ways, then follows it while new entries arrive.
TEST_F(ScmTest, TheLogShowsWhatItIsAskedForAndFollows) {
    SC_HANDLE service = Create("Logged", "Logged");
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceA(service, 0, nullptr));
    ASSERT_EQ(WaitState(service, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    // The manager writes its entries from a thread of its own: wait for this one.
    for (int i = 0; i < 500 && RunSc("log --service Logged").second.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The source has the service's name, and that is why --service Logged shows its entries next
    // to those the manager writes about the service.
    const HANDLE own = RegisterEventSourceA(nullptr, "Logged");
    ASSERT_NE(own, nullptr);
    LPCSTR warning[] = {"running low on tones"};
    ASSERT_TRUE(ReportEventA(own, EVENTLOG_WARNING_TYPE, 0, 5, nullptr, 1, 0, warning, nullptr));
    LPCSTR other[] = {"an unrelated error"};
    const HANDLE unrelated = RegisterEventSourceA(nullptr, "Elsewhere");
    // Written last on purpose: "log -n 1" expects this entry, and "log 2" this one and the warning
    // before it.
    ASSERT_TRUE(ReportEventA(unrelated, EVENTLOG_ERROR_TYPE, 0, 9, nullptr, 1, 0, other, nullptr));

    char tomorrow[32];
    // One day ahead, formatted as a local date. A start that lies in the future must give an empty
    // result and status 0, not an error.
    const std::time_t later = std::time(nullptr) + 86400;
    std::tm tm{};
    ::localtime_r(&later, &tm);
    std::strftime(tomorrow, sizeof tomorrow, "%Y-%m-%d", &tm);
    struct Case {
        std::string args;
        std::vector<std::string> output;
        std::vector<std::string> absent;
        size_t lines;  // 0: any number
    } cases[] = {
        {"log --service logged",
         {"Service Control Manager [7036] The Logged service entered the running state.",
          "Warning     Logged [5] running low on tones"},
         {"unrelated", "Service manager started"},
         2},
        {"log --type warning", {"running low on tones"}, {"unrelated", "entered the"}, 1},
        {"log --type ERROR --source elsewhere",
         {"Error       Elsewhere [9] an unrelated error"},
         {},
         1},
        {"log -n 1", {"an unrelated error"}, {}, 1},
        {"log 2", {"running low", "unrelated"}, {}, 2},
        {"log --since -1h --service Logged -n 1", {"running low on tones"}, {}, 1},
        {"log --since today --type info", {"entered the running state"}, {"tones"}, 0},
        {std::string("log --since ") + tomorrow, {}, {"Logged", "Elsewhere"}, 0},
    };
    // Two rows are easy to misread. "--service logged" in lower case must match the source Logged.
    // "--service Logged -n 1" must give the warning although the newest entry is Elsewhere's,
    // which shows that the filter is applied before the entries are counted.
    for (const Case& c : cases) {
        const auto [code, out] = RunSc(c.args);
        EXPECT_EQ(code, 0) << c.args << ": " << out;
        for (const std::string& wanted : c.output) {
            EXPECT_NE(out.find(wanted), std::string::npos) << c.args << ": " << out;
        }
        for (const std::string& unwanted : c.absent) {
            EXPECT_EQ(out.find(unwanted), std::string::npos) << c.args << ": " << out;
        }
        if (c.lines != 0) {
            EXPECT_EQ(Lines(out), c.lines) << c.args << ": " << out;
        }
    }

    // Following: the entries that come later appear as they are written, filtered.
    Follower follower("log -f -n 1 --service Logged");
    // Waiting for the old entry does more than check -n 1: once it has been printed, the follower
    // is known to be running, and the entries written from here on are new to it.
    EXPECT_NE(follower.Until("running low on tones").find("running low on tones"),
              std::string::npos);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    // Written before the last entry from Logged, so that by the time the follower shows that last
    // one it has already passed this one over.
    ASSERT_TRUE(ReportEventA(unrelated, EVENTLOG_ERROR_TYPE, 0, 9, nullptr, 1, 0, other, nullptr));
    LPCSTR last[] = {"the last tone"};
    ASSERT_TRUE(ReportEventA(own, EVENTLOG_INFORMATION_TYPE, 0, 6, nullptr, 1, 0, last, nullptr));
    const std::string followed = follower.Until("the last tone");
    EXPECT_NE(followed.find("The Logged service entered the stopped state."), std::string::npos)
        << followed;
    EXPECT_NE(followed.find("the last tone"), std::string::npos) << followed;
    // This absence means something because the text was awaited up to "the last tone", which was
    // logged after the unrelated error.
    EXPECT_EQ(followed.find("unrelated"), std::string::npos) << followed;
    DeregisterEventSource(own);
    DeregisterEventSource(unrelated);
    CloseServiceHandle(service);
}

// kvetto-sc's standard output alone (its errors go to /dev/null) and its exit status.
std::pair<int, std::string> RunScOutput(const std::string& args) {
    const std::string command = ProgramDirectory() + "/kvetto-sc " + args + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    // A pipe that could not be opened skips the loop and leaves the output empty; the -1 returned
    // below then fails the caller's check of the status.
    for (size_t n = 0; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Checks the status and the syntax for its callers. The checks are EXPECT because the fatal ones
// need a function that returns nothing, so after a failure the caller still receives a value.
nlohmann::json ParsedJson(const std::string& args) {
    const auto [code, out] = RunScOutput(args);
    EXPECT_EQ(code, 0) << args << ": " << out;
    // The last argument turns exceptions off: text that is no JSON gives a discarded value, which
    // the next check reports together with the text.
    const nlohmann::json value = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << args << ": " << out;
    return value;
}

// --json gives scripts the stored text exactly: quotes, a backslash, a line end, a control
// character and non-ASCII text come back as written (the text output escapes them for a
// terminal; here the JSON writer does), and bytes that are no UTF-8 come back replaced
// rather than failing the command. Errors stay on standard error with the usual status.
TEST_F(ScmTest, JsonGivesTheStoredTextAsItIs) {
    // The literal is split before the "e" because a hex escape takes in every hex digit that
    // follows: "\x9fe" would be read as one number too large for a character.
    const std::string awkward =
        "say \"hi\" to C:\\tones\nnext line\x01 Gr\xc3\xbc\xc3\x9f"
        "e \xe2\x9c\x93";
    SC_HANDLE service = Create("Json", "Json");
    ASSERT_NE(service, nullptr);
    // Two actions with different delays, in milliseconds, so that the qfailure check below would
    // notice a swapped order or a lost entry.
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 1500}, {SC_ACTION_NONE, 0}};
    SERVICE_FAILURE_ACTIONSA failure{};
    failure.dwResetPeriod = 60;
    failure.cActions = 2;
    failure.lpsaActions = actions;
    ASSERT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
    ASSERT_TRUE(StartServiceA(service, 0, nullptr));
    ASSERT_EQ(WaitState(service, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);

    // Stored is what the service is given and shown is what must come back. For the second row,
    // neither \xff nor \xfe can occur in UTF-8, and each is replaced by its own U+FFFD, the three
    // bytes ef bf bd, so two bad bytes become two replacement characters.
    struct DescriptionCase {
        std::string stored;
        std::string shown;
    } descriptions[] = {
        {awkward, awkward},
        {"bad \xff\xfe bytes", "bad \xef\xbf\xbd\xef\xbf\xbd bytes"},
    };
    for (const DescriptionCase& c : descriptions) {
        SERVICE_DESCRIPTIONA description{const_cast<char*>(c.stored.c_str())};
        ASSERT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description));
        const nlohmann::json got = ParsedJson("qdescription Json --json");
        // The second argument of value is what a missing field yields. The defaults in this test
        // differ from the expected values, so a field that is absent fails the check just as a
        // wrong one does.
        EXPECT_EQ(got.value("name", ""), "Json") << got;
        EXPECT_EQ(got.value("description", ""), c.shown) << got;
    }

    for (const char* verb : {"query", "queryex"}) {
        const bool ex = std::string(verb) == "queryex";
        const nlohmann::json one = ParsedJson(std::string(verb) + " Json --json");
        // A query for one named service still gives an array, with one element. The check is fatal
        // because the lines below index that element.
        ASSERT_TRUE(one.is_array() && one.size() == 1u) << verb << ": " << one;
        EXPECT_EQ(one[0].value("name", ""), "Json");
        EXPECT_EQ(one[0].value("state", ""), "RUNNING");
        EXPECT_EQ(one[0].value("type", ""), "WIN32_OWN_PROCESS");
        EXPECT_EQ(one[0]["controls_accepted"],
                  nlohmann::json::array({"STOP", "PAUSE_CONTINUE", "SHUTDOWN"}));
        // The expected value is 0, so the default is 1: with 0 as the default a missing field
        // would pass unseen.
        EXPECT_EQ(one[0].value("win32_exit_code", 1u), 0u);
        EXPECT_TRUE(one[0].contains("checkpoint") && one[0].contains("wait_hint"));
        // queryex has the process id and the flags, and query must not have them; comparing with
        // ex checks both directions in one line.
        EXPECT_EQ(one[0].contains("pid"), ex) << one;
        EXPECT_EQ(one[0].contains("flags"), ex) << one;
        // The display name belongs to the list form and is left out when one service is asked for
        // by name.
        EXPECT_FALSE(one[0].contains("display_name")) << one;
        if (ex) {
            EXPECT_GT(one[0].value("pid", 0u), 0u) << one;
        }
        // The list: every service with its display name.
        const nlohmann::json all = ParsedJson(std::string(verb) + " state= active --json");
        ASSERT_TRUE(all.is_array()) << all;
        bool found = false;
        for (const nlohmann::json& entry : all) {
            // Looks for one entry with both names right and ignores the others, so further active
            // services do not disturb the check.
            found = found || (entry.value("name", "") == "Json" &&
                              entry.value("display_name", "") == "Json");
        }
        EXPECT_TRUE(found) << all;
    }

    const nlohmann::json config = ParsedJson("qc Json --json");
    EXPECT_EQ(config.value("name", ""), "Json");
    EXPECT_EQ(config.value("start_type", ""), "DEMAND_START");
    EXPECT_EQ(config.value("error_control", ""), "NORMAL");
    EXPECT_NE(config.value("binary_path_name", "").find("scm_testhost"), std::string::npos)
        << config;
    EXPECT_TRUE(config["dependencies"].is_array() && config["environment"].is_array()) << config;

    const nlohmann::json failed = ParsedJson("qfailure Json --json");
    EXPECT_EQ(failed.value("reset_period", 0u), 60u) << failed;
    // Compares the whole array, so the order, the number of actions and the absence of extra
    // fields are checked too.
    EXPECT_EQ(failed["actions"], nlohmann::json::parse(R"([{"type": "RESTART", "delay": 1500},
                                                           {"type": "NONE", "delay": 0}])"))
        << failed;

    // The log: an entry with awkward strings and raw data, written by this process.
    const HANDLE source = RegisterEventSourceA(nullptr, "JsonSource");
    ASSERT_NE(source, nullptr);
    LPCSTR strings[] = {awkward.c_str(), "second"};
    // Starts with a zero byte, so the data would be lost if it were handled as a C string. The
    // length is passed separately, and the three bytes must come back as two hex digits each: 00,
    // 7f, ff.
    const char data[] = {'\x00', '\x7f', '\xff'};
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_WARNING_TYPE, 0, 77, nullptr, 2, sizeof data, strings,
                             const_cast<char*>(data)));
    DeregisterEventSource(source);
    const nlohmann::json entries = ParsedJson("log --source JsonSource --json");
    ASSERT_TRUE(entries.is_array() && entries.size() == 1u) << entries;
    const nlohmann::json& entry = entries[0];
    // The message is the entry's strings joined with a blank, since this source has no message
    // file registered to give them a text.
    EXPECT_EQ(entry.value("message", ""), awkward + " second") << entry;
    EXPECT_EQ(entry.value("source", ""), "JsonSource");
    EXPECT_EQ(entry.value("type", ""), "Warning");
    EXPECT_EQ(entry.value("event_id", 0u), 77u);
    EXPECT_EQ(entry.value("data", ""), "007fff");
    EXPECT_GT(entry.value("record_number", 0), 0);
    // ISO 8601 in UTC: 2026-01-31T12:00:00Z.
    const std::string time = entry.value("time", "");
    // The length follows from the form: 10 characters of date, the T at index 10, 8 of time and
    // the final Z make 20, which leaves no room for fractions of a second.
    EXPECT_TRUE(time.size() == 20u && time[10] == 'T' && time.back() == 'Z') << time;

    // A failure prints no JSON: its error goes to standard error, with the usual status.
    const auto [code, out] = RunScOutput("qc NoSuch --json");
    EXPECT_EQ(code, ERROR_SERVICE_DOES_NOT_EXIST % 256);
    // Empty, not an empty array or an error object: a script can tell failure by the status, and
    // the message itself is checked through RunSc, which sees standard error.
    EXPECT_EQ(out, "");
    EXPECT_NE(RunSc("qc NoSuch --json").second.find("error 1060"), std::string::npos);
    // stop takes no --json, so this is a usage error with status 2, and the service is left alone.
    const auto [usage, said] = RunSc("stop Json --json");
    EXPECT_EQ(usage, 2) << said;
    CloseServiceHandle(service);
}

// A source registered as a Windows installer registers it, with the message file its
// message compiler wrote: kvetto-sc log shows an entry's message with its strings in place,
// and --json has it as formatted_message beside the fields it always had. A missing file, a
// malformed one, an id the table lacks and a file the reader may not read leave the entry
// its strings, as before; a user reads HKLM through the manager and the files as himself.
TEST_F(ScmTest, TheLogShowsTheMessagesOfTheSourcesMessageFiles) {
    // The copies lie where another user can reach them, which the rows run as nobody need for the
    // tool, its library and the message files written beside them.
    ReachableCopies tool(
        {ProgramDirectory() + "/kvetto-sc", ProgramDirectory() + "/libkvwin32.so"});
    const std::string dir = tool.Dir();
    const struct {
        const char* name;
        std::string content;
        mode_t mode;
    } files[] = {
        {"MSG00409.bin", TestMessageTable(), 0644},
        {"private.bin", TestMessageTable(), 0600},
        {"bad.bin", TestMessageTable().substr(0, 40), 0644},
    };
    for (const auto& file : files) {
        WriteFile(dir + "/" + file.name, file.content);
        // The mode is set explicitly after writing, so it does not depend on the umask. With 0600,
        // private.bin can be read by its owner but not by the user the later rows switch to.
        ASSERT_EQ(::chmod((dir + "/" + file.name).c_str(), file.mode), 0);
    }
    // The registry value for Tone names this variable between percent signs. The commands started
    // below inherit it, and it is they who have to expand it.
    ASSERT_EQ(::setenv("KVTEST_MESSAGES", dir.c_str(), 1), 0);
    const struct {
        const char* source;
        DWORD type;
        // Empty means that the source was registered by an earlier row, so the three Tone entries
        // share one registration and the first of them must stay first.
        std::string files;
        DWORD id;
        std::vector<const char*> strings;
    } entries[] = {
        {"Tone", REG_EXPAND_SZ, "%KVTEST_MESSAGES%/MSG00409.bin", kMsgStarted, {"Tone", "4"}},
        {"Tone", REG_EXPAND_SZ, "", kMsgCannotOpen, {"/srv/x", "denied", "5"}},
        {"Tone", REG_EXPAND_SZ, "", 5, {"no message 5"}},
        {"Private", REG_SZ, dir + "/private.bin", kMsgStarted, {"Private", "1"}},
        {"Missing", REG_SZ, dir + "/missing.bin", kMsgStarted, {"Missing", "2"}},
        {"Broken", REG_SZ, dir + "/bad.bin", kMsgStarted, {"Broken", "3"}},
    };
    for (const auto& e : entries) {
        if (!e.files.empty()) {
            HKEY key = nullptr;
            const std::string path =
                std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") +
                e.source;
            ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            // The size includes the terminating zero, as the registry's string types expect. The
            // type comes from the row: REG_EXPAND_SZ for the path with a variable in it, REG_SZ
            // for the plain paths.
            ASSERT_EQ(RegSetValueExA(key, "EventMessageFile", 0, e.type,
                                     reinterpret_cast<const BYTE*>(e.files.c_str()),
                                     static_cast<DWORD>(e.files.size() + 1)),
                      ERROR_SUCCESS);
            RegCloseKey(key);
        }
        const HANDLE source = RegisterEventSourceA(nullptr, e.source);
        ASSERT_NE(source, nullptr);
        // A copy, because the row is const and ReportEventA takes a pointer to non-const elements.
        std::vector<const char*> strings = e.strings;
        ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, e.id, nullptr,
                                 static_cast<WORD>(strings.size()), 0, strings.data(), nullptr));
        DeregisterEventSource(source);
    }

    const std::string started = "[1073741825] The Tone service started with 4 workers.";
    // The text output shows the line end and the tab as the visible escapes \r\n and \t, so one
    // entry stays on one line. The third string, "5", appears as 0005, so the message's format for
    // it is applied and the string is not merely pasted in.
    const std::string cannotOpen = "[3221225474] Cannot open /srv/x:\\r\\ndenied\\t(code 0005)";
    // The same sources are read by two users. Private gives the full message to the test's own
    // user, who wrote the file, and its bare strings to nobody, with the reason shown by
    // --verbose.
    const struct {
        const char* what;
        bool asNobody;
        std::string args;
        std::vector<std::string> output;
    } rows[] = {
        {"messages with their strings, and the strings of an id the table lacks",
         false,
         "log --source Tone",
         {started, cannotOpen, "[5] no message 5"}},
        {"a file only root may read",
         false,
         "log --source Private",
         {"[1073741825] The Private service started with 1 workers."}},
        {"a missing file",
         false,
         "log --source Missing --verbose",
         {"[1073741825] Missing 2", "missing.bin not used: No such file or directory"}},
        {"a malformed file", false, "log --source Broken", {"[1073741825] Broken 3"}},
        {"a user, through the manager", true, "log --source Tone", {started, cannotOpen}},
        {"a user who may not read the file",
         true,
         "log --source Private --verbose",
         {"[1073741825] Private 1", "private.bin not used: Permission denied"}},
    };
    for (const auto& row : rows) {
        if (row.asNobody && !CanDropPrivileges()) {
            continue;
        }
        const auto [code, out] =
            RunWithRoot("'" + tool.Path("kvetto-sc") + "' " + row.args, root_->Str(), row.asNobody);
        // Status 0 is wanted even where a message file is missing, malformed or unreadable: that
        // costs the entry its text but is no failure of the command.
        EXPECT_EQ(code, 0) << row.what << ": " << out;
        for (const std::string& wanted : row.output) {
            EXPECT_NE(out.find(wanted), std::string::npos) << row.what << ": " << out;
        }
    }

    // --json: every field as before (message: the strings joined), and the message beside.
    const nlohmann::json json = ParsedJson("log --source Tone --json");
    // Three entries, in the order in which they were written. The checks below index them by that
    // order, hence the fatal check of the size.
    ASSERT_TRUE(json.is_array() && json.size() == 3u) << json;
    EXPECT_EQ(json[0].value("formatted_message", ""), "The Tone service started with 4 workers.");
    EXPECT_EQ(json[0].value("message", ""), "Tone 4");
    EXPECT_EQ(json[0].value("event_id", 0u), kMsgStarted);
    // The JSON value holds the real carriage return, line feed and tab, where the text output
    // above has them escaped.
    EXPECT_EQ(json[1].value("formatted_message", ""), "Cannot open /srv/x:\r\ndenied\t(code 0005)");
    // For id 5, which the table does not have, the field is left out altogether, so a script can
    // tell a missing text from an empty one.
    EXPECT_FALSE(json[2].contains("formatted_message")) << json[2];
    EXPECT_EQ(json[2].value("message", ""), "no message 5");
    for (const char* field : {"record_number", "time", "type", "source", "uid", "event_id"}) {
        EXPECT_TRUE(json[0].contains(field)) << field;
    }
    ::unsetenv("KVTEST_MESSAGES");
}

// What the manager itself logs about a service (source kvetto-scm: a host it cannot run, one
// that never connects, a restart after a failure) is in that service's log, and in no other
// service's.
TEST_F(ScmTest, TheLogOfAServiceHoldsWhyTheManagerFailedIt) {
    // Creating the service succeeds although the program does not exist; the path is put to the
    // test when the service is started, and that is the failure the log has to explain.
    SC_HANDLE bad =
        CreateServiceA(manager_, "Bad2", "Bad2", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/no/such/file", nullptr,
                       nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(bad, nullptr) << GetLastError();
    EXPECT_FALSE(StartServiceA(bad, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    CloseServiceHandle(bad);

    SC_HANDLE mute = Create("Mute", "--hang Mute");
    ASSERT_NE(mute, nullptr);
    // The host is told to hang, so this call comes back only when the manager has given up waiting
    // for it to connect.
    EXPECT_FALSE(StartServiceA(mute, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));

    SC_HANDLE phoenix = Create("Phoenix", "Phoenix");
    ASSERT_NE(phoenix, nullptr);
    SC_ACTION restart{SC_ACTION_RESTART, 100};
    // The fields in order: a reset period of 86400 s, no reboot message, no command, and one
    // action, a restart after 100 ms.
    SERVICE_FAILURE_ACTIONSA actions{86400, nullptr, nullptr, 1, &restart};
    ASSERT_TRUE(ChangeServiceConfig2A(phoenix, SERVICE_CONFIG_FAILURE_ACTIONS, &actions))
        << GetLastError();
    ASSERT_TRUE(StartServiceA(phoenix, 0, nullptr)) << GetLastError();
    // The service has to be up before the next control is sent, so that its end counts as a
    // failure of a running service and sets off the restart.
    ASSERT_EQ(WaitState(phoenix, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(phoenix, 254, &status)) << GetLastError();  // the host crashes

    const struct {
        // The second row spells its service "mute", so the filter is checked without regard to
        // case here too.
        const char* service;
        std::string wanted;
    } rows[] = {
        {"Bad2",
         "Error       kvetto-scm [0] Cannot run /no/such/file for the Bad2 service: No such file "
         "or directory"},
        {"mute",
         "Error       kvetto-scm [0] The Mute service did not connect to the manager in "
         "time"},
        {"Phoenix",
         "Information kvetto-scm [0] The Phoenix service was restarted after its failure"},
    };
    for (const auto& row : rows) {
        const std::string args = std::string("log -n 100 --service ") + row.service;
        // The manager writes its entries from a thread of its own, the restart after 100 ms.
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // out starts empty, so the log is read at least once. Each round replaces the text instead
        // of adding to it, and the last one read is used by the checks below.
        while (out.find(row.wanted) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            out = RunSc(args).second;
        }
        EXPECT_NE(out.find(row.wanted), std::string::npos)
            << "waited 10 s for the entry in " << args << ": " << out;
        for (const auto& other : rows) {
            // Compares addresses to leave out the row's own entry. That works because both loops
            // take the rows by reference; with copies the row would be compared with itself and
            // fail.
            if (&other != &row) {
                EXPECT_EQ(out.find(other.wanted), std::string::npos) << args << ": " << out;
            }
        }
    }
}

}  // namespace
}  // namespace kvtest
