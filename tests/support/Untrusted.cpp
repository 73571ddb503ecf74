/*
 * Runs a callback in a forked child that has given up root, and brings its result back as an exit
 * code. Spawn forks and drops the identity, WaitFor polls until the child ends or is killed at the
 * deadline, and both RunAsNobody and NobodyProcess are built on that pair. AwaitReport lets a test
 * wait for a child's message on a pipe, and ReachableCopies supplies files that the child can
 * open.
 */
#include "tests/support/Untrusted.h"

#if !defined(_WIN32)

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace kvtest {
namespace {

[[noreturn]] void BecomeNobodyAndRun(const std::function<int()>& attack) {
    // Groups and gid go first, since changing them needs the root identity that setuid gives away.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
        ::geteuid() != kNobody) {
        ::_exit(125);
    }
    int code = 126;
    try {
        code = attack();
    } catch (...) {
        // An exception must not unwind into the copy of the test's stack that the child inherited;
        // _exit likewise skips the parent's exit handlers and buffered output.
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
        // For example, a child ended by SIGKILL (9) gives 137.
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
        // Checked after waitpid, so a child that has already ended is still reported when the
        // deadline has passed.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

int AwaitReport(int fd, const std::string& what, std::chrono::milliseconds timeout) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) {
        ADD_FAILURE() << "no word from " << what << " within " << timeout.count() << " ms";
        return -1;
    }
    int value = -1;
    // If the child dies and no other write end is open, poll wakes on the hang-up and read returns
    // 0, which gives -1 without a test failure.
    return ::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value) ? value : -1;
}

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
    // A failed fork leaves -1, and kill(-1) would signal every process it may reach; a reaped pid
    // may already belong to another process.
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
    // Holds after a timeout too, because WaitFor has then killed and reaped the child; a second
    // Wait gives -1.
    reaped_ = true;
    return code;
}

ReachableCopies::ReachableCopies(const std::vector<std::string>& files) {
    namespace fs = std::filesystem;
    // Mode 0711 lets other users pass through the directory to a name they know, but not list it.
    if (::chmod(dir_.Str().c_str(), 0711) != 0) {
        throw std::runtime_error("cannot open " + dir_.Str() + " to other users");
    }
    for (const std::string& file : files) {
        // Directories are dropped from the name, so two files with the same name end as one copy,
        // the later one.
        const fs::path copy = dir_.Path() / fs::path(file).filename();
        std::error_code error;
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing, error);
        if (error || ::chmod(copy.c_str(), 0755) != 0) {
            throw std::runtime_error("cannot copy " + file + " to " + copy.string() + ": " +
                                     error.message());
        }
    }
}

std::string ReachableCopies::Path(const std::string& name) const {
    return (dir_.Path() / name).string();
}

}  // namespace kvtest

#endif
