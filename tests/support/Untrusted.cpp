#include "tests/support/Untrusted.h"

#if !defined(_WIN32)

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace kvtest {
namespace {

[[noreturn]] void BecomeNobodyAndRun(const std::function<int()>& attack) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
        ::geteuid() != kNobody) {
        ::_exit(125);
    }
    int code = 126;
    try {
        code = attack();
    } catch (...) {
        code = 124;
    }
    ::_exit(code & 0xff);
}

pid_t Spawn(const std::function<int()>& attack) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        BecomeNobodyAndRun(attack);
    }
    return pid;
}

int DecodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

// Waits for `pid` until the deadline; kills it when the deadline passes (-1).
int WaitFor(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return DecodeStatus(status);
        }
        if (done < 0) {
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

bool CanDropPrivileges() {
    return ::geteuid() == 0;
}

int RunAsNobody(const std::function<int()>& attack, std::chrono::milliseconds timeout) {
    const pid_t pid = Spawn(attack);
    if (pid < 0) {
        return -1;
    }
    return WaitFor(pid, timeout);
}

NobodyProcess::NobodyProcess(const std::function<int()>& attack) : pid_(Spawn(attack)) {}

NobodyProcess::~NobodyProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

int NobodyProcess::Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || reaped_) {
        return -1;
    }
    const int code = WaitFor(pid_, timeout);
    reaped_ = true;
    return code;
}

}  // namespace kvtest

#endif
