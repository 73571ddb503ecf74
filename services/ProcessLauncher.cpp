#include "services/ProcessLauncher.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "services/CleanLaunch.h"
#include "services/Log.h"
#include "services/ServiceConfig.h"
#include "win32/advapi/scm_protocol.h"
#include "win32/kernel/command_line.h"

namespace kvscm {

namespace {

// Messages a host has not read yet, past what its socket holds: beyond this the channel
// refuses more (the host is stuck, not slow).
constexpr size_t kMaxQueued = 4 * 1024 * 1024;

// How long a closed channel waits for its host's end before it reports the host gone.
constexpr int kEndGlimpseMs = 200;

// True once the process of `pidfd` has ended, waiting `timeoutMs` at most.
bool AwaitEnd(int pidfd, int timeoutMs) {
    if (pidfd < 0) {
        return false;
    }
    pollfd end{pidfd, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&end, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    return ready > 0 && (end.revents & POLLIN) != 0;
}

// PIDFD_GET_INFO (Linux 6.15 on): what a pidfd keeps of its process, its exit status
// included once the process has been reaped. Kernels without it refuse the request.
struct PidfdInfo {
    uint64_t mask;
    uint64_t cgroupId;
    uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
    int32_t exitCode;
};
static_assert(sizeof(PidfdInfo) == 64, "the first version of the kernel's structure");
constexpr uint64_t kPidfdInfoExit = 1u << 3;
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);

// The signal that ended the process of `pidfd`, which has ended; 0 when it exited or the
// kernel cannot say. The manager ignores SIGCHLD, so the kernel reaps its hosts and the
// pidfd is the one place their status is kept; it is stored as the process is reaped,
// a moment after the pidfd says it ended.
int EndingSignal(int pidfd) {
    if (pidfd < 0) {
        return 0;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        PidfdInfo info{};
        info.mask = kPidfdInfoExit;
        if (::ioctl(pidfd, kPidfdGetInfo, &info) != 0 && errno != ESRCH) {
            return 0;
        }
        if ((info.mask & kPidfdInfoExit) != 0) {
            return WIFSIGNALED(info.exitCode) ? WTERMSIG(info.exitCode) : 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

class ProcessChannel : public HostChannel, public std::enable_shared_from_this<ProcessChannel> {
  public:
    struct Ends {
        pid_t pid;
        int pidfd;  // -1 where the kernel has none: then the channel's end tells
        int channel;
        int log;  // the read end of the host's standard output and error
        int wake;
    };
    ProcessChannel(const Ends& ends, std::shared_ptr<ProcessSet> processes,
                   Containment& containment, std::string service, uid_t uid,
                   std::chrono::milliseconds grace, std::shared_ptr<HostEvents> events)
        : pid_(ends.pid),
          pidfd_(ends.pidfd),
          fd_(ends.channel),
          log_(ends.log),
          wake_(ends.wake),
          processes_(std::move(processes)),
          containment_(containment),
          service_(std::move(service)),
          uid_(uid),
          grace_(grace),
          events_(std::move(events)) {}
    ~ProcessChannel() override {
        ::close(fd_);
        ::close(wake_);
        if (pidfd_ >= 0) {
            ::close(pidfd_);
        }
        if (log_ >= 0) {
            ::close(log_);
        }
    }

    pid_t Pid() const override { return pid_; }

    bool SendStart(const std::string& name, const std::vector<std::string>& args) override {
        return Queue(Encode(Pack(HostStart{name, args})));
    }
    bool SendControl(const std::string& name, DWORD code, uint32_t sequence) override {
        return Queue(Encode(Pack(HostControl{code, sequence, name})));
    }
    ProcessUsage Usage() const override { return processes_->Usage(); }
    // The channel's thread does the signalling: the caller may hold the manager's lock.
    void Kill() override {
        std::lock_guard lock(mutex_);
        if (!killRequested_) {
            killRequested_ = true;
            Wake();
        }
    }

    void Run();

  private:
    using Clock = std::chrono::steady_clock;

    void Wake() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wake_, &one, sizeof one);
    }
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
        Wake();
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
    // Reads what the channel holds now; false once it has closed or broken.
    bool Receive(std::string& input);
    // Reads what the host printed and logs each whole line; false at its end.
    bool ReadOutput();
    void LogLine(std::string line);
    // Once the host is gone: what it still printed, the end of every process it left.
    // `killed`: those already ended because the host did not start in time.
    void EndRemaining(size_t killed);

    const pid_t pid_;
    const int pidfd_;
    const int fd_;
    int log_;
    const int wake_;
    const std::shared_ptr<ProcessSet> processes_;
    Containment& containment_;
    const std::string service_;
    const uid_t uid_;
    const std::chrono::milliseconds grace_;
    std::shared_ptr<HostEvents> events_;
    std::string output_;  // a line the host has not ended yet
    std::mutex mutex_;
    std::string outbox_;
    bool closed_ = false;
    bool killRequested_ = false;
};

bool ProcessChannel::Deliver(std::string& input) {
    size_t pos = 0;
    bool ok = true;
    while (input.size() - pos >= kHeaderSize) {
        const auto length = DecodeHeader(std::string_view(input).substr(pos, kHeaderSize));
        if (!length) {
            LogEventAbout(EVENTLOG_WARNING_TYPE, service_,
                          "Malformed frame from service process " + std::to_string(pid_) +
                              "; channel closed");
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
            LogEventAbout(EVENTLOG_WARNING_TYPE, service_,
                          "Malformed message from service process " + std::to_string(pid_) +
                              "; channel closed");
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

bool ProcessChannel::Receive(std::string& input) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            input.append(buffer, static_cast<size_t>(n));
            if (!Deliver(input)) {
                return false;
            }
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
}

// Lines past this length are logged in pieces: a host cannot grow the manager by never
// ending a line.
constexpr size_t kMaxOutputLine = 4096;

void ProcessChannel::LogLine(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (!line.empty()) {
        LogHostOutput(service_, uid_, line);
    }
}

bool ProcessChannel::ReadOutput() {
    if (log_ < 0) {
        return false;
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(log_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                LogLine(std::move(output_));
                output_.clear();
                ::close(log_);
                log_ = -1;
                return false;
            }
            return true;
        }
        output_.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = output_.find('\n', start)) != std::string::npos; start = end + 1) {
            LogLine(output_.substr(start, end - start));
        }
        output_.erase(0, start);
        while (output_.size() >= kMaxOutputLine) {
            LogLine(output_.substr(0, kMaxOutputLine));
            output_.erase(0, kMaxOutputLine);
        }
    }
}

void ProcessChannel::EndRemaining(size_t killed) {
    // Those signalled already may still be on their way out: each is counted once.
    const size_t ended = std::max(killed, processes_->End(grace_));
    ReadOutput();  // the last words of those that were ended
    if (ended > 0) {
        LogServiceEvent(EVENTLOG_WARNING_TYPE, 0, service_,
                        "The manager ended " + std::to_string(ended) + " process(es) of the " +
                            service_ + " service (host " + std::to_string(pid_) +
                            ") that were still running");
    }
    containment_.Forget(processes_);
}

void ProcessChannel::Run() {
    std::string input;
    std::optional<Clock::time_point> killAt;
    bool killSent = false;
    size_t killed = 0;
    bool hostEnded = false;
    for (;;) {
        int timeout = -1;
        if (killAt && !killSent) {
            timeout = static_cast<int>(std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(*killAt - Clock::now())
                           .count() +
                       1));
        }
        pollfd fds[4] = {{fd_, static_cast<short>(POLLIN | (Pending() ? POLLOUT : 0)), 0},
                         {wake_, POLLIN, 0},
                         {log_, POLLIN, 0},
                         {pidfd_, POLLIN, 0}};
        if (::poll(fds, 4, timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            [[maybe_unused]] ssize_t ignored = ::read(wake_, &count, sizeof count);
        }
        {
            std::lock_guard lock(mutex_);
            if (killRequested_ && !killAt) {
                // A host that did not start in time: asked to end, then made to.
                killed = processes_->Members().size();
                processes_->Signal(SIGTERM);
                processes_->Signal(SIGCONT);
                killAt = Clock::now() + grace_;
            }
        }
        if (killAt && !killSent && Clock::now() >= *killAt) {
            processes_->Signal(SIGKILL);
            killSent = true;
        }
        if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ReadOutput();
        }
        if ((fds[0].revents & POLLOUT) != 0 && !Flush()) {
            break;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !Receive(input)) {
            break;
        }
        if ((fds[3].revents & POLLIN) != 0) {
            // The host ended; a process it started may still hold the channel. What it
            // said before it ended is still in the socket.
            Receive(input);
            hostEnded = true;
            break;
        }
    }
    ReadOutput();
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        outbox_.clear();
        ::shutdown(fd_, SHUT_RDWR);
    }
    // A host that dies closes its channel a moment before its pidfd says it ended: that
    // moment's wait lets the log name the signal. A host whose services have all stopped
    // closes its channel as its dispatcher returns and may run on a while: no wait then.
    hostEnded = hostEnded || (events_->HostRunsServices() && AwaitEnd(pidfd_, kEndGlimpseMs));
    events_->HostGone(hostEnded ? EndingSignal(pidfd_) : 0);
    if (!hostEnded && pidfd_ >= 0) {
        // A host closes its channel on its way out: it gets the grace period to end by
        // itself before it counts among what remains.
        pollfd end{pidfd_, POLLIN, 0};
        while (::poll(&end, 1, static_cast<int>(grace_.count())) < 0 && errno == EINTR) {
        }
    }
    EndRemaining(killed);
}

