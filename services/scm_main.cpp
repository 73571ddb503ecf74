// kvetto-scm: the service control manager daemon of one platform root.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(KVETTO_HAVE_SYSTEMD)
#include <systemd/sd-daemon.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "services/CleanLaunch.h"
#include "services/ScmServer.h"
#include "services/StdioRelay.h"
#include "services/ServiceManager.h"
#include "win32/advapi/scm_protocol.h"
#include "win32/win32.h"

namespace {

const char kUsage[] =
    "Usage: kvetto-scm [--foreground | --stdio | --help | --version]\n"
    "\n"
    "The service control manager of the platform root ($KVETTO_ROOT, else the system root\n"
    "/var/lib/kvetto; a root named by KVETTO_ROOT must exist). It keeps each service's\n"
    "registration under HKLM\\SYSTEM\\CurrentControlSet\\Services in the root's registry,\n"
    "listens on scm.sock in the root, starts the automatic services, and on SIGTERM sends\n"
    "the shutdown control to the running services and waits for them to stop. It also\n"
    "serves the registry reads and the event log of users who do not own the root.\n"
    "\n"
    "Without options it detaches itself and returns once it listens; the first client of\n"
    "root or of the root's owner that finds no manager running starts it that way. Only\n"
    "one manager runs per root; on a machine run by systemd the system's manager is the\n"
    "unit kvetto-scm.service, which such a start asks systemd to start.\n"
    "\n"
    "  --foreground  stay attached and log to standard error as well (for systemd)\n"
    "  --stdio       relay a remote client: connect to the manager of the root as this\n"
    "                user (starting it only where a client of this user would), write a\n"
    "                greeting line, then copy standard input and output to and from it\n"
    "                until either side closes. Machine names in OpenSCManagerA and\n"
    "                kvetto-sc \\\\HOST run it over ssh.\n"
    "  --help        show this text\n"
    "  --version     show the name and version\n"
    "\n"
    "Settings ([ServiceManager] in the root's platform.ini, which for the system root\n"
    "/var/lib/kvetto is /etc/kvetto/platform.ini; milliseconds): StartTimeout (30000),\n"
    "ControlTimeout (30000), ShutdownTimeout (20000), DelayedAutoStartDelay (120000:\n"
    "how long after the other automatic services the delayed ones start), IdleTimeout (10000:\n"
    "a client connection that holds no handle, or stops in the middle of a request),\n"
    "MaxConnectionsPerUser (32: the connections of one user other than root and the root's\n"
    "owner; theirs are never refused), KillGracePeriod (5000: between SIGTERM and SIGKILL\n"
    "for the processes a service leaves when it stops, fails or times out, and at the\n"
    "manager's end), Cgroups (1: each host in a cgroup leaf of its own where the manager can\n"
    "make one; 0: by its process group only), StartLimitBurst (5) and StartLimitInterval\n"
    "(10000: a service started that often within the interval is not restarted by its\n"
    "failure actions until it is started by hand).\n"
    "\n"
    "The event log it keeps and serves reads [EventLog] of the same file: MaxEntries (10000\n"
    "of each user), MaxBytesPerUser (16 MiB of each user but root, at most a sixteenth of\n"
    "the file system) and ReserveBytes (32 MiB of free space that only root's entries may\n"
    "use, at most an eighth of the file system).\n"
    "\n"
    "Hosts get standard input from /dev/null, their standard output and error as entries of\n"
    "the service's own source in the event log, their channel, and a built environment:\n"
    "PATH, LANG, the account's HOME, USER, LOGNAME and SHELL, KVETTO_ROOT, and the\n"
    "service's Environment value.\n";

int Setting(const std::string& ini, const char* name, int fallback) {
    return static_cast<int>(GetPrivateProfileIntA("ServiceManager", name, fallback, ini.c_str()));
}

void Ready(int fd, char status) {
    if (fd >= 0) {
        [[maybe_unused]] ssize_t ignored = ::write(fd, &status, 1);
        ::close(fd);
    }
}

// Tells systemd how the manager is doing, when it runs as a Type=notify unit.
void NotifySystemd([[maybe_unused]] const char* state) {
#if defined(KVETTO_HAVE_SYSTEMD)
    sd_notify(0, state);
#endif
}

// A start on demand of the system's manager while systemd runs the machine: the manager
// belongs to its unit, so systemd is asked to start that instead of a manager of its own
// beside it (which would hold the root's lock and keep the unit from starting). True when
// the unit runs now; false where there is no systemd or no such unit.
bool StartedBySystemdUnit() {
    if (::geteuid() != 0 || std::getenv("KVETTO_ROOT") != nullptr ||
        std::getenv("INVOCATION_ID") != nullptr || ::access("/run/systemd/system", F_OK) != 0) {
        return false;
    }
    char* argv[] = {const_cast<char*>("systemctl"), const_cast<char*>("start"),
                    const_cast<char*>("kvetto-scm.service"), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv, environ) != 0) {
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The kernel names a process after the file it executed, so a manager that ran itself
// again through /proc/self/exe would be "exe" to ps, pgrep and the package's scripts: it
// takes the name of its program back.
void KeepProgramName() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        return;
    }
    std::string path(buffer, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";  // an upgrade replaced the file meanwhile
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.resize(path.size() - deleted.size());
    }
    const std::string name = path.substr(path.rfind('/') + 1).substr(0, 15);  // TASK_COMM_LEN
    ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

}  // namespace

