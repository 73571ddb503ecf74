// The untrusted local user of the attack tests: a forked child that drops to uid and gid
// 65534 before it does anything. Tests run as root (CI does); where they do not, the
// callers skip, since only root can drop to another user.
#pragma once

#if !defined(_WIN32)

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace kvtest {

constexpr uid_t kNobody = 65534;

// True when this process may drop a child to another user.
bool CanDropPrivileges();

// Runs `attack` in a child that has dropped to kNobody and returns the child's exit code
// (the value `attack` returned, 0..255). A child that could not drop exits 125; one still
// running after `timeout` is killed and gives -1; one killed by a signal gives 128 + signal.
int RunAsNobody(const std::function<int()>& attack,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The int that a child writes to the pipe `fd` once it is in place (or has tried what it
// tried). A child that dies first gives -1; one that says nothing within `timeout` fails
// the test with a message naming `what` was awaited, and gives -1 too.
int AwaitReport(int fd, const std::string& what,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A child that keeps running as kNobody (holding connections, locks, sockets) while the
// test checks that root's work carries on. Killed and reaped when the object goes.
class NobodyProcess {
  public:
    // `attack` runs in the child; the child exits with its result when it returns.
    explicit NobodyProcess(const std::function<int()>& attack);
    ~NobodyProcess();
    NobodyProcess(const NobodyProcess&) = delete;
    NobodyProcess& operator=(const NobodyProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // Waits for the child to end by itself: its exit code as RunAsNobody gives it.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Copies of what the unprivileged child must run or read, in a directory that it can
// reach whatever the checkout's parents allow (a clone under root's 0700 home is the common
// case): a directory of its own in the temporary directory, mode 0711, its files readable
// and runnable by all. A program copied here finds the layer's library beside itself
// ($ORIGIN), so copy the libraries it needs along with it.
class ReachableCopies {
  public:
    // Copies each of `files`; throws std::runtime_error naming a file that cannot be copied.
    explicit ReachableCopies(const std::vector<std::string>& files);

    // The copy of the file whose name (without its directory) is `name`.
    std::string Path(const std::string& name) const;
    std::string Dir() const { return dir_.Str(); }

  private:
    TempDir dir_;
};

}  // namespace kvtest

#endif