// A descriptor the child moves to 0..3 must not be one of those: it is moved above them.
int AboveStandard(int fd) {
    if (fd < 0 || fd > kHostChannelFd) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kHostChannelFd + 1);
    ::close(fd);
    return moved;
}

struct ChildSetup {
    int null;     // becomes standard input
    int output;   // becomes standard output and error
    int channel;  // becomes kHostChannelFd
    int joinFd;   // the cgroup leaf's cgroup.procs, or -1
    bool switchUser;
    uid_t uid;
    gid_t gid;
};

// The child's side of ForkHost, until its exec: it shares the manager's memory (vfork), so
// it makes system calls only, none through a wrapper that keeps state of the process (the
// set*id wrappers would change the credentials of the manager's threads). A failure is
// written to `report` (close-on-exec), which the manager reads once the child has gone.
[[noreturn]] __attribute__((noinline, no_sanitize_address)) void RunChild(const ChildSetup& setup,
                                                                          char** argv, char** envp,
                                                                          int report) {
    const uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    struct {
        void* handler;
        unsigned long flags;
        void* restorer;
        uint64_t mask;
    } defaults{nullptr, 0, nullptr, 0};  // SIG_DFL: the manager ignores these two
    ::syscall(SYS_rt_sigaction, SIGCHLD, &defaults, nullptr, sizeof defaults.mask);
    ::syscall(SYS_rt_sigaction, SIGPIPE, &defaults, nullptr, sizeof defaults.mask);
    int code = 0;
    if (::syscall(SYS_setsid) < 0 ||
        (setup.joinFd >= 0 && ::syscall(SYS_write, setup.joinFd, "0", 1) != 1) ||
        ::syscall(SYS_dup2, setup.null, 0) < 0 || ::syscall(SYS_dup2, setup.output, 1) < 0 ||
        ::syscall(SYS_dup2, setup.output, 2) < 0 ||
        ::syscall(SYS_dup2, setup.channel, kHostChannelFd) < 0 ||
        ::syscall(SYS_fcntl, kHostChannelFd, F_SETFD, 0) < 0) {
        code = errno;
    } else if (setup.switchUser &&
               (::syscall(SYS_setgroups, 1, &setup.gid) != 0 ||
                ::syscall(SYS_setgid, setup.gid) != 0 || ::syscall(SYS_setuid, setup.uid) != 0)) {
        code = -EPERM;
    } else {
        // Whatever the manager holds, and whatever it inherited, ends at the exec.
        CloseOnExecFrom(kHostChannelFd + 1);
        ::syscall(SYS_execve, argv[0], argv, envp);
        code = errno;
    }
    ::syscall(SYS_write, report, &code, sizeof code);
    ::syscall(SYS_exit, 127);
    __builtin_unreachable();
}

