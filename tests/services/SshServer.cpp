/*
 * Builds a complete ssh setup in one directory and runs sshd on it as a child process. Start goes
 * from the test user to the keys, the authorized_keys files, the ports and the two configurations,
 * and only then spawns sshd and polls its port. The order matters, since later files embed the
 * user name, public keys and port numbers produced earlier. Helper programs go through RunProgram,
 * whose collected output becomes the error text when a step fails. Stop releases what the members
 * record: the sshd pid, the silent socket and the created user.
 */
#include "tests/services/SshServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace kvtest {

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// A socket on 127.0.0.1 at a free port; its port in `port`.
int BindLoopback(int& port) {
    // Close-on-exec keeps the silent socket out of sshd and the helper programs; an inherited copy
    // would hold the port open after Stop closes ours.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port is still 0 here, which makes the kernel choose a free port; getsockname then reads
    // back which one it was.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// One connection attempt on a new socket; it is refused as long as nothing listens on the port.
bool Accepting(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A test program that was killed before its Stop leaves its user behind; the next server
// removes the users whose process has ended (that pid's user is not another run's).
void RemoveUsersOfEndedRuns() {
    const std::string prefix = SshServer::kUserPrefix;
    // Names are collected first and deleted after endpwent, so that userdel does not change the
    // user database while it is being walked.
    std::vector<std::string> stale;
    ::setpwent();
    while (const passwd* entry = ::getpwent()) {
        const std::string name = entry->pw_name;
        // Needs the prefix and at least one character after it, digits only: "kvetto-ssh1234"
        // matches and gives pid 1234, while "kvetto-ssh" and "kvetto-sshd" do not. The digits also
        // give stol something it can parse.
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
            const pid_t pid = static_cast<pid_t>(std::stol(name.substr(prefix.size())));
            // Signal 0 only checks that the process exists. ESRCH alone counts as ended; another
            // error, such as EPERM, means that the process is there.
            if (::kill(pid, 0) != 0 && errno == ESRCH) {
                stale.push_back(name);
            }
        }
    }
    ::endpwent();
    for (const std::string& name : stale) {
        RunProgram({"userdel", name}, "/dev/null");
    }
}

}  // namespace

int RunProgram(const std::vector<std::string>& args, const std::string& log) {
    // The pointers borrow the strings in `args`, which outlive the spawn; the null at the end is
    // required by exec.
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_APPEND lets several runs share one log, so setup.log collects the output of useradd and
    // every ssh-keygen call.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Must come after the open of descriptor 1, because file actions run in the order they were
    // added and this one copies what 1 is by then.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int result = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        return -1;
    }
    int status = 0;
    // A signal can interrupt the wait before the child ends, so EINTR only means to wait again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SshServer::Unavailable() {
    if (::geteuid() != 0) {
        return "needs root (sshd, a test user)";
    }
    if (::access(kSshd, X_OK) != 0) {
        return std::string(kSshd) + " is missing (package openssh-server)";
    }
    return {};
}

