// Another machine's manager over SSH, for real: a private sshd on 127.0.0.1 whose keys run
// the relay of a second platform root with a manager of its own ("alpha"), reached as
// root and as an unprivileged test user, next to the local manager of the test's root.
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "servicesui/ServicesModel.h"
#include "tests/services/ScmFixture.h"
#include "tests/services/SshServer.h"
#include "tests/support/Untrusted.h"
#include "win32/advapi/remote_manager.h"
#include "win32/advapi/scm_protocol.h"
#include "win32/eventlog.h"

namespace kvtest {
namespace {

// How long a master connection outlives its last use here: long enough to last through a
// test, short enough that one left behind by a killed run ends soon.
constexpr int kPersistSeconds = 30;

// Long enough for an SSH login on a loaded two-core machine (2 s was not, with two builds
// and the other tests running); the silent port's row waits this long, twice.
constexpr int kConnectTimeoutSeconds = 10;

// The ssh children of this process, zombies included.
std::set<pid_t> SshChildren() {
    std::set<pid_t> found;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    while (const dirent* entry = ::readdir(proc.get())) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        // pid (comm) state ppid ...
        const size_t close = line.rfind(')');
        const size_t open = line.find('(');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        const std::string comm = line.substr(open + 1, close - open - 1);
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == ::getpid() && comm == "ssh") {
            found.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
        }
    }
    return found;
}

std::string HostCommand(const std::string& name) {
    return "\"" + ProgramDirectory() + "/scm_testhost\" " + name;
}

// Runs `command` by the shell with its standard output and error in a pipe, and reads
// until every writer has closed that pipe or `seconds` have passed: whether it closed in
// time, and what was read.
std::pair<bool, std::string> ReadToEnd(const std::string& command, int seconds) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return {false, "cannot run " + command};
    }
    std::string out;
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!closed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{::fileno(pipe), POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(::fileno(pipe), buffer, sizeof buffer);
        closed = n == 0;
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
        }
    }
    ::pclose(pipe);  // waits for the shell only, which has ended either way
    return {closed, out};
}

// ssh -O `operation` for kvetto's master connection of `host`, with this platform root's
// settings: its exit status and what it said ("Master running (pid=N)" for check).
std::pair<int, std::string> AskMaster(const std::string& host, const std::string& operation) {
    const kvwin32::RemoteSettings settings = kvwin32::ReadRemoteSettings();
    const std::string path =
        kvwin32::SshControlPath(settings, host, kvwin32::SshControlDirectory());
    if (path.empty()) {
        return {-1, "no control path"};
    }
    std::string command;
    for (const std::string& word :
         kvwin32::SshControlCommandLine(settings, host, path, operation)) {
        command += "'" + word + "' ";
    }
    FILE* pipe = ::popen((command + "2>&1").c_str(), "r");
    std::string out;
    char buffer[1024];
    for (size_t n = 0; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

pid_t MasterPid(const std::string& host) {
    const auto [status, out] = AskMaster(host, "check");
    const size_t at = out.find("pid=");
    return status == 0 && at != std::string::npos ? std::atoi(out.c_str() + at + 4) : 0;
}

// Kills the master connection of `host`, which is all of its sessions' connection (a
// session's own ssh is only their client: the master goes on serving the session for a
// moment after that one dies), and waits at most 5 s until it has ended.
bool KillMaster(const std::string& host) {
    const pid_t master = MasterPid(host);
    if (master <= 0 || ::kill(master, SIGKILL) != 0) {
        return false;
    }
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(master) + "/stat");
        std::string line;
        // Gone, or a zombie whose descriptors are closed (its reaper is not ours).
        if (!std::getline(stat, line) || line.find(") Z ") != std::string::npos) {
            return true;
        }
        ::usleep(10 * 1000);
    }
    return false;
}

class RemoteScmTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        unavailable_ = SshServer::Unavailable();
        if (!unavailable_.empty()) {
            return;
        }
        dir_ = new TempDir();
        // Master connections in a runtime directory of the test's own, short enough for a
        // socket address (a temporary root's path may not be).
        char runtime[] = "/tmp/kvetto-run-XXXXXX";
        runtimeDir_ = ::mkdtemp(runtime) != nullptr ? runtime : "";
        ::setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
        // The test user's relay traverses it to the other machine's root and socket.
        ::chmod(dir_->Str().c_str(), 0755);
        remoteRoot_ = dir_->Str() + "/alpha-root";
        ::mkdir(remoteRoot_.c_str(), 0755);
        WriteFile(remoteRoot_ + "/platform.ini", "[ServiceManager]\nStartTimeout=3000\n");
        localRoot_ = kvwin32::PlatformRoot();
        remoteDaemon_ = new Daemon();
        ::setenv("KVETTO_ROOT", remoteRoot_.c_str(), 1);
        const bool remoteStarted = remoteDaemon_->Start();
        ::setenv("KVETTO_ROOT", localRoot_.c_str(), 1);
        localDaemon_ = new Daemon();
        if (!remoteStarted || !localDaemon_->Start()) {
            setupError_ = "a manager did not start";
            return;
        }
        server_ = new SshServer();
        // The test user's login runs the relay from copies it can reach: the build tree
        // may lie where it cannot.
        relayCopy_ = new ReachableCopies(
            {ProgramDirectory() + "/kvetto-scm", ProgramDirectory() + "/libkvwin32.so"});
        const std::string relay =
            "env KVETTO_ROOT=" + remoteRoot_ + " " + relayCopy_->Path("kvetto-scm") + " --stdio";
        if (!server_->Start(dir_->Str(), relay, setupError_)) {
            return;
        }
        WritePlatformIni(Settings(kPersistSeconds));
    }

    static std::string Settings(int persistSeconds) {
        return "[Remote]\nSshOptions=-F " + server_->ClientConfig() +
               "\nConnectTimeout=" + std::to_string(kConnectTimeoutSeconds) +
               "\nConnectionPersist=" + std::to_string(persistSeconds) + "\n";
    }

    // The sshd log's count of logins.
    static int Logins() {
        std::ifstream log(server_->Log());
        int count = 0;
        for (std::string line; std::getline(log, line);) {
            count += line.find("Accepted publickey") != std::string::npos ? 1 : 0;
        }
        return count;
    }

    static void TearDownTestSuite() {
        // A master outlives sshd's listener (its session process stays): end them now.
        if (server_ != nullptr) {
            for (const char* host : {"alpha", "alpha-user", "alpha-chatty"}) {
                AskMaster(host, "exit");
            }
        }
        if (!runtimeDir_.empty()) {
            std::filesystem::remove_all(runtimeDir_);
        }
        delete server_;
        delete relayCopy_;
        relayCopy_ = nullptr;
        delete localDaemon_;
        delete remoteDaemon_;
        delete dir_;
        server_ = nullptr;
        localDaemon_ = remoteDaemon_ = nullptr;
        dir_ = nullptr;
    }

    void SetUp() override {
        if (!unavailable_.empty()) {
            // CI installs openssh-server and runs as root: there this is a failure.
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::strcmp(ci, "true") == 0) {
                FAIL() << "CI must run the SSH tests: " << unavailable_;
            }
            GTEST_SKIP() << unavailable_;
        }
        ASSERT_TRUE(setupError_.empty()) << setupError_;
    }

    // Registers a service of the test host through `manager`.
    static SC_HANDLE CreateOn(SC_HANDLE manager, const std::string& name) {
        return CreateServiceA(manager, name.c_str(), nullptr, SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                              HostCommand(name).c_str(), nullptr, nullptr, nullptr, nullptr,
                              nullptr);
    }

    static DWORD StateOf(SC_HANDLE service, DWORD want) {
        SERVICE_STATUS status{};
        for (int i = 0; i < 500; ++i) {
            if (!QueryServiceStatus(service, &status)) {
                return 0;
            }
            if (status.dwCurrentState == want) {
                break;
            }
            ::usleep(20 * 1000);
        }
        return status.dwCurrentState;
    }

    // Runs `probe` against the other machine's manager as a local process would, with the
    // other platform root chosen.
    template <typename Probe>
    static auto OnAlphaLocally(Probe probe) {
        ::setenv("KVETTO_ROOT", remoteRoot_.c_str(), 1);
        auto result = probe();
        ::setenv("KVETTO_ROOT", localRoot_.c_str(), 1);
        return result;
    }

    // Writes an entry of `source` to the other machine's log, as root there.
    static bool ReportOnAlpha(const std::string& source, const std::string& text) {
        return OnAlphaLocally([&] {
            HANDLE log = RegisterEventSourceA(nullptr, source.c_str());
            const char* strings[] = {text.c_str()};
            const bool written = log != nullptr && ReportEventA(log, EVENTLOG_INFORMATION_TYPE, 0,
                                                                7, nullptr, 1, 0, strings, nullptr);
            DeregisterEventSource(log);
            return written;
        });
    }

    static inline std::string unavailable_;
    static inline std::string setupError_;
    static inline TempDir* dir_ = nullptr;
    static inline std::string runtimeDir_;
    static inline std::string remoteRoot_;
    static inline std::string localRoot_;
    static inline Daemon* remoteDaemon_ = nullptr;
    static inline Daemon* localDaemon_ = nullptr;
    static inline SshServer* server_ = nullptr;
    static inline ReachableCopies* relayCopy_ = nullptr;
};

