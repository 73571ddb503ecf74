// Reaching another machine's manager through the ssh program: the child runs without a
// terminal (its own session, BatchMode), so nothing can ever prompt the caller.
#include "win32/advapi/remote_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "win32/advapi/scm_protocol.h"
#include "win32/kernel/command_line.h"
#include "win32/kernel/internal.h"
#include "win32/user/user_internal.h"

extern char** environ;

namespace kvwin32 {

namespace {

constexpr size_t kMaxHostName = 255;
// What is kept of ssh's standard error for the caller: its reason is a line or two.
constexpr size_t kMaxDiagnostic = 4096;
// Lines another machine's shell start-up files may print before the greeting.
constexpr size_t kMaxNoise = 16 * 1024;
// ssh binds its control socket under a temporary name first: the path, '.' and 16 random
// characters; both must fit in a socket address.
constexpr size_t kSshTemporarySuffix = 17;
// What %C expands to: a SHA-1 in hex.
constexpr size_t kSshConnectionHash = 40;
constexpr size_t kCommandHashDigits = 12;

thread_local std::string lastDiagnostic;

bool HostCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_' ||
           c == '@' || c == ':';
}

// The host of a machine name in any of its forms (\\host, \host, //host, host), or empty
// when the name is none. A host name begins with a letter or digit, so that it can never be
// taken for an option of ssh, and holds no blank, control character or shell character.
std::string HostOf(std::string_view name) {
    for (const std::string_view prefix : {"\\\\", "\\", "//"}) {
        if (name.substr(0, prefix.size()) == prefix) {
            name.remove_prefix(prefix.size());
            break;
        }
    }
    if (name.empty() || name.size() > kMaxHostName ||
        std::isalnum(static_cast<unsigned char>(name.front())) == 0) {
        return {};
    }
    for (const char c : name) {
        if (!HostCharacter(c)) {
            return {};
        }
    }
    return std::string(name);
}

std::string ThisMachine() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

std::string Setting(const char* key, const char* fallback) {
    char buffer[4096] = {};
    GetPrivateProfileStringA("Remote", key, fallback, buffer, sizeof buffer,
                             PlatformIniPath().c_str());
    return buffer;
}

// The last non-empty line of ssh's standard error: its reason for giving up.
std::string LastLine(const std::string& text) {
    size_t end = text.find_last_not_of("\r\n ");
    if (end == std::string::npos) {
        return {};
    }
    const size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end + 1 - (start == std::string::npos ? 0 : start + 1));
}

// The messages by which OpenSSH refuses a login or a host; anything else that ends the
// connection before the greeting means the manager over there could not be reached.
bool AuthenticationFailed(const std::string& text) {
    static const char* const kRefusals[] = {
        "Permission denied",
        "Host key verification failed",
        "Too many authentication failures",
        "No more authentication methods",
        "REMOTE HOST IDENTIFICATION HAS CHANGED",
    };
    for (const char* refusal : kRefusals) {
        if (text.find(refusal) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Takes what a non-blocking descriptor holds; false once its writers have all closed it.
bool Append(int fd, std::string& out) {
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (out.size() < kMaxDiagnostic) {
                out.append(buffer, std::min(static_cast<size_t>(n), kMaxDiagnostic - out.size()));
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n != 0;
    }
}

// Ends a child we started, unless it has already ended, and reaps it.
void EndChild(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    int status = 0;
    // 0: it still runs. A process that ignores SIGCHLD has no zombie to wait for (ECHILD):
    // the pid may then belong to someone else already, so it gets no signal.
    if (::waitpid(pid, &status, WNOHANG) != 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    for (int waited = 0; waited < 2000; waited += 5) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// A directory of this user that nobody else may enter; not a link to one.
bool PrivateDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// `path`, made 0700 when missing; empty when it is not this user's alone.
std::string MakePrivateDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    return PrivateDirectory(path) ? path : std::string();
}

// FNV-1a over the words of a command line: a stable name, not a secret.
uint64_t CommandHash(const std::vector<std::string>& words) {
    uint64_t hash = 14695981039346656037ull;
    for (const std::string& word : words) {
        for (const char c : word) {
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        }
        hash = hash * 1099511628211ull;  // the end of a word: "ab c" is not "a bc"
    }
    return hash;
}

pid_t SpawnSsh(const std::vector<std::string>& args, int childEnd, int errWrite) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, childEnd, 0);
    posix_spawn_file_actions_adddup2(&actions, childEnd, 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite, 2);
    // Nothing else of the caller: a master connection that ssh leaves running would hold
    // whatever it inherited (a pipe that a script reads to its end) for as long as it runs.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A session of its own: no controlling terminal for ssh to ask a password on. Signals
    // as a fresh program has them, whatever the caller blocks or ignores.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&defaults, signal);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const bool byPath = args.front().find('/') != std::string::npos;
    const int result =
        byPath ? ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ)
               : ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        errno = result;
        return -1;
    }
    return pid;
}

