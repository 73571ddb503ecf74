// A kvetto-scm of a benchmark's own: started from beside the benchmark in a platform root
// of its own, with the socket waited for, and ended with SIGTERM.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "win32/kernel/unix_socket.h"

extern char** environ;

namespace kvbench {

// Where the benchmark lies: the daemon and the test host are built beside it.
inline std::string BinDir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// True when a daemon takes connections at `socket`.
inline bool Listening(const std::filesystem::path& socket) {
    const int fd = kvwin32::ConnectUnix(socket.string(), SOCK_STREAM);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// Makes `root` this process's platform root (KVETTO_ROOT, which the daemon inherits),
// starts `kvetto-scm --foreground` there (its standard error to /dev/null when `quiet`) and
// waits, at most 5 s, until it takes connections. The daemon's pid, or -1 when it could not start.
inline pid_t StartScm(const std::filesystem::path& root, bool quiet = false) {
    ::setenv("KVETTO_ROOT", root.c_str(), 1);
    const std::string path = BinDir() + "/kvetto-scm";
    char* argv[] = {const_cast<char*>("kvetto-scm"), const_cast<char*>("--foreground"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    // A socket file left by an earlier daemon stays on the disk: only a connection that is
    // taken shows that this one listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!Listening(root / "scm.sock") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return pid;
}

// Ends a daemon of StartScm and reaps it.
inline void StopScm(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

// A daemon in a fresh root (`prefix` and this process's pid, in the temporary directory)
// for the whole run; the root goes with it.
struct ScmDaemon {
    explicit ScmDaemon(const std::string& prefix)
        : root(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))) {
        std::filesystem::create_directories(root);
        // KVETTO_BENCH_CGROUPS=0 measures hosts kept by their process group alone.
        if (const char* cgroups = std::getenv("KVETTO_BENCH_CGROUPS")) {
            std::FILE* ini = std::fopen((root / "platform.ini").c_str(), "w");
            if (ini != nullptr) {
                std::fprintf(ini, "[ServiceManager]\nCgroups=%s\n", cgroups);
                std::fclose(ini);
            }
        }
        pid = StartScm(root);
        // Listening is not yet serving: give the daemon a moment before the first figure.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~ScmDaemon() {
        StopScm(pid);
        std::filesystem::remove_all(root);
    }
    ScmDaemon(const ScmDaemon&) = delete;
    ScmDaemon& operator=(const ScmDaemon&) = delete;

    std::filesystem::path root;
    pid_t pid = -1;
};

}  // namespace kvbench
