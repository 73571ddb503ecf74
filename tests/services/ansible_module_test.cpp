// contrib/ansible/kvetto_service.py used the Ansible way: ansible-playbook logs in to
// 127.0.0.1 through the private sshd (alpha-shell, root with a shell) and runs the module
// there against the manager of the test's platform root. The play holds the steps and
// their assertions (tests/services/ansible_module_play.yml); this test sets the stage,
// keeps Ansible and ssh away from root's own ~/.ansible and ~/.ssh, bounds the run, and
// reads the end state back through the manager's own calls.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/services/ScmFixture.h"
#include "tests/services/SshServer.h"

namespace kvtest {
namespace {

// Where ansible-playbook is looked for, and the PATH it runs with: Debian's, never a
// Python environment of the user's that may lie earlier in the test's PATH.
constexpr const char* kSystemPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";
// Within ctest's 300 s for the whole test, so that a hang ends with this test's message.
constexpr int kPlaybookSeconds = 240;
constexpr const char* kService = "AnsTone";
// What the play leaves as the description: shell words and text that is not ASCII.
constexpr const char* kDescription = "Plays a tone; $HOME `id` \"quoted\" & \xC3\xBC \xE2\x98\x83";

std::string FindProgram(const std::string& name) {
    std::stringstream path(kSystemPath);
    for (std::string dir; std::getline(path, dir, ':');) {
        if (::access((dir + "/" + name).c_str(), X_OK) == 0) {
            return dir + "/" + name;
        }
    }
    return {};
}

// Whether a directory of root's home exists, and when an entry was last added to it or
// removed from it (0 when it does not exist).
std::pair<bool, long long> Footprint(const std::string& name) {
    const passwd* root = ::getpwuid(0);
    struct stat st {};
    if (root == nullptr || ::stat((std::string(root->pw_dir) + "/" + name).c_str(), &st) != 0) {
        return {false, 0};
    }
    return {true, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `argv` with exactly `env`, its output in `log`, in a process group of its own that
// is killed when it has not ended within `seconds`: its exit status, -1 when it did not
// exit (killed, or not run).
int RunBounded(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& log, int seconds) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (const std::string& var : env) {
        vars.push_back(const_cast<char*>(var.c_str()));
    }
    vars.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), vars.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            std::ofstream(log, std::ios::app) << "\n[killed after " << seconds << " s]\n";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class AnsibleModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string unavailable = SshServer::Unavailable();
        playbook_ = FindProgram("ansible-playbook");
        if (unavailable.empty() && playbook_.empty()) {
            unavailable = "ansible-playbook is missing (package ansible-core)";
        }
        if (!unavailable.empty()) {
            // CI installs ansible-core and openssh-server and runs as root: there this is
            // a failure.
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::strcmp(ci, "true") == 0) {
                FAIL() << "CI must run the Ansible test: " << unavailable;
            }
            GTEST_SKIP() << unavailable;
        }
        // Ansible's master connection in a directory of the test's own whose path is
        // short enough for a socket address.
        char control[] = "/tmp/kvetto-ans-XXXXXX";
        ASSERT_NE(::mkdtemp(control), nullptr);
        controlDir_ = control;
        ASSERT_TRUE(daemon_.Start()) << "the manager of the test's root did not start";
        server_.AllowShellLogin();
        std::string error;
        ASSERT_TRUE(server_.Start(dir_.Str(), "/bin/false", error)) << error;
    }

    void TearDown() override {
        // The master outlives sshd's listener: ended first, the ssh session goes with it.
        if (!controlDir_.empty()) {
            for (const auto& socket : std::filesystem::directory_iterator(controlDir_)) {
                RunBounded({FindProgram("ssh"), "-F", server_.ClientConfig(), "-S",
                            socket.path().string(), "-O", "exit", "alpha-shell"},
                           {"PATH=" + std::string(kSystemPath)}, dir_.Str() + "/control.log", 10);
            }
            std::filesystem::remove_all(controlDir_);
        }
        server_.Stop();
        daemon_.Stop();
    }

