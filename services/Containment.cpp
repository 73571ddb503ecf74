/*
 * Keeps hold of the processes that each host starts, so that they can be counted, measured and
 * ended. Containment makes one ProcessSet per host and lists it until Forget; a set finds its
 * members in its cgroup leaf or, without one, by scanning /proc for the leader's process group.
 * That choice is made once, in NewSet, and an empty leaf path marks the second kind from then on.
 * Such a set has no members until SetLeader is called. Ending one set or all of them runs through
 * EndSets, which signals, polls and signals again.
 */
#include "services/Containment.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "services/Log.h"

namespace kvscm {

namespace {

using Clock = std::chrono::steady_clock;

// How long the manager waits for processes to go after SIGKILL: only a process stuck in the
// kernel takes longer.
constexpr auto kKillWait = std::chrono::seconds(5);
constexpr auto kPollStep = std::chrono::milliseconds(5);

bool IsNumber(const char* text) {
    return *text != '\0' &&
           std::all_of(text, text + std::strlen(text), [](char c) { return c >= '0' && c <= '9'; });
}

// Every live process by its process group, read from /proc: the fallback has no list of
// its own. `group` 0: all groups.
std::multimap<pid_t, pid_t> ScanGroups(pid_t group) {
    std::multimap<pid_t, pid_t> members;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return members;
    }
    while (const dirent* entry = ::readdir(proc)) {
        if (!IsNumber(entry->d_name)) {
            continue;
        }
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        if (n <= 0) {
            continue;
        }
        buffer[n] = '\0';
        // "pid (comm) state ppid pgrp ...": the name may hold anything, so from its last ')'.
        const char* close = std::strrchr(buffer, ')');
        // For a line "812 (a) b) S 1 800 ..." the text after the last ')' gives state S, parent 1
        // and group 800. Zombies (Z) and dead processes (X) are left out, or a set could look
        // occupied after its last process has ended.
        char state = 0;
        long ppid = 0;
        long pgrp = 0;
        if (close != nullptr && std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 &&
            (group == 0 || pgrp == group) && state != 'Z' && state != 'X') {
            members.emplace(static_cast<pid_t>(pgrp), static_cast<pid_t>(std::atol(entry->d_name)));
        }
    }
    ::closedir(proc);
    return members;
}

std::vector<pid_t> Pids(const std::multimap<pid_t, pid_t>& groups, pid_t group) {
    std::vector<pid_t> pids;
    const auto [begin, end] = groups.equal_range(group);
    for (auto it = begin; it != end; ++it) {
        pids.push_back(it->second);
    }
    return pids;
}

std::vector<pid_t> GroupMembers(pid_t group) {
    return Pids(ScanGroups(group), group);
}

// For what a service costs, one scan serves every read within a quarter of a second: the
// services window asks for each of its services in turn, and each scan reads all of /proc.
std::vector<pid_t> RecentGroupMembers(pid_t group) {
    // One cache for all sets and threads. The mutex is held during the scan, so callers arriving
    // together share its result. That result may be a quarter of a second old, which is why it
    // serves only Usage; Members and Signal scan afresh through GroupMembers.
    static std::mutex mutex;
    static Clock::time_point scanned;
    static std::multimap<pid_t, pid_t> groups;
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    if (groups.empty() || now - scanned >= std::chrono::milliseconds(250)) {
        groups = ScanGroups(0);
        scanned = now;
    }
    return Pids(groups, group);
}

std::vector<pid_t> CgroupMembers(const std::string& leaf) {
    std::vector<pid_t> members;
    std::ifstream in(leaf + "/cgroup.procs");
    pid_t pid = 0;
    while (in >> pid) {
        members.push_back(pid);
    }
    return members;
}

// A number from a file such as memory.current, or from the line "key N" of cpu.stat.
bool ReadNumber(const std::string& path, const char* key, uint64_t& out) {
    std::ifstream in(path);
    std::string word;
    if (key == nullptr) {
        return static_cast<bool>(in >> out);
    }
    while (in >> word) {
        if (word == key) {
            return static_cast<bool>(in >> out);
        }
    }
    return false;
}

// A process's resident memory and its user and system CPU time in clock ticks.
bool ProcessCost(pid_t pid, uint64_t& rssBytes, uint64_t& ticks) {
    const std::string base = "/proc/" + std::to_string(pid);
    uint64_t size = 0;
    uint64_t resident = 0;
    {
        std::ifstream statm(base + "/statm");
        if (!(statm >> size >> resident)) {
            return false;
        }
    }
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    // After the name: state (3), ..., utime (14), stime (15).
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    uint64_t utime = 0;
    uint64_t stime = 0;
    // The text starts after the name, so its first word is field 3 and the count begins there; the
    // words before field 14 are read only to be passed over.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) {
            utime = std::strtoull(field.c_str(), nullptr, 10);
        } else if (index == 15) {
            stime = std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    rssBytes = resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    ticks = utime + stime;
    return true;
}

bool WriteText(const std::string& path, const char* text) {
    // Opened without O_CREAT: where the kernel offers no such file the open fails, and Signal
    // falls back to signalling each pid.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    ::close(fd);
    return ok;
}

// Waits until every set is empty or `deadline` passes; true when all are empty.
bool WaitEmpty(const std::vector<const ProcessSet*>& sets, Clock::time_point deadline) {
    for (;;) {
        const bool empty = std::all_of(
            sets.begin(), sets.end(), [](const ProcessSet* set) { return set->Members().empty(); });
        if (empty || Clock::now() >= deadline) {
            return empty;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

// TERM (and CONT, so that a stopped process sees it), the grace period, KILL, the wait.
size_t EndSets(const std::vector<const ProcessSet*>& sets, std::chrono::milliseconds grace) {
    size_t count = 0;
    for (const ProcessSet* set : sets) {
        count += set->Members().size();
    }
    if (count == 0) {
        return 0;
    }
    // Every set is signalled before any wait, so all share one grace period instead of having one
    // each. The waits add up to about grace plus kKillWait at most, however many sets there are.
    for (const ProcessSet* set : sets) {
        set->Signal(SIGTERM);
        set->Signal(SIGCONT);
    }
    if (!WaitEmpty(sets, Clock::now() + grace)) {
        for (const ProcessSet* set : sets) {
            set->Signal(SIGKILL);
        }
        WaitEmpty(sets, Clock::now() + kKillWait);
    }
    return count;
}

// Directories that managers which are gone left behind beside ours: their leaves, then
// themselves (only empty ones can go).
void RemoveStale(const std::string& parent) {
    DIR* dir = ::opendir(parent.c_str());
    if (dir == nullptr) {
        return;
    }
    const std::string prefix = "kvetto-scm.";
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0 ||
            !IsNumber(name.c_str() + prefix.size())) {
            continue;
        }
        const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + prefix.size()));
        // Signal 0 only tests for existence. Success means that the owner lives, and an error such
        // as EPERM that it exists under other rights; only ESRCH proves it gone. Our own pid is
        // skipped too.
        if (owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) {
            continue;
        }
        const std::string path = parent + "/" + name;
        if (DIR* leaves = ::opendir(path.c_str())) {
            while (const dirent* leaf = ::readdir(leaves)) {
                if (leaf->d_type == DT_DIR && leaf->d_name[0] != '.') {
                    ::rmdir((path + "/" + leaf->d_name).c_str());
                }
            }
            ::closedir(leaves);
        }
        ::rmdir(path.c_str());
    }
    ::closedir(dir);
}

}  // namespace

