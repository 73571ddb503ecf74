/*
 * Builds the environment of a process to be started from fixed values and the account's passwd
 * entry, and rids it of descriptors it should not keep. BaseEnvironment gives the first list;
 * SetVariables can then lay further entries over it, later ones winning. Both descriptor functions
 * try a single close_range call and otherwise loop up to DescriptorLimit.
 */
#include "services/CleanLaunch.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "win32/win32.h"

namespace kvscm {

namespace {

// systemd's default for services.
constexpr const char* kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kLang = "C.UTF-8";

// The exclusive bound of the fallback loops: with a soft limit of 1024 they stop after descriptor
// 1023. A failed query, no limit or a huge one gives 1048576, which fits an int and keeps the loop
// finite.
int DescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > 1048576) {
        return 1048576;
    }
    return static_cast<int>(limit.rlim_cur);
}

}  // namespace

std::vector<std::string> BaseEnvironment(uid_t uid) {
    std::vector<std::string> environment{std::string("PATH=") + kPath,
                                         std::string("LANG=") + kLang};
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // The strings of entry point into buffer, so they are copied into the list while it lives. The
    // lookup can succeed without finding an entry, hence the test of found.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        environment.push_back(std::string("HOME=") + entry.pw_dir);
        environment.push_back(std::string("USER=") + entry.pw_name);
        environment.push_back(std::string("LOGNAME=") + entry.pw_name);
        environment.push_back(
            std::string("SHELL=") +
            (entry.pw_shell != nullptr && *entry.pw_shell != '\0' ? entry.pw_shell : "/bin/sh"));
    }
    environment.push_back("KVETTO_ROOT=" + kvwin32::PlatformRoot());
    return environment;
}

void SetVariables(std::vector<std::string>& environment, const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        const size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) {
            continue;
        }
        // The compared name keeps its '=': an entry PATH=/x looks for "PATH=" and so leaves
        // PATHEXT=... alone.
        const std::string_view name(entry.data(), equals + 1);
        bool replaced = false;
        for (std::string& existing : environment) {
            if (existing.compare(0, name.size(), name) == 0) {
                existing = entry;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            environment.push_back(entry);
        }
    }
}

void CloseOnExecFrom(int lowest) {
    if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    const int limit = DescriptorLimit();
    for (int fd = lowest; fd < limit; ++fd) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

void CloseFrom(int lowest) {
    if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, 0U) == 0) {
        return;
    }
    const int limit = DescriptorLimit();
    for (int fd = lowest; fd < limit; ++fd) {
        ::close(fd);
    }
}

}  // namespace kvscm