    // ansible.cfg and the inventory, in the test's directory: nothing comes from root's
    // home, and nothing is written there.
    std::string WriteAnsibleConfig() const {
        const std::string dir = dir_.Str();
        WriteFile(dir + "/inventory", "alpha-shell ansible_python_interpreter=/usr/bin/python3\n");
        WriteFile(dir + "/ansible.cfg",
                  "[defaults]\ninventory = " + dir + "/inventory\nlibrary = " +
                      std::string(KVETTO_SOURCE_DIR) + "/contrib/ansible\nlocal_tmp = " + dir +
                      "/ansible-local\nremote_tmp = " + dir +
                      "/ansible-remote\nhost_key_checking = True\nretry_files_enabled = "
                      "False\ngathering = explicit\nforks = 1\ntimeout = 30\nnocows = 1\n"
                      "[ssh_connection]\nssh_args = -F " +
                      server_.ClientConfig() + " -o ControlMaster=auto -o ControlPersist=60s " +
                      "-o ControlPath=" + controlDir_ + "/%C\npipelining = True\n");
        return dir + "/ansible.cfg";
    }

    TempDir dir_;
    std::string controlDir_;
    std::string playbook_;
    Daemon daemon_;
    SshServer server_;
};

TEST_F(AnsibleModuleTest, PlaybookManagesAServiceOverSsh) {
    const std::string dir = dir_.Str();
    const std::string home = dir + "/home";
    ::mkdir(home.c_str(), 0700);
    const auto ansibleBefore = Footprint(".ansible");
    const auto sshBefore = Footprint(".ssh");
    const std::string config = WriteAnsibleConfig();
    const auto [created, createOutput] =
        RunSc(std::string("create ") + kService + " binPath= '\"" + ProgramDirectory() +
              "/scm_testhost\" " + kService + "'");
    ASSERT_EQ(created, 0) << createOutput;
    WriteFile(dir + "/vars.json", "{\"kvetto_root\": \"" + kvwin32::PlatformRoot() +
                                      "\", \"kvetto_bin\": \"" + ProgramDirectory() + "\"}");
    const std::string log = dir + "/ansible.log";
    const auto started = std::chrono::steady_clock::now();
    const int status =
        RunBounded({playbook_, "-e", "@" + dir + "/vars.json",
                    std::string(KVETTO_SOURCE_DIR) + "/tests/services/ansible_module_play.yml"},
                   {"PATH=" + std::string(kSystemPath), "HOME=" + home, "ANSIBLE_CONFIG=" + config,
                    "LC_ALL=C.UTF-8", "ANSIBLE_NOCOLOR=1"},
                   log, kPlaybookSeconds);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    RecordProperty("playbook_seconds", std::to_string(seconds));
    std::printf("ansible-playbook ran %.1f s\n", seconds);
    ASSERT_EQ(status, 0) << "ansible-playbook (at most " << kPlaybookSeconds << " s):\n"
                         << ReadAll(log) << "\nsshd:\n"
                         << ReadAll(server_.Log());
    EXPECT_NE(ReadAll(log).find("unreachable=0    failed=0"), std::string::npos) << ReadAll(log);

    // What the play's last steps left, as the manager itself has it.
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        OpenServiceA(manager, kService, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    ASSERT_NE(service, nullptr) << GetLastError();
    alignas(QUERY_SERVICE_CONFIGA) BYTE buffer[8192] = {};
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceConfigA(service, reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer),
                                    sizeof buffer, &needed));
    EXPECT_EQ(reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer)->dwStartType,
              static_cast<DWORD>(SERVICE_AUTO_START));
    ASSERT_TRUE(QueryServiceConfig2A(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, buffer,
                                     sizeof buffer, &needed));
    EXPECT_FALSE(reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(buffer)->fDelayedAutostart);
    ASSERT_TRUE(QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer, sizeof buffer,
                                     &needed));
    const auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSA*>(buffer);
    EXPECT_EQ(failure->dwResetPeriod, INFINITE);
    EXPECT_EQ(failure->cActions, 0u);
    ASSERT_TRUE(
        QueryServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, buffer, sizeof buffer, &needed));
    const char* description = reinterpret_cast<SERVICE_DESCRIPTIONA*>(buffer)->lpDescription;
    EXPECT_STREQ(description != nullptr ? description : "", kDescription);
    SERVICE_STATUS state{};
    ASSERT_TRUE(QueryServiceStatus(service, &state));
    EXPECT_EQ(state.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    // Both ends of the login are root of this machine: its own ~/.ansible and ~/.ssh
    // stayed as they were.
    EXPECT_EQ(Footprint(".ansible"), ansibleBefore);
    EXPECT_EQ(Footprint(".ssh"), sshBefore);
}

}  // namespace
}  // namespace kvtest