// Reads the greeting line from the relay, skipping what a shell printed before it. 1: the
// greeting with the relay's code; 0: not yet; -1: the connection ended or is not ours.
int ReadGreeting(int fd, std::string& pending, DWORD& code) {
    char c = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        }
        if (n <= 0) {
            return -1;
        }
        if (c != '\n') {
            pending.push_back(c);
            if (pending.size() > kMaxNoise) {
                return -1;
            }
            continue;
        }
        const size_t at = pending.rfind(kvscm::kRelayGreeting);
        if (at != std::string::npos) {
            const std::string number = pending.substr(at + kvscm::kRelayGreeting.size());
            char* end = nullptr;
            const unsigned long value = std::strtoul(number.c_str(), &end, 10);
            if (number.empty() || *end != '\0') {
                return -1;
            }
            code = static_cast<DWORD>(value);
            return 1;
        }
        pending.clear();
    }
}

}  // namespace

DWORD ParseMachineName(const char* name, bool& local, std::string& host) {
    local = true;
    host.clear();
    if (name == nullptr || *name == '\0') {
        return ERROR_SUCCESS;
    }
    const std::string text = HostOf(name);
    if (text.empty()) {
        return ERROR_INVALID_NAME;
    }
    const std::string self = FoldName(ThisMachine());
    const std::string folded = FoldName(text);
    if (!self.empty() && (folded == self || folded == self.substr(0, self.find('.')))) {
        return ERROR_SUCCESS;
    }
    local = false;
    host = text;
    return ERROR_SUCCESS;
}

DWORD CanonicalMachineName(std::string_view text, std::string& machine) {
    const std::string host = HostOf(text);
    if (host.empty()) {
        return ERROR_INVALID_NAME;
    }
    machine = "\\\\" + host;
    return ERROR_SUCCESS;
}

RemoteSettings ReadRemoteSettings() {
    RemoteSettings settings;
    settings.program = Setting("SshProgram", settings.program.c_str());
    settings.options = SplitCommandLine(Setting("SshOptions", ""));
    settings.command = Setting("RemoteCommand", settings.command.c_str());
    const UINT persist = GetPrivateProfileIntA("Remote", "ConnectionPersist",
                                               settings.persistSeconds, PlatformIniPath().c_str());
    settings.persistSeconds = std::clamp(static_cast<int>(persist), 0, 86400);
    const UINT timeout = GetPrivateProfileIntA(
        "Remote", "ConnectTimeout", settings.connectTimeoutSeconds, PlatformIniPath().c_str());
    // A negative value reads as a huge one: the shortest timeout is meant, not an hour.
    settings.connectTimeoutSeconds = std::clamp(static_cast<int>(timeout), 1, 3600);
    if (settings.program.empty()) {
        settings.program = "ssh";
    }
    return settings;
}

std::string SshControlDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (runtime != nullptr && *runtime == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        if (std::string directory = MakePrivateDirectory(std::string(runtime) + "/kvetto-ssh");
            !directory.empty()) {
            return directory;
        }
    }
    std::string listener;
    std::string error;
    return OwnListenerDirectory(listener, error) ? MakePrivateDirectory(listener + "/ssh")
                                                 : std::string();
}

std::string SshControlPath(const RemoteSettings& settings, const std::string& host,
                           const std::string& directory) {
    // ssh reads '%' as a token, '~' as a home, blanks and quotes as its own syntax.
    if (settings.persistSeconds <= 0 || directory.empty() ||
        directory.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                    "0123456789/._-") != std::string::npos) {
        return {};
    }
    if (directory.size() + 1 + kCommandHashDigits + 1 + kSshConnectionHash + kSshTemporarySuffix >=
        sizeof(sockaddr_un::sun_path)) {
        return {};
    }
    char name[kCommandHashDigits + 1] = {};
    std::snprintf(name, sizeof name, "%012llx",
                  static_cast<unsigned long long>(CommandHash(SshCommandLine(settings, host, {})) &
                                                  0xFFFFFFFFFFFFull));
    return directory + "/" + name + "-%C";
}

std::vector<std::string> SshCommandLine(const RemoteSettings& settings, const std::string& host,
                                        const std::string& controlPath) {
    const std::string timeout = std::to_string(settings.connectTimeoutSeconds);
    // No terminal, no escape character (frames are binary), nothing forwarded, never a
    // prompt; a connection that stops answering is given up after three silent intervals.
    std::vector<std::string> args{settings.program,
                                  "-T",
                                  "-e",
                                  "none",
                                  "-x",
                                  "-a",
                                  "-o",
                                  "BatchMode=yes",
                                  "-o",
                                  "ClearAllForwardings=yes",
                                  "-o",
                                  "ConnectTimeout=" + timeout,
                                  "-o",
                                  "ServerAliveInterval=" + timeout,
                                  "-o",
                                  "ServerAliveCountMax=3"};
    if (controlPath.empty()) {
        args.insert(args.end(), {"-o", "ControlMaster=no", "-o", "ControlPath=none"});
    } else {
        // The first call becomes the master (ssh puts it in the background once logged
        // in); later calls of any process of this user run their session through it, and
        // a socket whose master died is replaced by a new master.
        args.insert(args.end(),
                    {"-o", "ControlMaster=auto", "-o", "ControlPath=" + controlPath, "-o",
                     "ControlPersist=" + std::to_string(settings.persistSeconds) + "s"});
    }
    args.insert(args.end(), settings.options.begin(), settings.options.end());
    args.emplace_back("--");
    args.push_back(host);
    if (!settings.command.empty()) {
        args.push_back(settings.command);
    }
    return args;
}