std::string OwnCgroupDirectory() {
    std::string path;
    {
        std::ifstream in("/proc/self/cgroup");
        std::string line;
        while (std::getline(in, line)) {
            if (line.compare(0, 3, "0::") == 0) {
                path = line.substr(3);
            }
        }
    }
    if (path.empty() || path.find(" (deleted)") != std::string::npos) {
        return {};
    }
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // "id parent major:minor root mount-point options [optional...] - type source ..."
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) {
            continue;
        }
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, device, root, mountPoint;
        fields >> id >> parent >> device >> root >> mountPoint;
        if (path.compare(0, root.size(), root) != 0) {
            continue;  // a mount of another part of the tree
        }
        // The mount's root is cut from the path and the mount point put in its place: /a/b with
        // root /a mounted at /mnt gives /mnt/b. With root / the whole path is kept. A rest of "/"
        // is cleared so that a caller can append "/name" without doubling the slash.
        std::string rest = root == "/" ? path : path.substr(root.size());
        if (rest == "/") {
            rest.clear();
        }
        return mountPoint + rest;
    }
    return {};
}

ProcessSet::ProcessSet(std::string leaf, int joinFd) : leaf_(std::move(leaf)), joinFd_(joinFd) {}

ProcessSet::~ProcessSet() {
    if (joinFd_ >= 0) {
        ::close(joinFd_);
    }
    if (!leaf_.empty()) {
        ::rmdir(leaf_.c_str());
    }
}

