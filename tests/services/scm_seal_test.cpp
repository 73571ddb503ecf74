// A service is sealed: a host gets only what its launch builds (descriptors 0, 1, 2 and its
// channel, a built environment), whoever started the manager; nothing a service started
// outlives it, in a cgroup leaf or by its process group; a crash loop stops after a burst
// of starts. Each case also checks that root's other service kept running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/services/ScmFixture.h"
#include "tests/support/Untrusted.h"
#include "win32/eventlog.h"

extern char** environ;

namespace kvtest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The texts of the entries of one source (a service's own output) or, with an empty
// source, of every entry.
std::vector<std::string> Entries(const std::string& source) {
    kvwin32::EventLogQuery query;
    query.source = source;
    std::vector<kvwin32::EventLogRecord> records;
    std::string error;
    kvwin32::ReadEventLog(query, records, error);
    std::vector<std::string> texts;
    for (const auto& record : records) {
        texts.push_back(record.strings.empty() ? "" : record.strings[0]);
    }
    return texts;
}

size_t CountContaining(const std::vector<std::string>& texts, const std::string& part) {
    size_t count = 0;
    for (const auto& text : texts) {
        count += text.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

// Waits (10 s at most) until `count` entries of `source` contain `part`.
std::vector<std::string> AwaitEntries(const std::string& source, const std::string& part,
                                      size_t count = 1) {
    std::vector<std::string> texts;
    for (int i = 0; i < 1000; ++i) {
        texts = Entries(source);
        if (CountContaining(texts, part) >= count) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return texts;
}

bool Alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

// Waits (10 s at most) until none of `pids` runs.
bool AllGone(const std::vector<pid_t>& pids) {
    for (int i = 0; i < 1000; ++i) {
        if (std::none_of(pids.begin(), pids.end(), Alive)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// How the manager of a case is started: by the test as systemd would, or on demand by a
// root client that holds a secret file open and has variables of its own.
enum class Started { kForeground, kOnDemand };
// Where the processes of a service are kept.
enum class Path { kCgroup, kProcessGroup };

class SealTest : public ScmTest {
  protected:
    void SetUp() override {}  // each case starts its manager its own way

    void StartManager(Started started, Path path) {
        savedRoot_ = kvwin32::PlatformRoot();
        root_ = std::make_unique<TempDir>();
        ::setenv("KVETTO_ROOT", root_->Str().c_str(), 1);
        WriteFile(root_->Path() / "platform.ini",
                  std::string("[ServiceManager]\nStartTimeout=1500\nShutdownTimeout=3000\n"
                              "KillGracePeriod=300\nCgroups=") +
                      (path == Path::kCgroup ? "1" : "0") + "\n");
        if (started == Started::kForeground) {
            ASSERT_TRUE(daemon_.Start());
        } else {
            StartOnDemand();
        }
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr) << GetLastError();
        managerPid_ = ManagerPid();
        ASSERT_GT(managerPid_, 0);
        // Root's other service, which every case checks.
        other_ = Create("RootOther", "RootOther");
        ASSERT_NE(other_, nullptr) << GetLastError();
        ASSERT_TRUE(StartServiceA(other_, 0, nullptr)) << GetLastError();
        ASSERT_EQ(WaitState(other_, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
        otherPid_ = HostPid(other_);
    }

    // What a root shell did: `( exec 9<secret; TOKEN=... kvetto-sc query )`.
    void StartOnDemand() {
        const std::string secret = (root_->Path() / "secret").string();
        WriteFile(secret, "root's secret\n");
        ::chmod(secret.c_str(), 0600);
        const pid_t client = ::fork();
        if (client == 0) {
            const int fd = ::open(secret.c_str(), O_RDONLY);
            ::dup2(fd, 9);
            ::setenv("ROOT_API_TOKEN", "hunter2", 1);
            const std::string tool = ProgramDirectory() + "/kvetto-sc";
            ::execl(tool.c_str(), "kvetto-sc", "query", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(client, &status, 0), client);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        onDemand_ = true;
    }

    pid_t ManagerPid() {
        if (daemon_.Pid() > 0) {
            return daemon_.Pid();
        }
        return static_cast<pid_t>(std::atol(ReadRootFile("scm.lock").c_str()));
    }

    void TearDown() override {
        if (other_ != nullptr) {
            CloseServiceHandle(other_);
        }
        if (onDemand_ && managerPid_ > 0) {
            ::kill(managerPid_, SIGTERM);
            EXPECT_TRUE(AllGone({managerPid_})) << "the manager started on demand did not end";
        }
        ScmTest::TearDown();
    }

    void ExpectOtherRunning() {
        SERVICE_STATUS status{};
        ASSERT_TRUE(QueryServiceStatus(other_, &status)) << GetLastError();
        EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
        EXPECT_EQ(HostPid(other_), otherPid_);
        EXPECT_TRUE(Alive(otherPid_));
    }

    // The test host and the layer copied where uid 65534 may run them.
    std::string ReachableHost() {
        const fs::path bin = root_->Path() / "bin";
        fs::create_directories(bin);
        for (const char* name : {"scm_testhost", "libkvwin32.so"}) {
            fs::copy_file(fs::path(ProgramDirectory()) / name, bin / name,
                          fs::copy_options::overwrite_existing);
        }
        ::chmod(root_->Str().c_str(), 0755);
        ::chmod(bin.c_str(), 0755);
        return "\"" + (bin / "scm_testhost").string() + "\"";
    }

    // The pids a host announced ("left PID"), once there are `count` of them.
    std::vector<pid_t> LeftBehind(const std::string& service, size_t count) {
        std::vector<pid_t> pids;
        for (const auto& text : AwaitEntries(service, "left ", count)) {
            if (text.compare(0, 5, "left ") == 0) {
                pids.push_back(static_cast<pid_t>(std::atol(text.c_str() + 5)));
            }
        }
        return pids;
    }

    bool InCgroup() {
        return CountContaining(AwaitEntries("kvetto-scm", "Service manager started"),
                               "kept in a cgroup") > 0;
    }

    SC_HANDLE other_ = nullptr;
    pid_t otherPid_ = 0;
    pid_t managerPid_ = 0;
    bool onDemand_ = false;
};

// ---- (1) A host under uid 65534 gets only what its launch builds -------------------------

class SealedLaunch : public SealTest, public testing::WithParamInterface<Started> {};

TEST_P(SealedLaunch, AHostOfNobodySeesOnlyItsDescriptorsAndTheBuiltEnvironment) {
    if (!CanDropPrivileges()) {
        GTEST_SKIP() << "only root can run a service under another account";
    }
    // The test's own descriptor and variable, which a manager it started could inherit.
    const int leak = ::open("/dev/null", O_RDONLY);
    ::setenv("ROOT_API_TOKEN", "hunter2", 1);
    StartManager(GetParam(), Path::kCgroup);
    ::unsetenv("ROOT_API_TOKEN");
    ::close(leak);
    if (HasFatalFailure()) {
        return;
    }
    const std::string command = ReachableHost() + " --print-seal --print-child-seal Sealed";
    SC_HANDLE service =
        CreateServiceA(manager_, "Sealed", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr,
                       nullptr, nullptr, ".\\nobody", nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    char environment[] = "GREETING=hello world\0LANG=de_DE.UTF-8\0";
    KV_SERVICE_ENVIRONMENTA info{environment};
    ASSERT_TRUE(ChangeServiceConfig2A(service, KV_SERVICE_CONFIG_ENVIRONMENT, &info))
        << GetLastError();
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    ASSERT_EQ(WaitState(service, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);

    const auto lines = AwaitEntries("Sealed", "child done");
    std::map<std::string, std::string> fds;
    std::map<std::string, std::string> childFds;  // of a program the service ran
    std::map<std::string, std::string> variables;
    for (const auto& line : lines) {
        if (line.compare(0, 3, "fd ") == 0) {
            const size_t space = line.find(' ', 3);
            fds[line.substr(3, space - 3)] = line.substr(space + 1);
        } else if (line.compare(0, 9, "child fd ") == 0) {
            const size_t space = line.find(' ', 9);
            childFds[line.substr(9, space - 9)] = line.substr(space + 1);
        } else if (line.compare(0, 4, "env ") == 0) {
            const size_t equals = line.find('=');
            variables[line.substr(4, equals - 4)] = line.substr(equals + 1);
        }
    }
    ASSERT_EQ(fds.size(), 4u) << testing::PrintToString(fds);
    EXPECT_EQ(fds["0"], "/dev/null");
    EXPECT_EQ(fds["1"].compare(0, 5, "pipe:"), 0) << fds["1"];
    EXPECT_EQ(fds["2"], fds["1"]);
    EXPECT_EQ(fds["3"].compare(0, 7, "socket:"), 0) << fds["3"];
    // The channel is the host's alone: a program that the service runs gets the standard
    // descriptors only.
    const std::map<std::string, std::string> handedOn{
        {"0", fds["0"]}, {"1", fds["1"]}, {"2", fds["2"]}};
    EXPECT_EQ(childFds, handedOn);

    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::map<std::string, std::string> expected{
        {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        {"LANG", "de_DE.UTF-8"},  // the service's own value wins over the built one
        {"HOME", nobody->pw_dir},
        {"USER", "nobody"},
        {"LOGNAME", "nobody"},
        {"SHELL", nobody->pw_shell},
        {"KVETTO_ROOT", root_->Str()},
        {"KVETTO_SCM_CHANNEL", "3"},
        {"KVETTO_SCM_OWN_SERVICE", "Sealed"},
        {"GREETING", "hello world"},
    };
    EXPECT_EQ(variables, expected);

    // The host's words are the service's entries, for `kvetto-sc log --service`.
    const std::string tool = ProgramDirectory() + "/kvetto-sc log --service Sealed";
    FILE* pipe = ::popen(tool.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    ::pclose(pipe);
    EXPECT_NE(output.find("Sealed [0] env GREETING=hello world"), std::string::npos) << output;

    // qc shows the service's own variables.
    pipe = ::popen((ProgramDirectory() + "/kvetto-sc qc Sealed").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    output.clear();
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    ::pclose(pipe);
    EXPECT_NE(output.find("ENVIRONMENT        : GREETING=hello world"), std::string::npos)
        << output;

    if (onDemand_) {
        // The manager itself kept nothing of the root client that started it.
        std::ifstream in("/proc/" + std::to_string(managerPid_) + "/environ");
        const std::string own((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(own.find("ROOT_API_TOKEN"), std::string::npos);
        // It ran itself again for that, and still goes by its name (ps, pgrep, the
        // package's scripts find it so).
        std::ifstream comm("/proc/" + std::to_string(managerPid_) + "/comm");
        std::string name;
        std::getline(comm, name);
        EXPECT_EQ(name, "kvetto-scm");
        std::set<std::string> open;
        for (const auto& entry :
             fs::directory_iterator("/proc/" + std::to_string(managerPid_) + "/fd")) {
            open.insert(fs::read_symlink(entry.path()).string());
        }
        EXPECT_EQ(open.count((root_->Path() / "secret").string()), 0u);
    }
    ExpectOtherRunning();
    CloseServiceHandle(service);
}

INSTANTIATE_TEST_SUITE_P(Manager, SealedLaunch,
                         testing::Values(Started::kForeground, Started::kOnDemand),
                         [](const auto& info) {
                             return info.param == Started::kForeground ? "StartedLikeSystemd"
                                                                       : "StartedOnDemand";
                         });

// ---- (2) Nothing of a service outlives it -------------------------------------------------

enum class End { kStop, kFailure, kStartTimeout, kKill9, kManagerShutdown };

struct ContainmentCase {
    const char* name;
    Path path;
    End end;
    const char* leave;  // the test host's option
};

class ContainmentTest : public SealTest, public testing::WithParamInterface<ContainmentCase> {};

TEST_P(ContainmentTest, NoProcessOfTheServiceRemains) {
    const ContainmentCase& c = GetParam();
    StartManager(Started::kForeground, c.path);
    if (HasFatalFailure()) {
        return;
    }
    if (c.path == Path::kCgroup && !InCgroup()) {
        GTEST_SKIP() << "this machine has no cgroup2 tree the manager may write";
    }
    const bool timeout = c.end == End::kStartTimeout;
    SC_HANDLE service =
        Create("Leaver", std::string(c.leave) + (timeout ? " --hang" : "") + " Leaver");
    ASSERT_NE(service, nullptr) << GetLastError();
    if (timeout) {
        EXPECT_FALSE(StartServiceA(service, 0, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
    } else {
        ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
        ASSERT_EQ(WaitState(service, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    }
    const std::vector<pid_t> left = LeftBehind("Leaver", 1);
    ASSERT_EQ(left.size(), 1u);
    const pid_t host = timeout ? 0 : HostPid(service);
    SERVICE_STATUS status{};
    switch (c.end) {
        case End::kStop:
            ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
            break;
        case End::kFailure:
            ControlService(service, 254, &status);  // the host ends at once
            break;
        case End::kKill9:
            ASSERT_GT(host, 0);
            ::kill(host, SIGKILL);
            break;
        case End::kManagerShutdown:
            EXPECT_EQ(daemon_.Stop(), 0);
            break;
        case End::kStartTimeout:
            break;
    }
    std::vector<pid_t> all = left;
    if (host > 0) {
        all.push_back(host);
    }
    if (c.end == End::kManagerShutdown) {
        all.push_back(otherPid_);  // it ends with the manager, in order
    }
    EXPECT_TRUE(AllGone(all)) << "a process of the service outlived it";
    if (c.end != End::kManagerShutdown) {
        EXPECT_EQ(WaitState(service, SERVICE_STOPPED).dwCurrentState,
                  static_cast<DWORD>(SERVICE_STOPPED));
        EXPECT_GE(CountContaining(AwaitEntries("Service Control Manager", "The manager ended"),
                                  "service (host"),
                  1u);
        ExpectOtherRunning();
    } else {
        EXPECT_GE(CountContaining(Entries(""), "when the manager ended; they were ended") +
                      CountContaining(Entries(""), "The manager ended"),
                  1u);
    }
    CloseServiceHandle(service);
}

std::vector<ContainmentCase> ContainmentCases() {
    std::vector<ContainmentCase> cases;
    const std::pair<const char*, End> ends[] = {{"Stop", End::kStop},
                                                {"Failure", End::kFailure},
                                                {"StartTimeout", End::kStartTimeout},
                                                {"Kill9", End::kKill9},
                                                {"ManagerShutdown", End::kManagerShutdown}};
    static std::vector<std::string> names;  // the cases name their rows for the whole run
    names.reserve(40);
    for (const Path path : {Path::kCgroup, Path::kProcessGroup}) {
        for (const auto& [endName, end] : ends) {
            for (const char* leave : {"--leave-child", "--leave-grandchild"}) {
                names.push_back(std::string(path == Path::kCgroup ? "Cgroup" : "ProcessGroup") +
                                endName + (leave[8] == 'c' ? "Child" : "Grandchild"));
                cases.push_back({names.back().c_str(), path, end, leave});
            }
        }
    }
    // Only a cgroup holds a grandchild that left the process group.
    names.push_back("CgroupStopEscapedGrandchild");
    cases.push_back({names.back().c_str(), Path::kCgroup, End::kStop, "--leave-escaped"});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Ends, ContainmentTest, testing::ValuesIn(ContainmentCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- (3) A crash loop stops after the burst -----------------------------------------------

TEST_F(SealTest, ACrashLoopStopsAfterTheBurstWithOneEntryAndAStartByHandWorks) {
    StartManager(Started::kForeground, Path::kProcessGroup);
    if (HasFatalFailure()) {
        return;
    }
    SC_HANDLE service = Create("Looper", "--crash-flag Looper");
    ASSERT_NE(service, nullptr) << GetLastError();
    SC_ACTION restart{SC_ACTION_RESTART, 0};
    SERVICE_FAILURE_ACTIONSA actions{86400, nullptr, nullptr, 1, &restart};
    ASSERT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions));
    WriteFile(root_->Path() / "Looper.crash", "");
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();

    const std::string limit = "it is not restarted until it is started again";
    auto entries = AwaitEntries("Service Control Manager", limit);
    ASSERT_EQ(CountContaining(entries, limit), 1u);
    // Five starts (the first and four restarts), then nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    entries = Entries("Service Control Manager");
    EXPECT_EQ(CountContaining(entries, limit), 1u);
    EXPECT_EQ(CountContaining(entries, "The Looper service terminated unexpectedly"), 5u);
    EXPECT_EQ(WaitState(service, SERVICE_STOPPED).dwCurrentState,
              static_cast<DWORD>(SERVICE_STOPPED));

    fs::remove(root_->Path() / "Looper.crash");
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    EXPECT_EQ(WaitState(service, SERVICE_RUNNING).dwCurrentState,
              static_cast<DWORD>(SERVICE_RUNNING));
    ExpectOtherRunning();
    CloseServiceHandle(service);
}

// ---- (4) What a service costs matches /proc -----------------------------------------------

// A process's resident memory and CPU time (user and system), as /proc gives them.
void ProcCost(pid_t pid, uint64_t& rss, uint64_t& cpuMs) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    uint64_t size = 0;
    uint64_t resident = 0;
    statm >> size >> resident;
    rss += resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    uint64_t ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14 || index == 15) {
            ticks += std::stoull(field);
        }
    }
    cpuMs += ticks * 1000 / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
}

// Whether the cgroup of a process has memory.current (a memory controller).
bool LeafHasMemoryController(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 3, "0::") == 0) {
            const std::string path = line.substr(3);
            return fs::exists("/sys/fs/cgroup" + path + "/memory.current") ||
                   fs::exists("/sys/fs/cgroup/unified" + path + "/memory.current");
        }
    }
    return false;
}

class AccountingTest : public SealTest, public testing::WithParamInterface<Path> {};

TEST_P(AccountingTest, WhatARunningServiceCostsMatchesProc) {
    StartManager(Started::kForeground, GetParam());
    if (HasFatalFailure()) {
        return;
    }
    SC_HANDLE service = Create("Costly", "--burn --leave-child Costly");
    ASSERT_NE(service, nullptr) << GetLastError();
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    ASSERT_EQ(WaitState(service, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    const std::vector<pid_t> left = LeftBehind("Costly", 1);
    ASSERT_EQ(left.size(), 1u);
    const pid_t host = HostPid(service);

    kvwin32::ServiceUsage usage;
    ASSERT_TRUE(kvwin32::QueryServiceUsage(service, usage)) << GetLastError();
    uint64_t rss = 0;
    uint64_t cpuMs = 0;
    ProcCost(host, rss, cpuMs);
    ProcCost(left[0], rss, cpuMs);
    EXPECT_EQ(usage.processes, 2u);
    if (!LeafHasMemoryController(host)) {
        // Then the manager sums the resident sets, as /proc has them.
        EXPECT_NEAR(static_cast<double>(usage.memoryBytes), static_cast<double>(rss),
                    0.1 * static_cast<double>(rss) + 1024 * 1024);
    } else {
        EXPECT_GT(usage.memoryBytes, 0u);
    }
    EXPECT_GE(cpuMs, 250u);  // the host burnt 300 ms
    EXPECT_NEAR(static_cast<double>(usage.cpuMilliseconds), static_cast<double>(cpuMs),
                0.1 * static_cast<double>(cpuMs) + 50);

    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_EQ(WaitState(service, SERVICE_STOPPED).dwCurrentState,
              static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_FALSE(kvwin32::QueryServiceUsage(service, usage));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    ExpectOtherRunning();
    CloseServiceHandle(service);
}

INSTANTIATE_TEST_SUITE_P(Paths, AccountingTest, testing::Values(Path::kCgroup, Path::kProcessGroup),
                         [](const auto& info) {
                             return info.param == Path::kCgroup ? "Cgroup" : "ProcessGroup";
                         });

}  // namespace
}  // namespace kvtest