// Starts the program in a session of its own with exactly descriptors 0..3, in its cgroup
// leaf, under its account. vfork: the manager's pages are not copied, and it goes on once
// the child has exec'd or failed. Gives 0, the errno of the failed exec (or of the setup),
// or -EPERM when the account switch failed.
int ForkHost(const ChildSetup& setup, std::vector<char*>& argv, std::vector<char*>& envp,
             pid_t& pid) {
    // The failure travels through a pipe, not the shared memory: where vfork is a fork
    // (under a sanitizer that intercepts it) the child's memory is its own.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return errno;
    }
    report[0] = AboveStandard(report[0]);
    report[1] = AboveStandard(report[1]);
    pid = ::vfork();
    if (pid == 0) {
        RunChild(setup, argv.data(), envp.data(), report[1]);
    }
    const int forkError = pid < 0 ? errno : 0;
    ::close(report[1]);
    int failure = 0;
    ssize_t n;
    while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (forkError != 0) {
        return forkError;
    }
    return n == static_cast<ssize_t>(sizeof failure) ? failure : 0;
}

}  // namespace

ProcessLauncher::ProcessLauncher(LauncherSettings settings)
    : settings_(settings), containment_(settings.useCgroups) {}

size_t ProcessLauncher::EndAll() {
    const auto grace = std::chrono::milliseconds(settings_.killGraceMs);
    const size_t ended = containment_.EndAll(grace);
    // Each channel gives its host the grace period and then ends what is left of it; a
    // bound, so that a stuck channel cannot keep the manager from ending.
    std::unique_lock lock(runs_->mutex);
    runs_->ended.wait_for(lock, 2 * grace + std::chrono::seconds(1),
                          [this] { return runs_->active == 0; });
    return ended;
}