// A set whose leader was never set counts as gone, so it does not hold up EndAll. An error other
// than ESRCH, such as EPERM, counts as still there.
bool ProcessSet::LeaderGone() const {
    return leader_ <= 0 || (::kill(leader_, 0) != 0 && errno == ESRCH);
}

std::vector<pid_t> ProcessSet::Members() const {
    if (!leaf_.empty()) {
        return CgroupMembers(leaf_);
    }
    return leader_ > 0 ? GroupMembers(leader_) : std::vector<pid_t>{};
}

// One write to cgroup.kill ends the whole leaf, children forked meanwhile included; without that
// file, and for other signals, the listed pids are signalled one by one. The test that leader_ is
// above 0 matters, as kill with 0 would reach the manager's own process group.
void ProcessSet::Signal(int signal) const {
    if (!leaf_.empty()) {
        if (signal == SIGKILL && WriteText(leaf_ + "/cgroup.kill", "1")) {
            return;
        }
        for (const pid_t pid : CgroupMembers(leaf_)) {
            ::kill(pid, signal);
        }
    } else if (leader_ > 0 && !GroupMembers(leader_).empty()) {
        // The group's id stays taken while it has a member, so it names no other group.
        ::kill(-leader_, signal);
    }
}

ProcessUsage ProcessSet::Usage() const {
    ProcessUsage usage;
    const std::vector<pid_t> members =
        !leaf_.empty() ? CgroupMembers(leaf_)
                       : (leader_ > 0 ? RecentGroupMembers(leader_) : std::vector<pid_t>{});
    usage.processes = static_cast<uint32_t>(members.size());
    // Each figure falls back by itself, since memory.current exists only where the memory
    // controller is enabled: a leaf may give its CPU time from cpu.stat while its memory is summed
    // over the members. The CPU time of a cgroup also includes processes that have already ended;
    // the sum over members cannot.
    const bool cgroupMemory =
        !leaf_.empty() && ReadNumber(leaf_ + "/memory.current", nullptr, usage.memoryBytes);
    const bool cgroupCpu =
        !leaf_.empty() && ReadNumber(leaf_ + "/cpu.stat", "usage_usec", usage.cpuMicroseconds);
    if (cgroupMemory && cgroupCpu) {
        return usage;
    }
    uint64_t memory = 0;
    uint64_t ticks = 0;
    for (const pid_t pid : members) {
        uint64_t rss = 0;
        uint64_t time = 0;
        if (ProcessCost(pid, rss, time)) {
            memory += rss;
            ticks += time;
        }
    }
    if (!cgroupMemory) {
        usage.memoryBytes = memory;
    }
    if (!cgroupCpu) {
        // With 100 ticks a second, 250 ticks make 2500000 microseconds. Multiplying before
        // dividing keeps the fractions of a second.
        usage.cpuMicroseconds = ticks * 1000000 / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
    }
    return usage;
}