TEST_F(RemoteScmTest, RootManagesTheOtherMachinesServices) {
    SC_HANDLE manager = OpenSCManagerA("\\\\alpha", nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError() << " " << kvwin32::LastRemoteManagerDiagnostic()
                                << server_->Log();
    SC_HANDLE service = CreateOn(manager, "FarTone");
    ASSERT_NE(service, nullptr) << GetLastError();
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    EXPECT_EQ(StateOf(service, SERVICE_RUNNING), SERVICE_RUNNING);

    SC_ACTION restart{SC_ACTION_RESTART, 1500};
    SERVICE_FAILURE_ACTIONSA failure{};
    failure.dwResetPeriod = 60;
    failure.cActions = 1;
    failure.lpsaActions = &restart;
    EXPECT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
        << GetLastError();

    // The change is the other machine's, seen by its own manager, and not this one's.
    const auto there = OnAlphaLocally([] {
        SC_HANDLE local = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE far = OpenServiceA(local, "FarTone", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
        SERVICE_STATUS status{};
        BYTE buffer[256] = {};
        DWORD needed = 0;
        const bool running =
            QueryServiceStatus(far, &status) && status.dwCurrentState == SERVICE_RUNNING;
        const bool config = QueryServiceConfig2A(far, SERVICE_CONFIG_FAILURE_ACTIONS, buffer,
                                                 sizeof buffer, &needed);
        const auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSA*>(buffer);
        const bool restarts = config && actions->cActions == 1 &&
                              actions->lpsaActions[0].Type == SC_ACTION_RESTART &&
                              actions->lpsaActions[0].Delay == 1500 && actions->dwResetPeriod == 60;
        CloseServiceHandle(far);
        CloseServiceHandle(local);
        return std::make_pair(running, restarts);
    });
    EXPECT_TRUE(there.first);
    EXPECT_TRUE(there.second);
    SC_HANDLE here = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(here, nullptr);
    EXPECT_EQ(OpenServiceA(here, "FarTone", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    CloseServiceHandle(here);

    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_EQ(StateOf(service, SERVICE_STOPPED), SERVICE_STOPPED);
    // The manager's refusals cross the connection unchanged.
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(OpenServiceA(manager, "NoSuchService", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_TRUE(DeleteService(service));

    ASSERT_EQ(SshChildren().size(), 1u);
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_EQ(SshChildren().size(), 1u) << "the manager handle still holds the connection";
    EXPECT_TRUE(CloseServiceHandle(manager));
    EXPECT_TRUE(SshChildren().empty()) << "the last handle ends and reaps ssh";
}

// What a login may do is what a local process of its uid may: the manager reads the
// relay's credentials. The same probes run over SSH as the test user and locally as
// nobody, another unprivileged uid, and must give the same answers.
TEST_F(RemoteScmTest, AnUnprivilegedLoginHasTheRightsOfALocalUser) {
    SC_HANDLE root = OpenSCManagerA("\\\\alpha", nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(root, nullptr) << GetLastError() << " " << kvwin32::LastRemoteManagerDiagnostic();
    SC_HANDLE owned = CreateOn(root, "RootTone");
    ASSERT_NE(owned, nullptr) << GetLastError();
    ASSERT_TRUE(StartServiceA(owned, 0, nullptr)) << GetLastError();
    ASSERT_EQ(StateOf(owned, SERVICE_RUNNING), SERVICE_RUNNING);

    // Each probe gives 0 or the error of its last call.
    auto probes = [](const char* machine) {
        std::vector<DWORD> out;
        auto result = [&](bool ok) { out.push_back(ok ? 0 : GetLastError()); };
        SC_HANDLE all = OpenSCManagerA(machine, nullptr, SC_MANAGER_ALL_ACCESS);
        result(all != nullptr);
        SC_HANDLE query =
            OpenSCManagerA(machine, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
        result(query != nullptr);
        SC_HANDLE stop = OpenServiceA(query, "RootTone", SERVICE_STOP);
        result(stop != nullptr);
        SC_HANDLE look = OpenServiceA(query, "RootTone", SERVICE_QUERY_STATUS);
        SERVICE_STATUS status{};
        result(look != nullptr && QueryServiceStatus(look, &status) &&
               status.dwCurrentState == SERVICE_RUNNING);
        result(CreateServiceA(query, "UserTone", nullptr, SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                              "/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr) != nullptr);
        for (SC_HANDLE h : {look, stop, query, all}) {
            if (h != nullptr) {
                CloseServiceHandle(h);
            }
        }
        return out;
    };
    const std::vector<DWORD> remote = probes("\\\\alpha-user");
    const std::vector<DWORD> expected{ERROR_ACCESS_DENIED, 0, ERROR_ACCESS_DENIED, 0,
                                      ERROR_ACCESS_DENIED};
    EXPECT_EQ(remote, expected) << kvwin32::LastRemoteManagerDiagnostic();
    if (CanDropPrivileges()) {
        const std::string alpha = remoteRoot_;
        for (size_t i = 0; i < expected.size(); ++i) {
            const int local = RunAsNobody([&] {
                ::setenv("KVETTO_ROOT", alpha.c_str(), 1);
                return static_cast<int>(probes(nullptr)[i] % 256);
            });
            EXPECT_EQ(static_cast<DWORD>(local), remote[i] % 256) << "probe " << i;
        }
    }
    // Root's service ran on through all of it.
    EXPECT_EQ(StateOf(owned, SERVICE_RUNNING), SERVICE_RUNNING);
    SERVICE_STATUS status{};
    ControlService(owned, SERVICE_CONTROL_STOP, &status);
    StateOf(owned, SERVICE_STOPPED);
    DeleteService(owned);
    CloseServiceHandle(owned);
    CloseServiceHandle(root);
}

// Start-up files of the login's shell may print before the relay runs.
TEST_F(RemoteScmTest, WhatAShellPrintsBeforeTheGreetingIsSkipped) {
    SC_HANDLE manager = OpenSCManagerA("\\\\alpha-chatty", nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr) << GetLastError() << " " << kvwin32::LastRemoteManagerDiagnostic();
    EXPECT_EQ(OpenServiceA(manager, "NoSuchService", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    CloseServiceHandle(manager);
}

TEST_F(RemoteScmTest, AConnectionThatCannotBeMadeGivesTheWindowsCode) {
    struct Case {
        const char* machine;
        DWORD expected;
        const char* reason;  // part of the diagnostic
    };
    const Case cases[] = {
        {"\\\\stranger", ERROR_ACCESS_DENIED, "Permission denied"},
        {"\\\\spoofed", ERROR_ACCESS_DENIED, "Host key verification failed"},
        {"\\\\closed", RPC_S_SERVER_UNAVAILABLE, "refused"},
        {"\\\\blackhole", RPC_S_SERVER_UNAVAILABLE, "blackhole"},
        // Names that are no host names never reach ssh, where they would be options.
        {"-oProxyCommand=touch /tmp/kvetto-owned", ERROR_INVALID_NAME, nullptr},
        {"\\\\-F/etc/passwd", ERROR_INVALID_NAME, nullptr},
        {"alpha extra", ERROR_INVALID_NAME, nullptr},
        {"alpha\n", ERROR_INVALID_NAME, nullptr},
        {"alpha;id", ERROR_INVALID_NAME, nullptr},
        {"\\\\", ERROR_INVALID_NAME, nullptr},
    };
    // stranger and spoofed reach alpha's address, port and user: with alpha's master
    // connection running they must still be refused, never served through it.
    SC_HANDLE alpha = OpenSCManagerA("\\\\alpha", nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(alpha, nullptr) << GetLastError() << " " << kvwin32::LastRemoteManagerDiagnostic();
    CloseServiceHandle(alpha);
    ASSERT_NE(MasterPid("alpha"), 0);
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(OpenSCManagerA(c.machine, nullptr, SC_MANAGER_CONNECT), nullptr) << c.machine;
        EXPECT_EQ(GetLastError(), c.expected) << c.machine;
        const auto took = std::chrono::steady_clock::now() - start;
        // Bounded by the connect timeout: a generous bound only proves there is no hang.
        EXPECT_LT(took, std::chrono::seconds(4 * kConnectTimeoutSeconds)) << c.machine;
        if (c.reason != nullptr) {
            EXPECT_NE(kvwin32::LastRemoteManagerDiagnostic().find(c.reason), std::string::npos)
                << c.machine << ": " << kvwin32::LastRemoteManagerDiagnostic();
        }
        // A read of that machine's log fails the same way, and says why.
        kvwin32::EventLogQuery query;
        query.machine = c.machine;
        std::vector<kvwin32::EventLogRecord> records;
        std::string error;
        EXPECT_EQ(kvwin32::ReadEventLog(query, records, error), c.expected) << c.machine;
        if (c.reason != nullptr) {
            EXPECT_NE(error.find(c.reason), std::string::npos) << c.machine << ": " << error;
        }
    }
    EXPECT_TRUE(SshChildren().empty());
    // This machine's own name is the local manager.
    char self[256] = {};
    ASSERT_EQ(::gethostname(self, sizeof self - 1), 0);
    SC_HANDLE local =
        OpenSCManagerA((std::string("\\\\") + self).c_str(), nullptr, SC_MANAGER_CONNECT);
    EXPECT_NE(local, nullptr) << GetLastError();
    EXPECT_TRUE(SshChildren().empty());
    CloseServiceHandle(local);
}

TEST_F(RemoteScmTest, AKilledConnectionFailsCleanlyAndTheManagerServesOthers) {
    SC_HANDLE manager = OpenSCManagerA("\\\\alpha", nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError() << " " << kvwin32::LastRemoteManagerDiagnostic();
    SC_HANDLE service = CreateOn(manager, "Survivor");
    ASSERT_NE(service, nullptr) << GetLastError();
    ASSERT_EQ(SshChildren().size(), 1u);
    ASSERT_TRUE(KillMaster("alpha")) << "the master connection did not end within 5 s";

    SERVICE_STATUS status{};
    for (int call = 0; call < 2; ++call) {
        EXPECT_FALSE(QueryServiceStatus(service, &status));
        EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE) << "call " << call;
    }
    EXPECT_NE(kvwin32::LastRemoteManagerDiagnostic().find("alpha"), std::string::npos);
    EXPECT_EQ(OpenServiceA(manager, "Survivor", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_TRUE(CloseServiceHandle(manager));
    EXPECT_TRUE(SshChildren().empty()) << "the lost link's ssh is reaped";

    SC_HANDLE again = OpenSCManagerA("\\\\alpha", nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(again, nullptr) << GetLastError();
    SC_HANDLE found = OpenServiceA(again, "Survivor", SERVICE_ALL_ACCESS);
    ASSERT_NE(found, nullptr) << GetLastError();
    EXPECT_TRUE(QueryServiceStatus(found, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_TRUE(DeleteService(found));
    CloseServiceHandle(found);
    CloseServiceHandle(again);
}

// Calls one after another, each a process of its own, log in once: the first leaves a
// master connection that the later ones share, whichever way they name the machine. The
// master holds no pipe of its caller, so `$(kvetto-sc ...)` ends when kvetto-sc does; a
// master that died is replaced by a fresh login; ConnectionPersist=0 shares nothing.
TEST_F(RemoteScmTest, RepeatedCallsShareOneLogin) {
    AskMaster("alpha", "exit");
    ASSERT_EQ(MasterPid("alpha"), 0);
    const int before = Logins();
    const std::string sc = ProgramDirectory() + "/kvetto-sc ";
    const auto [closed, out] =
        ReadToEnd(sc + "-H alpha create NameTone binPath= /bin/true; echo status=$?", 20);
    EXPECT_TRUE(closed) << "the caller's pipe stayed open after kvetto-sc ended: " << out;
    EXPECT_NE(out.find("status=0"), std::string::npos) << out;
    const pid_t master = MasterPid("alpha");
    ASSERT_NE(master, 0) << "no master connection after the first call";
    EXPECT_EQ(Logins(), before + 1);

    // What a shell leaves of each form (one backslash of \\alpha unquoted); a form taken
    // for this machine would get 1060 from the local manager.
    for (const char* name :
         {"-H alpha", "-Halpha", "--host=alpha", R"(\\\\alpha)", R"(\\alpha)", "//alpha"}) {
        const auto [status, text] = RunSc(std::string(name) + " qc NameTone");
        EXPECT_EQ(status, 0) << name << ": " << text;
    }
    EXPECT_EQ(Logins(), before + 1) << "a later call logged in again";
    EXPECT_EQ(MasterPid("alpha"), master);

    WritePlatformIni(Settings(0));
    auto [status, text] = RunSc("-H alpha qc NameTone");
    EXPECT_EQ(status, 0) << text;
    EXPECT_EQ(Logins(), before + 2) << "ConnectionPersist=0 used the running master";
    WritePlatformIni(Settings(kPersistSeconds));

    ASSERT_TRUE(KillMaster("alpha")) << "the master connection did not end within 5 s";
    std::tie(status, text) = RunSc("-H alpha delete NameTone");
    EXPECT_EQ(status, 0) << "a dead master's socket: " << text;
    EXPECT_EQ(Logins(), before + 3);
    const pid_t replaced = MasterPid("alpha");
    EXPECT_NE(replaced, 0);
    EXPECT_NE(replaced, master);
}

void ExpectPrivate(const std::string& directory, const char* what) {
    struct stat st {};
    ASSERT_EQ(::lstat(directory.c_str(), &st), 0) << what << ": '" << directory << "'";
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << what;
    EXPECT_EQ(st.st_uid, ::geteuid()) << what;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << what;
}

// The masters' sockets lie where nobody else can reach them: in $XDG_RUNTIME_DIR only when
// it is this user's and nobody else may write to it, in a kvetto-ssh that is private and
// not a link; else in the user's listener directory.
TEST(RemoteControlDirectoryTest, OnlyAPrivateDirectoryOfTheUserHoldsMasterSockets) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedValue = saved != nullptr ? saved : "";
    TempDir scratch;
    struct Case {
        const char* what;
        std::function<void(const std::string& runtime)> prepare;
        bool usesRuntime;
    };
    const Case cases[] = {
        {"the user's 0700 directory", [](const std::string&) {}, true},
        {"a directory others may write to",
         [](const std::string& runtime) { ::chmod(runtime.c_str(), 0777); }, false},
        {"a directory of another user",
         [](const std::string& runtime) { ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0); },
         false},
        {"a kvetto-ssh others may enter",
         [](const std::string& runtime) { ::mkdir((runtime + "/kvetto-ssh").c_str(), 0755); },
         false},
        {"a kvetto-ssh that is a link",
         [&](const std::string& runtime) {
             ::mkdir((scratch.Str() + "/elsewhere").c_str(), 0700);
             ASSERT_EQ(::symlink((scratch.Str() + "/elsewhere").c_str(),
                                 (runtime + "/kvetto-ssh").c_str()),
                       0);
         },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string runtime = scratch.Str() + "/run" + std::to_string(n++);
        if (::geteuid() != 0 && std::string(c.what) == "a directory of another user") {
            continue;  // only root can give a directory away
        }
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        c.prepare(runtime);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        const std::string chosen = kvwin32::SshControlDirectory();
        if (c.usesRuntime) {
            EXPECT_EQ(chosen, runtime + "/kvetto-ssh") << c.what;
        } else {
            EXPECT_NE(chosen.rfind(runtime, 0), 0u) << c.what << ": " << chosen;
        }
        ExpectPrivate(chosen, c.what);
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    ExpectPrivate(kvwin32::SshControlDirectory(), "without XDG_RUNTIME_DIR");
    if (saved != nullptr) {
        ::setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
    }
}

// kvetto-sc with machine names: one verb on one machine, and one table of several.
TEST_F(RemoteScmTest, KvettoScReachesMachinesByName) {
    auto [status, out] = RunSc(R"(\\\\alpha create ScTone binPath= /bin/true)");
    EXPECT_EQ(status, 0) << out;
    std::tie(status, out) = RunSc(R"(\\\\alpha qc ScTone)");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("BINARY_PATH_NAME   : /bin/true"), std::string::npos) << out;

    std::tie(status, out) = RunSc(R"(\\\\alpha \\\\alpha-user \\\\stranger query)");
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("MACHINE"), std::string::npos) << out;
    // Both reachable machines list the service; the refused one says why, with the code.
    std::vector<std::string> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("\\\\", 0) == 0 && line.find(" ScTone ") != std::string::npos) {
            rows.push_back(line.substr(0, line.find(' ')));
        }
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"\\\\alpha", "\\\\alpha-user"})) << out;
    EXPECT_NE(out.find("\\\\stranger: OpenSCManager failed: error 5"), std::string::npos) << out;

    std::tie(status, out) = RunSc(R"(\\\\alpha delete ScTone)");
    EXPECT_EQ(status, 0) << out;
    std::tie(status, out) = RunSc(R"(\\\\alpha \\\\alpha delete ScTone)");
    EXPECT_EQ(status, 2) << "a change other than start and stop is one machine's: " << out;
    std::tie(status, out) = RunSc(R"(\\\\alpha \\\\alpha-user log -f)");
    EXPECT_EQ(status, 2) << "log follows one machine: " << out;
    // ssh's own refusal of the login is not the manager's refusal of a right: ssh's reason,
    // the code, and no word of rights or of root.
    std::tie(status, out) = RunSc(R"(-H stranger stop ScTone)");
    EXPECT_EQ(status, static_cast<int>(ERROR_ACCESS_DENIED)) << out;
    EXPECT_NE(out.find("OpenSCManager failed: error 5"), std::string::npos) << out;
    EXPECT_NE(out.find("Permission denied"), std::string::npos) << "ssh's reason: " << out;
    EXPECT_NE(out.find("refused before the manager of \\\\stranger was asked for any right"),
              std::string::npos)
        << out;
    for (const char* advice : {"SC_MANAGER", "as root", "every right"}) {
        EXPECT_EQ(out.find(advice), std::string::npos) << advice << ": " << out;
    }
    // The manager's own refusal names the right and who has it.
    std::tie(status, out) = RunSc(R"(-H alpha-user delete ScTone)");
    EXPECT_EQ(status, static_cast<int>(ERROR_ACCESS_DENIED)) << out;
    EXPECT_NE(out.find("the manager of \\\\alpha-user refused SC_MANAGER_ALL_ACCESS"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("log in over ssh as root there"), std::string::npos) << out;
    EXPECT_EQ(out.find("Permission denied"), std::string::npos) << out;

    std::tie(status, out) = RunSc(R"(\\\\closed log)");
    EXPECT_EQ(status, static_cast<int>(RPC_S_SERVER_UNAVAILABLE % 256)) << out;
    EXPECT_NE(out.find("error 1722"), std::string::npos) << out;
    EXPECT_NE(out.find("refused"), std::string::npos) << "ssh's reason: " << out;
}

// Several machines are asked at once: a service by name, a start and a stop on each, their
// answers in the order the machines were given; a machine that fails is named with its
// error and gives the exit status, and the others still answer.
TEST_F(RemoteScmTest, SeveralMachinesAnswerOneCommand) {
    SC_HANDLE manager = OpenSCManagerA("\\\\alpha", nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError() << " " << kvwin32::LastRemoteManagerDiagnostic();
    SC_HANDLE service = CreateOn(manager, "FanTone");
    ASSERT_NE(service, nullptr) << GetLastError();

    // alpha starts it; stranger's login is refused.
    auto [status, out] = RunSc(R"(-H alpha -H stranger start FanTone)");
    EXPECT_EQ(status, static_cast<int>(ERROR_ACCESS_DENIED)) << out;
    EXPECT_NE(out.find("\\\\alpha:\nSERVICE_NAME: FanTone"), std::string::npos) << out;
    EXPECT_NE(out.find("\\\\stranger: OpenSCManager failed: error 5"), std::string::npos) << out;
    EXPECT_EQ(StateOf(service, SERVICE_RUNNING), SERVICE_RUNNING);

    // A service by name on two machines (alpha-user may query), each block headed by its
    // machine, in the order given.
    std::tie(status, out) = RunSc(R"(-H alpha-user -H alpha query FanTone)");
    EXPECT_EQ(status, 0) << out;
    const size_t first = out.find("\\\\alpha-user:\nSERVICE_NAME: FanTone");
    const size_t second = out.find("\\\\alpha:\nSERVICE_NAME: FanTone");
    EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second) << out;

    // --json: an object per machine, the result or the error.
    const std::string command = ProgramDirectory() +
                                "/kvetto-sc -H alpha -H closed -H alpha-user qc FanTone --json "
                                "2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string json;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        json.append(buffer, n);
    }
    const int ended = ::pclose(pipe);
    EXPECT_EQ(WIFEXITED(ended) ? WEXITSTATUS(ended) : -1,
              static_cast<int>(RPC_S_SERVER_UNAVAILABLE % 256))
        << json;
    const nlohmann::json machines = nlohmann::json::parse(json, nullptr, false);
    ASSERT_TRUE(machines.is_array() && machines.size() == 3u) << json;
    EXPECT_EQ(machines[0].value("machine", ""), "\\\\alpha") << json;
    EXPECT_NE(machines[0]["result"].value("binary_path_name", "").find("scm_testhost"),
              std::string::npos)
        << json;
    EXPECT_EQ(machines[1].value("machine", ""), "\\\\closed") << json;
    EXPECT_NE(machines[1]["error"].value("message", "").find("error 1722"), std::string::npos)
        << json;
    // The Windows code itself, not the exit status it is cut to (1722 % 256 = 186).
    EXPECT_EQ(machines[1]["error"].value("code", 0u), RPC_S_SERVER_UNAVAILABLE) << json;
    EXPECT_FALSE(machines[1]["error"].contains("status")) << json;
    EXPECT_EQ(machines[2]["result"].value("name", ""), "FanTone") << json;

    // The stop: alpha stops it, alpha-user may not.
    std::tie(status, out) = RunSc(R"(-H alpha -H alpha-user stop FanTone)");
    EXPECT_EQ(status, static_cast<int>(ERROR_ACCESS_DENIED)) << out;
    EXPECT_NE(out.find("\\\\alpha-user: Open"), std::string::npos) << out;
    EXPECT_NE(out.find("failed: error 5"), std::string::npos) << out;
    EXPECT_EQ(StateOf(service, SERVICE_STOPPED), SERVICE_STOPPED);
    EXPECT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// The other machine's log, read through its manager over SSH: a login reads there what a
// local process of its uid reads, root included, and the query's bounds travel with it.
TEST_F(RemoteScmTest, TheOtherMachinesLogIsReadOverSsh) {
    const std::string source = "FarLog";
    for (const char* text : {"first", "second", "third"}) {
        ASSERT_TRUE(ReportOnAlpha(source, text));
    }
    auto read = [&](const std::string& machine, size_t last, int64_t after,
                    std::vector<kvwin32::EventLogRecord>& records) {
        kvwin32::EventLogQuery query;
        query.machine = machine;
        query.source = source;
        query.last = last;
        query.afterRecord = after;
        std::string error;
        const DWORD code = kvwin32::ReadEventLog(query, records, error);
        EXPECT_EQ(code, static_cast<DWORD>(ERROR_SUCCESS)) << machine << ": " << error;
        std::vector<std::string> texts;
        for (const auto& r : records) {
            texts.push_back(r.strings.empty() ? std::string() : r.strings.front());
        }
        return texts;
    };
    using Texts = std::vector<std::string>;
    std::vector<kvwin32::EventLogRecord> records;
    for (const char* machine : {"\\\\alpha", "\\\\alpha-user"}) {
        EXPECT_EQ(read(machine, 0, 0, records), (Texts{"first", "second", "third"})) << machine;
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records.front().userId, 0u) << "written by root over there";
        EXPECT_EQ(read(machine, 2, 0, records), (Texts{"second", "third"})) << machine;
        const int64_t second = records.front().recordNumber;
        EXPECT_EQ(read(machine, 0, second, records), Texts{"third"}) << machine;
        EXPECT_EQ(SshChildren().size(), 1u) << "the reads of one machine share one connection";
    }
    // A kept connection that was lost in between (the manager over there closes an idle
    // one) is made again for the next read.
    const std::set<pid_t> kept = SshChildren();
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_TRUE(KillMaster("alpha-user")) << "the master connection did not end within 5 s";
    EXPECT_EQ(read("\\\\alpha-user", 0, 0, records).size(), 3u);
    const std::set<pid_t> again = SshChildren();
    EXPECT_EQ(again.size(), 1u);
    EXPECT_EQ(again.count(*kept.begin()), 0u) << "the lost link's ssh is reaped";
    kvwin32::CloseRemoteEventLog();
    EXPECT_TRUE(SshChildren().empty());
    EXPECT_TRUE(read("", 0, 0, records).empty()) << "this machine's log has none of them";

    // An unprivileged process over there reads the same.
    if (CanDropPrivileges()) {
        const std::string alpha = remoteRoot_;
        const int seen = RunAsNobody([&] {
            ::setenv("KVETTO_ROOT", alpha.c_str(), 1);
            kvwin32::EventLogQuery query;
            query.source = source;
            std::vector<kvwin32::EventLogRecord> found;
            std::string error;
            return kvwin32::ReadEventLog(query, found, error) == ERROR_SUCCESS
                       ? static_cast<int>(found.size())
                       : -1;
        });
        EXPECT_EQ(seen, 3);
    }
}

// kvetto-sc \\host log -f: what was there, then what is written while it follows.
TEST_F(RemoteScmTest, KvettoScFollowsTheOtherMachinesLog) {
    ASSERT_TRUE(ReportOnAlpha("ScLog", "before"));
    // The shell says its pid, which the bounding timeout program then takes over.
    const std::string command = "echo $$; exec timeout 20 " + ProgramDirectory() +
                                R"(/kvetto-sc \\\\alpha log -f --source ScLog 2>&1)";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[4096];
    const pid_t follower = std::fgets(line, sizeof line, pipe) ? std::atoi(line) : 0;
    std::string out;
    while (out.find("before") == std::string::npos && std::fgets(line, sizeof line, pipe)) {
        out += line;
    }
    EXPECT_TRUE(ReportOnAlpha("ScLog", "after"));
    while (out.find("after") == std::string::npos && std::fgets(line, sizeof line, pipe)) {
        out += line;
    }
    if (follower > 0) {
        ::kill(follower, SIGTERM);  // passed on to kvetto-sc
    }
    ::pclose(pipe);
    const size_t before = out.find("ScLog [7] before");
    EXPECT_NE(before, std::string::npos) << out;
    EXPECT_NE(out.find("ScLog [7] after", before), std::string::npos) << out;
}

// The services window connected to the other machine shows that machine's entries in its
// log pane, and leaves no connection behind when it goes back to this machine.
TEST_F(RemoteScmTest, TheWindowsLogPaneShowsTheOtherMachinesEntries) {
    ASSERT_TRUE(ReportOnAlpha("PaneTone", "far away"));
    servicesui::ServicesController controller;
    const servicesui::Failure connected = controller.Connect("\\\\alpha");
    ASSERT_FALSE(connected) << connected.Message();
    std::vector<kvwin32::EventLogRecord> records;
    const servicesui::Failure failed = controller.ReadLog("PaneTone", 5, records);
    ASSERT_FALSE(failed) << failed.Message();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front().strings, std::vector<std::string>{"far away"});

    ASSERT_FALSE(controller.Connect(""));
    ASSERT_FALSE(controller.ReadLog("PaneTone", 5, records));
    EXPECT_TRUE(records.empty()) << "this machine's log has none of them";
    EXPECT_TRUE(SshChildren().empty());
}

// The window's table of the other machine over ssh, as its unprivileged login sees it: pages
// when the services outgrow a frame, and what changes over there at the next refresh.
TEST_F(RemoteScmTest, TheWindowsTableOfTheOtherMachineComesInPagesOverSsh) {
    constexpr int kServices = 500;  // with names of 255 characters, about two frames
    const auto name = [](int i) {
        std::string text = "Far" + std::to_string(10000 + i);
        text.resize(kvscm::kMaxKeyNameLength, 'f');
        return text;
    };
    // Each works on the other machine's manager as root there; true when all calls did.
    const auto onAlpha = [&](const std::function<bool(SC_HANDLE)>& work) {
        return OnAlphaLocally([&] {
            SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
            const bool done = manager != nullptr && work(manager);
            CloseServiceHandle(manager);
            return done;
        });
    };
    const auto each = [&](SC_HANDLE manager, int i, DWORD access, auto call) {
        SC_HANDLE service = OpenServiceA(manager, name(i).c_str(), access);
        const bool done = service != nullptr && call(service);
        CloseServiceHandle(service);
        return done;
    };
    ASSERT_TRUE(onAlpha([&](SC_HANDLE manager) {
        for (int i = 0; i < kServices; ++i) {
            std::string display = name(i);
            display[0] = 'D';
            SC_HANDLE service = CreateServiceA(
                manager, name(i).c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                HostCommand("Far").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
            if (service == nullptr) {
                return false;
            }
            CloseServiceHandle(service);
        }
        return true;
    }));
    const auto farRows = [](const std::vector<servicesui::ServiceRow>& rows) {
        std::vector<servicesui::ServiceRow> out;
        std::copy_if(rows.begin(), rows.end(), std::back_inserter(out),
                     [](const auto& row) { return row.name.rfind("Far", 0) == 0; });
        return out;
    };

    servicesui::ServicesController controller;
    const servicesui::Failure connected = controller.Connect("\\\\alpha-user");
    ASSERT_FALSE(connected) << connected.Message();
    std::vector<servicesui::ServiceRow> rows;
    ASSERT_FALSE(controller.Refresh(rows));
    std::vector<servicesui::ServiceRow> far = farRows(rows);
    ASSERT_EQ(far.size(), static_cast<size_t>(kServices));
    for (int i = 0; i < kServices; ++i) {
        ASSERT_EQ(far[i].name, name(i));
        ASSERT_EQ(far[i].startType, static_cast<DWORD>(SERVICE_DEMAND_START)) << i;
        ASSERT_EQ(far[i].account, "LocalSystem") << i;
    }

    ASSERT_TRUE(onAlpha([&](SC_HANDLE manager) {
        return each(manager, 7, DELETE, [](SC_HANDLE s) { return DeleteService(s) != FALSE; }) &&
               each(manager, 400, SERVICE_CHANGE_CONFIG, [](SC_HANDLE s) {
                   return ChangeServiceConfigA(s, SERVICE_NO_CHANGE, SERVICE_DISABLED,
                                               SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, nullptr) != FALSE;
               });
    }));
    ASSERT_FALSE(controller.Refresh(rows));
    far = farRows(rows);
    ASSERT_EQ(far.size(), static_cast<size_t>(kServices - 1));
    EXPECT_EQ(far[7].name, name(8));
    EXPECT_EQ(far[399].name, name(400));
    EXPECT_EQ(far[399].startType, static_cast<DWORD>(SERVICE_DISABLED));

    EXPECT_TRUE(onAlpha([&](SC_HANDLE manager) {
        bool all = true;
        for (int i = 0; i < kServices; ++i) {
            all = (i == 7 || each(manager, i, DELETE,
                                  [](SC_HANDLE s) { return DeleteService(s) != FALSE; })) &&
                  all;
        }
        return all;
    }));
}

}  // namespace
}  // namespace kvtest
