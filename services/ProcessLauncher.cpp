#include "services/ProcessLauncher.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "services/Log.h"
#include "services/ServiceConfig.h"
#include "win32/advapi/scm_protocol.h"

extern char** environ;

namespace kvscm {

namespace {

// Messages a host has not read yet, past what its socket holds: beyond this the channel
// refuses more (the host is stuck, not slow).
constexpr size_t kMaxQueued = 4 * 1024 * 1024;

class ProcessChannel : public HostChannel, public std::enable_shared_from_this<ProcessChannel> {
  public:
    ProcessChannel(pid_t pid, int fd, int wake, std::shared_ptr<HostEvents> events)
        : pid_(pid), fd_(fd), wake_(wake), events_(std::move(events)) {}
    ~ProcessChannel() override {
        ::close(fd_);
        ::close(wake_);
    }

    pid_t Pid() const override { return pid_; }

    bool SendStart(const std::string& name, const std::vector<std::string>& args) override {
        return Queue(Encode(Pack(HostStart{name, args})));
    }
    bool SendControl(const std::string& name, DWORD code, uint32_t sequence) override {
        return Queue(Encode(Pack(HostControl{code, sequence, name})));
    }
    void Kill() override {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            ::kill(pid_, SIGKILL);
        }
    }

    void Run();

  private:
    bool Queue(std::string frame) {
        std::lock_guard lock(mutex_);
        if (closed_ || outbox_.size() + frame.size() > kMaxQueued) {
            return false;
        }
        if (outbox_.empty()) {
            // Most messages go out at once, without waking the channel's thread.
            const ssize_t n = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n == static_cast<ssize_t>(frame.size())) {
                return true;
            }
            frame.erase(0, n > 0 ? static_cast<size_t>(n) : 0);
        }
        outbox_ += frame;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wake_, &one, sizeof one);
        return true;
    }
    // Writes what the socket takes; false when the channel broke.
    bool Flush() {
        std::lock_guard lock(mutex_);
        while (!outbox_.empty()) {
            const ssize_t n =
                ::send(fd_, outbox_.data(), outbox_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            }
            outbox_.erase(0, static_cast<size_t>(n));
        }
        return true;
    }
    bool Pending() {
        std::lock_guard lock(mutex_);
        return !outbox_.empty();
    }
    // Hands every whole message in `input` to the events; false for a broken one.
    bool Deliver(std::string& input);

    const pid_t pid_;
    const int fd_;
    const int wake_;
    std::shared_ptr<HostEvents> events_;
    std::mutex mutex_;
    std::string outbox_;
    bool closed_ = false;
};

bool ProcessChannel::Deliver(std::string& input) {
    size_t pos = 0;
    bool ok = true;
    while (input.size() - pos >= kHeaderSize) {
        const auto length = DecodeHeader(std::string_view(input).substr(pos, kHeaderSize));
        if (!length) {
            LogEvent(EVENTLOG_WARNING_TYPE, "Malformed frame from service process " +
                                                std::to_string(pid_) + "; channel closed");
            ok = false;
            break;
        }
        if (input.size() - pos - kHeaderSize < *length) {
            break;
        }
        const auto message =
            DecodeHostMessage(std::string_view(input).substr(pos + kHeaderSize, *length));
        pos += kHeaderSize + *length;
        if (!message) {
            LogEvent(EVENTLOG_WARNING_TYPE, "Malformed message from service process " +
                                                std::to_string(pid_) + "; channel closed");
            ok = false;
            break;
        }
        if (const auto hello = Unpack<HostHello>(*message)) {
            events_->HostHello(hello->names);
        } else if (const auto started = Unpack<kvscm::HostStarted>(*message)) {
            events_->HostStarted(started->name, started->error);
        } else if (const auto done = Unpack<kvscm::HostControlDone>(*message)) {
            events_->HostControlDone(done->sequence);
        } else if (const auto status = Unpack<kvscm::HostStatus>(*message)) {
            events_->HostStatus(status->name, status->status);
        }
    }
    input.erase(0, pos);
    return ok;
}

void ProcessChannel::Run() {
    std::string input;
    char buffer[65536];
    for (;;) {
        pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (Pending() ? POLLOUT : 0)), 0},
                         {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            [[maybe_unused]] ssize_t ignored = ::read(wake_, &count, sizeof count);
        }
        if ((fds[0].revents & POLLOUT) != 0 && !Flush()) {
            break;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                break;
            }
            if (n > 0) {
                input.append(buffer, static_cast<size_t>(n));
                if (!Deliver(input)) {
                    break;
                }
            }
        }
    }
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        outbox_.clear();
        ::shutdown(fd_, SHUT_RDWR);
    }
    events_->HostGone();
}

