// Where the processes of a service live, so that none outlives it. Each host leads a
// session and process group of its own; it starts in a cgroup v2 leaf of its own when the
// manager can make one (a cgroup2 tree it may write: delegated by systemd, or any writable
// cgroup2 mount), else its process group is all the manager knows of it. The manager is
// the child subreaper either way, so that orphans come back to it (and, as it ignores
// SIGCHLD, are reaped by the kernel).
//
// What the process group cannot catch: a process that leaves the group (setsid or
// setpgid, as a double-forking daemon does) is no longer found; only a cgroup holds it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/HostLauncher.h"

namespace kvscm {

// The processes of one host, its own and those it started.
class ProcessSet {
  public:
    ProcessSet(std::string leaf, int joinFd);
    ~ProcessSet();  // the leaf goes (once it is empty)
    ProcessSet(const ProcessSet&) = delete;
    ProcessSet& operator=(const ProcessSet&) = delete;

    // The descriptor of the leaf's cgroup.procs, which the child writes itself into before
    // it execs; -1 without a leaf.
    int JoinFd() const { return joinFd_; }
    // The leaf's directory, or empty.
    const std::string& Leaf() const { return leaf_; }
    // The host: the leader of the process group.
    void SetLeader(pid_t pid) { leader_ = pid; }

    // Whether the host itself has ended (the manager ignores SIGCHLD: it is reaped at once).
    bool LeaderGone() const;
    // The processes that run now (zombies left out).
    std::vector<pid_t> Members() const;
    // A signal to every member: SIGKILL through cgroup.kill where there is one.
    void Signal(int signal) const;
    // SIGTERM to every member, SIGKILL to those still there after `grace`, and a wait (a
    // few seconds at most) until none is left. Gives how many there were.
    size_t End(std::chrono::milliseconds grace) const;
    // The number of its processes, their memory and their CPU time.
    ProcessUsage Usage() const;

  private:
    const std::string leaf_;  // the leaf's directory, or empty
    int joinFd_;
    pid_t leader_ = 0;
};

class Containment {
  public:
    // Finds where leaves can be made (unless `useCgroups` is false) and makes the manager
    // the child subreaper.
    explicit Containment(bool useCgroups);
    ~Containment();  // removes the manager's own cgroup directory, once it is empty

    // A set for a host about to start: in a leaf of its own where that can be made.
    std::shared_ptr<ProcessSet> NewSet();
    // The set leaves the list of those still to end at the manager's end.
    void Forget(const std::shared_ptr<ProcessSet>& set);
    // The manager ends: hosts on their way out get `grace` to end by themselves; then every
    // process of every set still known gets SIGTERM, and SIGKILL after `grace`. Gives how
    // many there were.
    size_t EndAll(std::chrono::milliseconds grace);
    // Where leaves are made: the manager's directory in a cgroup2 tree, or empty.
    const std::string& Base() const { return base_; }

  private:
    std::string base_;
    std::mutex mutex_;
    uint64_t next_ = 0;
    std::vector<std::shared_ptr<ProcessSet>> sets_;
};

// The cgroup2 directory this process belongs to, or empty when there is none.
std::string OwnCgroupDirectory();

}  // namespace kvscm