// A manager started on demand keeps nothing of whoever started it: no descriptor past the
// standard ones (set to /dev/null once it detaches) and a built environment, as under its
// systemd unit. Only the platform root it serves is kept. The environment a process started
// with stays readable in /proc, so the manager runs itself again with the built one.
void Detach(char** argv) {
    kvscm::CloseFrom(3);
    const char* chosen = std::getenv("KVETTO_ROOT");
    const bool rootChosen = chosen != nullptr && *chosen != '\0';
    std::vector<std::string> built;
    for (std::string& entry : kvscm::BaseEnvironment(::geteuid())) {
        if (rootChosen || entry.compare(0, 12, "KVETTO_ROOT=") != 0) {
            built.push_back(std::move(entry));
        }
    }
    std::vector<std::string> current;
    for (char** e = environ; *e != nullptr; ++e) {
        current.emplace_back(*e);
    }
    if (current == built) {
        KeepProgramName();
        return;
    }
    std::vector<char*> envp;
    for (std::string& entry : built) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    ::execve("/proc/self/exe", argv, envp.data());
    // Without /proc: the variables at least are gone from what the manager passes on.
    ::clearenv();
    for (const std::string& entry : built) {
        const size_t equals = entry.find('=');
        ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
    }
}

int main(int argc, char** argv) {
    bool foreground = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("kvetto-scm %s\n", KVETTO_VERSION);
            return 0;
        }
        if (arg == "--stdio" && argc == 2) {
            return kvscm::RunStdioRelay();
        }
        if (arg == "--foreground") {
            foreground = true;
        } else {
            std::fprintf(stderr, "kvetto-scm: unknown argument '%s' (try --help)\n", argv[i]);
            return 2;
        }
    }
    if (!foreground) {
        Detach(argv);  // first: what follows runs once, in the built environment
    }
    if (!foreground && StartedBySystemdUnit()) {
        return 0;
    }
    const std::string root = kvwin32::PlatformRoot();
    if (std::string message; kvwin32::EnsurePlatformRoot(message) != ERROR_SUCCESS) {
        std::fprintf(stderr, "kvetto-scm: %s\n", message.c_str());
        return 1;
    }
    struct stat rootInfo {};
    if (::stat(root.c_str(), &rootInfo) != 0) {
        std::fprintf(stderr, "kvetto-scm: cannot read %s: %s\n", root.c_str(),
                     std::strerror(errno));
        return 1;
    }
    const std::string lockPath = root + "/scm.lock";
    // Private: whoever could open the lock file could hold its lock and keep the manager
    // from starting.
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) {
        std::fprintf(stderr, "kvetto-scm: cannot open %s: %s\n", lockPath.c_str(),
                     std::strerror(errno));
        return 1;
    }
    ::fchmod(lockFd, 0600);  // whatever mode an existing file had, it is private from here
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "kvetto-scm: a manager already runs for %s\n", root.c_str());
        return 0;
    }

    int readyFd = -1;
    if (!foreground) {
        // The first process returns once the daemon listens, so that whoever started it can
        // connect at once.
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            std::perror("kvetto-scm: pipe");
            return 1;
        }
        const pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("kvetto-scm: fork");
            return 1;
        }
        if (pid > 0) {
            ::close(ready[1]);
            char status = 1;
            const bool got = ::read(ready[0], &status, 1) == 1;
            return got && status == 0 ? 0 : 1;
        }
        ::close(ready[0]);
        readyFd = ready[1];
        ::setsid();
        [[maybe_unused]] int ignored = ::chdir("/");
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::close(null);
        }
    }
    kvscm::SetLogToStderr(foreground);
    // The lock file names the daemon's pid, for whoever has to stop it.
    const std::string pidText = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lockFd, 0) == 0) {
        [[maybe_unused]] ssize_t ignored = ::pwrite(lockFd, pidText.data(), pidText.size(), 0);
    }

    // Signals are taken by one thread; hosts are reaped by the kernel.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGCHLD, SIG_IGN);

    const std::string ini = kvwin32::PlatformIniPath();
    kvscm::ManagerSettings settings;
    settings.startTimeoutMs = Setting(ini, "StartTimeout", settings.startTimeoutMs);
    settings.controlTimeoutMs = Setting(ini, "ControlTimeout", settings.controlTimeoutMs);
    settings.shutdownTimeoutMs = Setting(ini, "ShutdownTimeout", settings.shutdownTimeoutMs);
    settings.delayedAutoStartMs =
        Setting(ini, "DelayedAutoStartDelay", settings.delayedAutoStartMs);
    settings.killGraceMs = Setting(ini, "KillGracePeriod", settings.killGraceMs);
    settings.useCgroups = Setting(ini, "Cgroups", 1) != 0;
    settings.startLimitBurst = Setting(ini, "StartLimitBurst", settings.startLimitBurst);
    settings.startLimitIntervalMs =
        Setting(ini, "StartLimitInterval", settings.startLimitIntervalMs);

    static kvscm::ServiceManager manager(settings);
    manager.Load();
    kvscm::PeerLimitSettings limits;
    limits.idleTimeoutMs = Setting(ini, "IdleTimeout", limits.idleTimeoutMs);
    limits.maxPerUser = static_cast<size_t>(
        Setting(ini, "MaxConnectionsPerUser", static_cast<int>(limits.maxPerUser)));
    static kvscm::ScmServer server(manager, rootInfo.st_uid, limits);
    std::string error;
    const std::string socketPath = kvscm::SocketPath(root);
    if (!server.Listen(socketPath, error)) {
        kvscm::LogEvent(EVENTLOG_ERROR_TYPE, error);
        std::fprintf(stderr, "kvetto-scm: %s\n", error.c_str());
        kvscm::FlushLog();
        Ready(readyFd, 1);
        return 1;
    }
    kvscm::LogEvent(EVENTLOG_INFORMATION_TYPE, "Service manager started with " +
                                                   std::to_string(manager.Count()) +
                                                   " registered services in " + root);
    Ready(readyFd, 0);
    NotifySystemd("READY=1");
    std::thread([] { manager.StartAutoServices(); }).detach();

    std::thread([socketPath] {
        int signal = 0;
        sigset_t wanted;
        sigemptyset(&wanted);
        sigaddset(&wanted, SIGTERM);
        sigaddset(&wanted, SIGINT);
        sigaddset(&wanted, SIGHUP);
        ::sigwait(&wanted, &signal);
        kvscm::LogEvent(EVENTLOG_INFORMATION_TYPE,
                        std::string("Stopping on ") + ::strsignal(signal));
        NotifySystemd("STOPPING=1");
        ::unlink(socketPath.c_str());
        server.Stop();
        manager.Shutdown();
        kvscm::LogEvent(EVENTLOG_INFORMATION_TYPE, "Service manager stopped");
        kvscm::FlushLog();
        // Client threads may still be blocked in their sockets: end without unwinding them.
        std::fflush(stderr);
        ::_exit(0);
    }).detach();

    server.Run();
    for (;;) {
        ::pause();  // the signal thread ends the process
    }
}