bool SshServer::Start(const std::string& dir, const std::string& forcedCommand,
                      std::string& error) {
    dir_ = dir;
    log_ = dir + "/sshd.log";
    const std::string setupLog = dir + "/setup.log";
    // The user of the unprivileged login; '*' (no password) rather than a locked account,
    // which sshd refuses without PAM.
    RemoveUsersOfEndedRuns();
    user_ = kUserPrefix + std::to_string(::getpid());
    // The user can already exist, for example from an earlier Start in this process. createdUser_
    // is set only when useradd ran here, so Stop leaves a user it did not make.
    if (::getpwnam(user_.c_str()) == nullptr) {
        if (RunProgram({"useradd", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                        "/bin/sh", "--password", "*", "--no-user-group", "--gid", "users", user_},
                       setupLog) != 0) {
            error = "useradd failed: " + ReadAll(setupLog);
            return false;
        }
        createdUser_ = true;
    }
    // Looked up again to get the uid the system assigned. The entry lies in static storage that
    // later lookups may overwrite, so the uid is copied right away.
    const passwd* user = ::getpwnam(user_.c_str());
    if (user == nullptr) {
        error = "no user " + user_;
        return false;
    }
    userUid_ = user->pw_uid;
    ::mkdir((dir + "/keys").c_str(), 0755);
    ::mkdir("/run/sshd", 0755);  // sshd's privilege separation directory
    std::vector<std::string> keys{"host_key", "root_key", "user_key", "chatty_key", "stranger_key"};
    if (shellLogin_) {
        keys.push_back("shell_key");
    }
    for (const std::string& key : keys) {
        // The empty -N argument creates keys without a passphrase, so neither sshd nor the clients
        // have to prompt.
        if (RunProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "kvetto-test", "-f",
                        dir + "/" + key},
                       setupLog) != 0) {
            error = "ssh-keygen failed: " + ReadAll(setupLog);
            return false;
        }
    }
    // The options of an authorized_keys line, ending in the space that separates them from the
    // key. The .pub text appended later brings its own newline, so joined entries stay one per
    // line.
    const std::string options =
        "command=\"" + forcedCommand +
        "\",no-pty,no-agent-forwarding,no-port-forwarding,no-X11-forwarding ";
    // A login whose shell start-up prints a line before the relay runs, as many do.
    const std::string chatty =
        "command=\"echo Welcome to alpha; " + forcedCommand +
        "\",no-pty,no-agent-forwarding,no-port-forwarding,no-X11-forwarding ";
    // The shell login's key has no options: it runs what the client asks for.
    const std::string shellKey = shellLogin_ ? ReadAll(dir + "/shell_key.pub") : std::string();
    // File names are login names, because AuthorizedKeysFile in sshd_config ends in %u. Root's
    // file holds two or three keys, and the key a client offers decides which command runs.
    WriteText(dir + "/keys/root", options + ReadAll(dir + "/root_key.pub") + chatty +
                                      ReadAll(dir + "/chatty_key.pub") + shellKey);
    WriteText(dir + "/keys/" + user_, options + ReadAll(dir + "/user_key.pub"));

    int port = 0;
    // Binding only finds a free port; the socket is closed again so that sshd can bind the same
    // number.
    const int probe = BindLoopback(port);
    ::close(probe);
    int silentPort = 0;
    // Stays open until Stop. It listens but nothing calls accept: the kernel completes the
    // connection from its backlog, and the client then waits for a banner that does not come.
    silentFd_ = BindLoopback(silentPort);
    int closedPort = 0;
    // Bound while the silent socket is held, so the two ports differ, then closed so that
    // connections to it are refused.
    const int closed = BindLoopback(closedPort);
    ::close(closed);
    if (probe < 0 || silentFd_ < 0 || closed < 0 || ::listen(silentFd_, 16) != 0) {
        error = "no free port on 127.0.0.1";
        return false;
    }
    // StrictModes no lets sshd accept key files whatever the ownership and mode of the directories
    // above them. UsePAM no is what the '*' password of the test user is meant for.
    WriteText(dir + "/sshd_config",
              "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + dir +
                  "/host_key\nPidFile " + dir + "/sshd.pid\nAuthorizedKeysFile " + dir +
                  "/keys/%u\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                  "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                  "PermitRootLogin prohibit-password\nPermitUserEnvironment no\n"
                  "AllowTcpForwarding no\nX11Forwarding no\nPrintMotd no\nMaxStartups 64\n"
                  "LogLevel VERBOSE\n");
    const std::string hostKey = ReadAll(dir + "/host_key.pub");
    // ssh looks up a host on a port other than 22 as "[address]:port", so the entry has to be
    // written in that form.
    WriteText(dir + "/known_hosts", "[127.0.0.1]:" + std::to_string(port) + " " + hostKey);
    const std::string common = "  HostName 127.0.0.1\n  Port " + std::to_string(port) + "\n";
    const std::string shellHost =
        shellLogin_
            ? "Host alpha-shell\n" + common + "  User root\n  IdentityFile " + dir + "/shell_key\n"
            : std::string();
    // Many names of alpha-user, each a machine of its own to the client (a master
    // connection each): what several machines cost, measured on one sshd.
    std::string fan = "Host";
    for (int i = 1; i <= kFanMachines; ++i) {
        fan += " fan-" + std::to_string(i);
    }
    // ssh keeps the first value it finds for an option, so the "Host *" block comes last and only
    // fills in what the aliases leave open. With strict checking, the HostKeyAlias of "spoofed"
    // has no entry in known_hosts and the login fails. IdentitiesOnly and IdentityAgent none keep
    // other keys from being offered, so "stranger" really is refused.
    WriteText(dir + "/ssh_config",
              "Host alpha\n" + common + "  User root\n  IdentityFile " + dir +
                  "/root_key\n"
                  "Host alpha-user\n" +
                  common + "  User " + user_ + "\n  IdentityFile " + dir +
                  "/user_key\n"
                  "Host alpha-chatty\n" +
                  common + "  User root\n  IdentityFile " + dir + "/chatty_key\n" + fan + "\n" +
                  common + "  User " + user_ + "\n  IdentityFile " + dir + "/user_key\n" +
                  shellHost + "Host stranger\n" + common + "  User root\n  IdentityFile " + dir +
                  "/stranger_key\n"
                  "Host spoofed\n" +
                  common + "  User root\n  HostKeyAlias spoofed.example\n  IdentityFile " + dir +
                  "/root_key\n"
                  "Host closed\n  HostName 127.0.0.1\n  Port " +
                  std::to_string(closedPort) +
                  "\n"
                  "Host blackhole\n  HostName 127.0.0.1\n  Port " +
                  std::to_string(silentPort) +
                  "\n"
                  "Host *\n  UserKnownHostsFile " +
                  dir +
                  "/known_hosts\n  GlobalKnownHostsFile /dev/null\n"
                  "  StrictHostKeyChecking yes\n  IdentitiesOnly yes\n  IdentityAgent none\n"
                  "  LogLevel ERROR\n");

    const std::string config = dir + "/sshd_config";
    // -D keeps sshd in the foreground, so pid_ stays the pid of the server itself, and -e sends
    // its messages to standard error, which goes to log_ below. sshd wants an absolute path as
    // argv[0] because it executes itself again.
    std::vector<char*> argv{const_cast<char*>(kSshd),          const_cast<char*>("-D"),
                            const_cast<char*>("-e"),           const_cast<char*>("-f"),
                            const_cast<char*>(config.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    const int result = ::posix_spawn(&pid_, kSshd, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        // The pid is unspecified after a failed spawn, and Stop would signal any positive value.
        pid_ = -1;
        error = "cannot run sshd";
        return false;
    }
    // Up to 500 tries 10 ms apart, about 5 s. If time runs out, pid_ stays set and Stop still ends
    // the process.
    for (int i = 0; i < 500; ++i) {
        if (Accepting(port)) {
            return true;
        }
        int status = 0;
        // sshd ended early, for example over a bad configuration. It is reaped here, so pid_ is
        // cleared and the wait is cut short; the log then supplies the reason.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error = "sshd did not start: " + ReadAll(log_);
    return false;
}

// Each part is guarded by its own member and reset afterwards, so this works after a Start that
// failed halfway and again from the destructor.
void SshServer::Stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (silentFd_ >= 0) {
        ::close(silentFd_);
        silentFd_ = -1;
    }
    if (createdUser_) {
        RunProgram({"userdel", user_}, "/dev/null");
        createdUser_ = false;
    }
}

}  // namespace kvtest