std::vector<std::string> SshControlCommandLine(const RemoteSettings& settings,
                                               const std::string& host,
                                               const std::string& controlPath,
                                               const std::string& operation) {
    RemoteSettings noCommand = settings;
    noCommand.command.clear();
    std::vector<std::string> args = SshCommandLine(noCommand, host, controlPath);
    args.insert(args.end() - 2, {"-O", operation});
    return args;
}

RemoteLink::~RemoteLink() {
    ::close(fd_);
    ::close(errFd_);
    EndChild(pid_);
}

void RemoteLink::ReportLost() {
    std::string said;
    Append(errFd_, said);
    const std::string reason = LastLine(said);
    SetRemoteDiagnostic(
        host_, reason.empty() ? "the connection to the service manager there was lost" : reason);
}

std::unique_ptr<RemoteLink> ConnectRemoteManager(const std::string& host, DWORD& error) {
    const RemoteSettings settings = ReadRemoteSettings();
    int pair[2];
    int err[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = ErrorFromErrno(errno);
        return nullptr;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        error = ErrorFromErrno(errno);
        ::close(pair[0]);
        ::close(pair[1]);
        return nullptr;
    }
    // Only our end waits for nothing: ssh writes its standard error as any program does.
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    const std::string controlPath = settings.persistSeconds > 0
                                        ? SshControlPath(settings, host, SshControlDirectory())
                                        : std::string();
    const pid_t pid = SpawnSsh(SshCommandLine(settings, host, controlPath), pair[1], err[1]);
    const int spawnError = errno;
    ::close(pair[1]);
    ::close(err[1]);
    // From here on the link owns the child: every way out ends and reaps it.
    auto link = std::make_unique<RemoteLink>(pair[0], err[0], pid, host);
    if (pid < 0) {
        error = RPC_S_SERVER_UNAVAILABLE;
        SetRemoteDiagnostic(host,
                            "cannot run " + settings.program + ": " + std::strerror(spawnError));
        return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(settings.connectTimeoutSeconds) +
                          std::chrono::milliseconds(500);  // for ssh's own message
    std::string diagnostics;
    std::string pending;
    DWORD code = ERROR_SUCCESS;
    int state = 0;
    bool errOpen = true;
    while (state == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            break;
        }
        // A closed standard error is no longer waited on (poll would report it at once).
        pollfd fds[2] = {{pair[0], POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) {
            break;
        }
        errOpen = errOpen && Append(err[0], diagnostics);
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            state = ReadGreeting(pair[0], pending, code);
        }
    }
    if (state == 1 && code == ERROR_SUCCESS) {
        error = ERROR_SUCCESS;
        lastDiagnostic.clear();
        return link;
    }
    if (state == 1) {
        error = code;
        SetRemoteDiagnostic(host, "the relay could not reach the service manager there");
        return nullptr;
    }
    if (state == -1) {
        // ssh has ended or is ending: its reason follows on standard error.
        const auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        pollfd p{err[0], POLLIN, 0};
        while (errOpen && std::chrono::steady_clock::now() < grace && ::poll(&p, 1, 50) >= 0) {
            errOpen = Append(err[0], diagnostics);
        }
        error = AuthenticationFailed(diagnostics) ? ERROR_ACCESS_DENIED : RPC_S_SERVER_UNAVAILABLE;
        const std::string reason = LastLine(diagnostics);
        SetRemoteDiagnostic(host, reason.empty() ? "the connection closed before the service "
                                                   "manager there answered"
                                                 : reason);
        return nullptr;
    }
    error = RPC_S_SERVER_UNAVAILABLE;
    const std::string reason = LastLine(diagnostics);
    SetRemoteDiagnostic(host, "no answer within " + std::to_string(settings.connectTimeoutSeconds) +
                                  " s" + (reason.empty() ? std::string() : " (" + reason + ")"));
    return nullptr;
}

void SetRemoteDiagnostic(const std::string& host, const std::string& text) {
    lastDiagnostic = host + ": " + text;
}

std::string LastRemoteManagerDiagnostic() {
    return lastDiagnostic;
}

}  // namespace kvwin32