size_t ProcessSet::End(std::chrono::milliseconds grace) const {
    return EndSets({this}, grace);
}

// The subreaper setting applies with or without cgroups, so it comes before the choice. base_
// stays empty when no directory could be made, and NewSet then gives sets that go by process
// group.
Containment::Containment(bool useCgroups) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const std::string own = useCgroups ? OwnCgroupDirectory() : std::string();
    if (!own.empty()) {
        RemoveStale(own);
        const std::string base = own + "/kvetto-scm." + std::to_string(::getpid());
        // EEXIST is accepted because RemoveStale skips our own pid: a directory left by an earlier
        // process of the same number is taken over.
        if (::mkdir(base.c_str(), 0755) == 0 || errno == EEXIST) {
            base_ = base;
        }
    }
    if (useCgroups) {
        LogEvent(EVENTLOG_INFORMATION_TYPE,
                 base_.empty()
                     ? "No cgroup2 tree can be written: the processes of a service "
                       "are known by its host's process group"
                     : "The processes of each service are kept in a cgroup under " + base_);
    }
}

Containment::~Containment() {
    if (!base_.empty()) {
        ::rmdir(base_.c_str());
    }
}

// Does not give null: when a step towards a leaf fails, a leaf already made is removed and the set
// goes by process group instead. next_ only grows, so each leaf of a run gets a new number. The
// set stays listed until Forget.
std::shared_ptr<ProcessSet> Containment::NewSet() {
    std::lock_guard lock(mutex_);
    std::shared_ptr<ProcessSet> set;
    if (!base_.empty()) {
        const std::string leaf = base_ + "/host-" + std::to_string(++next_);
        if (::mkdir(leaf.c_str(), 0755) == 0) {
            int fd = ::open((leaf + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0 && fd <= 3) {
                // The child writes it after moving its own descriptors onto 0..3.
                const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
                ::close(fd);
                fd = moved;
            }
            if (fd >= 0) {
                set = std::make_shared<ProcessSet>(leaf, fd);
            } else {
                ::rmdir(leaf.c_str());
            }
        }
    }
    if (!set) {
        set = std::make_shared<ProcessSet>(std::string(), -1);
    }
    sets_.push_back(set);
    return set;
}

// Drops only the list's reference: the set, its descriptor and its leaf last until the last holder
// lets go.
void Containment::Forget(const std::shared_ptr<ProcessSet>& set) {
    std::lock_guard lock(mutex_);
    sets_.erase(std::remove(sets_.begin(), sets_.end(), set), sets_.end());
}

// Works on a copy of the list, so that the lock is not held during the waits; the shared pointers
// in the copy keep the raw ones valid. With a grace of 10 seconds it may wait 10 for the leaders,
// 10 after SIGTERM and 5 after SIGKILL, about 25 in all.
size_t Containment::EndAll(std::chrono::milliseconds grace) {
    std::vector<std::shared_ptr<ProcessSet>> sets;
    {
        std::lock_guard lock(mutex_);
        sets = sets_;
    }
    std::vector<const ProcessSet*> pointers;
    for (const auto& set : sets) {
        pointers.push_back(set.get());
    }
    const auto deadline = Clock::now() + grace;
    while (Clock::now() < deadline &&
           !std::all_of(pointers.begin(), pointers.end(),
                        [](const ProcessSet* set) { return set->LeaderGone(); })) {
        std::this_thread::sleep_for(kPollStep);
    }
    const size_t count = EndSets(pointers, grace);
    // The manager ends without unwinding: its directories go now.
    for (const auto& set : sets) {
        if (!set->Leaf().empty()) {
            ::rmdir(set->Leaf().c_str());
        }
    }
    // Comes after the leaves, since a directory that still holds one cannot be removed.
    if (!base_.empty()) {
        ::rmdir(base_.c_str());
    }
    return count;
}

}  // namespace kvscm
