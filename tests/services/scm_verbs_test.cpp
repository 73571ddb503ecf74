// kvetto-sc's verbs, each with its arguments, its output and its exit status, against a
// manager of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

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

std::pair<int, std::string> Tool(const std::string& args) {
    const std::string command = ProgramDirectory() + "/kvetto-sc " + args + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[512];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

size_t Lines(const std::string& text) {
    size_t lines = 0;
    for (const char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    return lines;
}

TEST(ScVerbsTest, ACommandLineMistakeIsAUsageErrorBeforeAnythingConnects) {
    TempDir root;
    const std::string saved = kvwin32::PlatformRoot();
    ::setenv("KVETTO_ROOT", root.Str().c_str(), 1);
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
        "stop A --no-wait --timeout",
        "start",
        "delete A --status-code",
        "control A 300",
        "enumdepend",
        "GetKeyName",
        "shutdown now",
        "failureflag A 2",
    };
    for (const char* args : cases) {
        const auto [code, out] = Tool(args);
        EXPECT_EQ(code, 2) << args << ": " << out;
        EXPECT_EQ(Lines(out), 1u) << args << ": " << out;
        EXPECT_NE(out.find("(try --help)"), std::string::npos) << args << ": " << out;
    }
    // No manager was started, nor asked anything.
    struct stat st {};
    EXPECT_NE(::stat((root.Path() / "scm.lock").c_str(), &st), 0);
    EXPECT_NE(::stat((root.Path() / "registry.db").c_str(), &st), 0);
    ::setenv("KVETTO_ROOT", saved.c_str(), 1);
}

TEST(ScVerbsTest, HelpListsEveryVerb) {
    const auto [code, out] = Tool("--help");
    EXPECT_EQ(code, 0);
    for (const char* verb :
         {"query",         "queryex",      "qc",       "create",      "config",
          "start",         "stop",         "restart",  "pause",       "continue",
          "interrogate",   "control",      "delete",   "enumdepend",  "GetDisplayName",
          "GetKeyName",    "failure",      "qfailure", "failureflag", "qfailureflag",
          "description",   "qdescription", "shutdown", "log",         "--no-wait",
          "--status-code", "--timeout"}) {
        const bool listed = out.find(std::string(" ") + verb + " ") != std::string::npos ||
                            out.find(std::string("[") + verb) != std::string::npos;
        EXPECT_TRUE(listed) << verb;
    }
}

TEST_F(ScmTest, EachVerbAnswersWithItsOutputAndStatus) {
    const std::string host = ProgramDirectory() + "/scm_testhost";
    for (const std::string& args :
         {"create Base binPath= '\"" + host + "\" Base' DisplayName= 'Base Service'",
          "create Upper binPath= '\"" + host + "\" Upper' depend= Base",
          "create Top binPath= '\"" + host + "\" Top' depend= Upper type= own",
          "create Slow binPath= '\"" + host + "\" --hang-on-stop Slow'",
          "create Pair binPath= '\"" + host + "\" Pair' type= share"}) {
        const auto [code, out] = Tool(args);
        ASSERT_EQ(code, 0) << args << ": " << out;
    }
    struct Case {
        std::string args;
        int code;
        std::vector<std::string> output;  // each must be there
        std::vector<std::string> absent = {};
    } cases[] = {
        {"start Top", 0, {"SERVICE_NAME: Top"}},
        {"start Slow", 0, {"SERVICE_NAME: Slow"}},
        {"query Top --status-code", 0, {"RUNNING"}},
        {"query Pair --status-code", 3, {"STOPPED"}},
        {"QUERY Pair", 0, {"STOPPED"}},
        {"query state= active", 0, {"SERVICE_NAME: Top", "SERVICE_NAME: Base"}, {"Pair"}},
        {"query state= inactive type= share", 0, {"SERVICE_NAME: Pair"}, {"Top", "Base"}},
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
        {"stop Base", ERROR_DEPENDENT_SERVICES_RUNNING % 256, {"error 1051"}},
        {"restart Top", 0, {"waiting for Top to stop", "SERVICE_NAME: Top", "START_PENDING"}},
        {"stop Top", 0, {"STOPPED"}},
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
    };
    for (const Case& c : cases) {
        const auto [code, out] = Tool(c.args);
        EXPECT_EQ(code, c.code) << c.args << ": " << out;
        for (const std::string& wanted : c.output) {
            EXPECT_NE(out.find(wanted), std::string::npos) << c.args << ": " << out;
        }
        for (const std::string& unwanted : c.absent) {
            EXPECT_EQ(out.find(unwanted), std::string::npos) << c.args << ": " << out;
        }
    }
}

TEST_F(ScmTest, ShutdownStopsEveryServiceFirstAndOnlyForRoot) {
    SC_HANDLE service = Create("Lasting", "Lasting");
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceA(service, 0, nullptr));
    ASSERT_EQ(WaitState(service, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    CloseServiceHandle(service);
    if (CanDropPrivileges()) {
        const int attack = RunAsNobody([] {
            SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
            if (manager == nullptr) {
                return 10;
            }
            if (OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS) != nullptr) {
                return 11;
            }
            if (kvwin32::ShutdownServiceManager(manager)) {
                return 12;
            }
            return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 13;
        });
        EXPECT_EQ(attack, 0);
        const auto [code, out] = Tool("query Lasting --status-code");
        EXPECT_EQ(code, 0) << "the manager and its service carry on: " << out;
    }
    const auto [code, out] = Tool("shutdown");
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("[SC] Shutdown SUCCESS"), std::string::npos) << out;
    // The daemon ends by itself.
    const bool ended = daemon_.WaitExit(5000);
    EXPECT_TRUE(ended);
    // The service stopped (through its shutdown control) before the manager did.
    std::vector<kvwin32::EventLogRecord> records;
    std::string error;
    kvwin32::ReadEventLog({}, records, error);
    std::string log;
    for (const auto& r : records) {
        log += (r.strings.empty() ? "" : r.strings[0]) + "\n";
    }
    const size_t stopped = log.find("The Lasting service entered the stopped state.");
    const size_t end = log.find("Service manager stopped");
    EXPECT_NE(stopped, std::string::npos) << log;
    EXPECT_NE(end, std::string::npos) << log;
    EXPECT_LT(stopped, end) << log;
    CloseServiceHandle(manager_);
    manager_ = nullptr;
}

}  // namespace
}  // namespace kvtest