// Runs the program as the manager's own user: posix_spawn, which does not copy the
// manager's address space (fork would, in a time that grows with its threads). The
// channel's end stays open in the child; the signal mask and the dispositions the manager
// changed are reset. Gives 0 or the errno of the failure (of exec too).
int Spawn(int channel, std::vector<char*>& argv, std::vector<char*>& envp, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    // dup2 onto itself clears FD_CLOEXEC.
    ::posix_spawn_file_actions_adddup2(&actions, channel, channel);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// Runs the program under another account: fork, the switch, exec. Gives 0, the errno of
// the failed exec, or -EPERM when the switch failed.
int ForkAs(uid_t uid, gid_t gid, int channel, std::vector<char*>& argv, std::vector<char*>& envp,
           pid_t& pid) {
    int failure[2];
    if (::pipe2(failure, O_CLOEXEC) != 0) {
        return errno;
    }
    pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGCHLD, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        int code = 0;
        if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            code = -EPERM;
        } else if (::fcntl(channel, F_SETFD, 0) == 0) {
            ::execve(argv[0], argv.data(), envp.data());
            code = errno;
        } else {
            code = errno;
        }
        [[maybe_unused]] ssize_t ignored = ::write(failure[1], &code, sizeof code);
        ::_exit(127);
    }
    ::close(failure[1]);
    if (pid < 0) {
        const int error = errno;
        ::close(failure[0]);
        return error;
    }
    int code = 0;
    ssize_t n;
    while ((n = ::read(failure[0], &code, sizeof code)) < 0 && errno == EINTR) {
    }
    ::close(failure[0]);
    return n == static_cast<ssize_t>(sizeof code) ? code : 0;
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> args;
    const auto* p = reinterpret_cast<const unsigned char*>(commandLine.c_str());
    for (;;) {
        for (;;) {
            while (*p != 0 && *p <= ' ') {
                ++p;
            }
            if (p[0] == '"' && p[1] == '"') {
                p += 2;  // an empty pair between arguments is no argument
            } else {
                break;
            }
        }
        if (*p == 0) {
            break;
        }
        std::string arg;
        while (*p > ' ') {
            if (*p == '"') {
                ++p;
                while (*p != 0 && *p != '"') {
                    arg += static_cast<char>(*p++);
                }
                if (*p != 0) {
                    ++p;
                }
            } else {
                arg += static_cast<char>(*p++);
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

DWORD ProcessLauncher::Launch(const LaunchRequest& request, std::shared_ptr<HostEvents> events,
                              std::shared_ptr<HostChannel>& out) {
    const std::vector<std::string> args = SplitCommandLine(request.imagePath);
    if (args.empty() || args[0].empty() || args[0][0] != '/') {
        return ERROR_FILE_NOT_FOUND;  // run without a shell: only an absolute program path
    }
    // The account: the manager's own for the system account; as root any user; otherwise
    // only the manager's own user.
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    if (!IsSystemAccount(request.account)) {
        if (!LookupAccount(request.account, uid, gid)) {
            return ERROR_SERVICE_LOGON_FAILED;
        }
        if (::geteuid() == 0) {
            switchUser = uid != 0;
        } else if (uid != ::geteuid()) {
            return ERROR_SERVICE_LOGON_FAILED;
        }
    }
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Everything the child needs is built before it exists.
    std::vector<std::string> envStrings;
    const auto isVariable = [](const char* entry, const char* variable) {
        const size_t length = std::strlen(variable);
        return std::strncmp(entry, variable, length) == 0 && entry[length] == '=';
    };
    for (char** e = environ; *e != nullptr; ++e) {
        if (!isVariable(*e, kChannelVariable) && !isVariable(*e, kOwnServiceVariable)) {
            envStrings.emplace_back(*e);
        }
    }
    envStrings.push_back(std::string(kChannelVariable) + "=" + std::to_string(channel[1]));
    if (request.ownProcess) {
        envStrings.push_back(std::string(kOwnServiceVariable) + "=" + request.serviceName);
    }
    std::vector<char*> envp;
    for (std::string& e : envStrings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = args;
    std::vector<char*> argv;
    for (std::string& a : argStrings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int code = switchUser ? ForkAs(uid, gid, channel[1], argv, envp, pid)
                                : Spawn(channel[1], argv, envp, pid);
    ::close(channel[1]);
    if (code != 0) {
        ::close(channel[0]);
        LogEvent(EVENTLOG_ERROR_TYPE, "Cannot run " + args[0] + " for the " + request.serviceName +
                                          " service: " + std::strerror(code < 0 ? -code : code));
        if (code == -EPERM) {
            return ERROR_SERVICE_LOGON_FAILED;
        }
        return code == ENOENT || code == ENOTDIR  ? ERROR_FILE_NOT_FOUND
               : code == EACCES                   ? ERROR_ACCESS_DENIED
               : code == ENOMEM || code == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY
                                                  : ERROR_BAD_EXE_FORMAT;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        ::kill(pid, SIGKILL);
        ::close(channel[0]);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    ::fcntl(channel[0], F_SETFL, ::fcntl(channel[0], F_GETFL) | O_NONBLOCK);
    auto host = std::make_shared<ProcessChannel>(pid, channel[0], wake, std::move(events));
    std::thread([host] { host->Run(); }).detach();
    out = host;
    return ERROR_SUCCESS;
}

}  // namespace kvscm