DWORD ProcessLauncher::Launch(const LaunchRequest& request, std::shared_ptr<HostEvents> events,
                              std::shared_ptr<HostChannel>& out) {
    const std::vector<std::string> args = kvwin32::SplitCommandLine(request.imagePath);
    // Hosts run without a shell, without a search path and from no directory of anyone's:
    // a program named otherwise than by an absolute path is not looked for anywhere. The
    // registration keeps it (as on Windows); the start fails as for a missing file.
    if (args.empty() || args[0].empty() || args[0][0] != '/') {
        LogEventAbout(EVENTLOG_ERROR_TYPE, request.serviceName,
                      "Cannot start the " + request.serviceName + " service: its program '" +
                          (args.empty() ? std::string() : args[0]) +
                          "' is not an absolute path; the path must be absolute (such as "
                          "/opt/app/bin/host), as programs are started without a shell or a "
                          "search path");
        return ERROR_FILE_NOT_FOUND;
    }
    // The account: the manager's own for the system account; as root any user; otherwise
    // only the manager's own user.
    ChildSetup setup{-1, -1, -1, -1, false, ::geteuid(), ::getegid()};
    if (!IsSystemAccount(request.account)) {
        uid_t uid = 0;
        gid_t gid = 0;
        if (!LookupAccount(request.account, uid, gid)) {
            return ERROR_SERVICE_LOGON_FAILED;
        }
        if (::geteuid() == 0) {
            setup.switchUser = uid != 0;
            setup.uid = uid;
            setup.gid = gid;
        } else if (uid != ::geteuid()) {
            return ERROR_SERVICE_LOGON_FAILED;
        }
    }
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    setup.channel = AboveStandard(channel[1]);
    setup.output = AboveStandard(output[1]);
    setup.null = AboveStandard(::open("/dev/null", O_RDWR | O_CLOEXEC));
    const std::shared_ptr<ProcessSet> processes = containment_.NewSet();
    setup.joinFd = processes->JoinFd();
    // Everything the child needs is built before it exists. The environment is built, not
    // inherited: the account's, the service's own variables, then what the layer needs.
    std::vector<std::string> envStrings = BaseEnvironment(setup.uid);
    SetVariables(envStrings, request.environment);
    SetVariables(envStrings,
                 {"KVETTO_ROOT=" + kvwin32::PlatformRoot(),
                  std::string(kChannelVariable) + "=" + std::to_string(kHostChannelFd)});
    if (request.ownProcess) {
        SetVariables(envStrings, {std::string(kOwnServiceVariable) + "=" + request.serviceName});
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
    int code = setup.channel < 0 || setup.output < 0 || setup.null < 0 ? EMFILE : 0;
    if (code == 0) {
        code = ForkHost(setup, argv, envp, pid);
    }
    for (const int fd : {setup.channel, setup.output, setup.null}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (code != 0) {
        ::close(channel[0]);
        ::close(output[0]);
        containment_.Forget(processes);
        LogEventAbout(EVENTLOG_ERROR_TYPE, request.serviceName,
                      "Cannot run " + args[0] + " for the " + request.serviceName +
                          " service: " + std::strerror(code < 0 ? -code : code));
        if (code == -EPERM) {
            return ERROR_SERVICE_LOGON_FAILED;
        }
        return code == ENOENT || code == ENOTDIR  ? ERROR_FILE_NOT_FOUND
               : code == EACCES                   ? ERROR_ACCESS_DENIED
               : code == ENOMEM || code == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY
                                                  : ERROR_BAD_EXE_FORMAT;
    }
    processes->SetLeader(pid);
    // A pidfd tells when the host ends even while a process it started holds its channel.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        processes->End(std::chrono::milliseconds(0));
        containment_.Forget(processes);
        for (const int fd : {channel[0], output[0], pidfd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    ::fcntl(channel[0], F_SETFL, ::fcntl(channel[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(output[0], F_SETFL, ::fcntl(output[0], F_GETFL) | O_NONBLOCK);
    auto host = std::make_shared<ProcessChannel>(
        ProcessChannel::Ends{pid, pidfd, channel[0], output[0], wake}, processes, containment_,
        request.serviceName, setup.uid, std::chrono::milliseconds(settings_.killGraceMs),
        std::move(events));
    {
        std::lock_guard lock(runs_->mutex);
        ++runs_->active;
    }
    std::thread([host, runs = runs_] {
        host->Run();
        std::lock_guard lock(runs->mutex);
        --runs->active;
        runs->ended.notify_all();
    }).detach();
    out = host;
    return ERROR_SUCCESS;
}

}  // namespace kvscm
