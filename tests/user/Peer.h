// The other process of the cross-process message tests (msgpeer) and what the tests need to
// look at it from outside: its listener's name, its descriptors, its processor time.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "win32/win32.h"
#include "win32/kernel/unix_socket.h"

extern char** environ;

namespace kvtest {

// A running msgpeer with pipes to its standard input and output; its standard error goes
// to `errors` when one is given. Every mode but "post" first prints its thread id.
class Peer {
  public:
    explicit Peer(std::vector<std::string> args, const std::string& errors = "") {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        std::vector<char*> argv{const_cast<char*>(MSGPEER_PATH)};
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // fork and exec rather than posix_spawn: under TSan the spawn's vfork-like child
        // could stay stuck before its exec, and the spawning test with it.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            if (!errors.empty()) {
                const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ::dup2(fd, 2);
            }
            ::close(in[1]);
            ::close(out[0]);
            ::execve(MSGPEER_PATH, argv.data(), environ);
            ::_exit(127);
        }
        EXPECT_GT(pid_, 0) << "fork";
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (args.empty() || args[0] != "post") {
            threadId_ = static_cast<DWORD>(std::strtoul(ReadLine().c_str(), nullptr, 10));
        }
    }
    // A peer that has not ended a few seconds after its input closed (a test that failed
    // half-way) is killed, so that the failure does not hang the test program.
    ~Peer() {
        CloseInput();
        int status = 0;
        for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            ::usleep(10000);
        }
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        ::close(output_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    pid_t Pid() const { return pid_; }
    DWORD ThreadId() const { return threadId_; }
    // The peer's next line without its newline; "<eof>" when the peer closed its output,
    // and a line naming what was awaited when none came within `timeout`, so that a stuck
    // peer fails the check instead of hanging the test program.
    std::string ReadLine(int timeoutMs = 60000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (const size_t end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
                return "<no line from msgpeer " + std::to_string(pid_) + " within " +
                       std::to_string(timeoutMs) + " ms>";
            }
            char buffer[256];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return "<eof>";
            }
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }
    void WriteLine(const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void CloseInput() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
    }

  private:
    pid_t pid_ = 0;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;  // read from the peer, not yet returned as a line
    DWORD threadId_ = 0;
};

// Where a process of `uid` in this platform root listens when nobody took its
// directory's plain name.
inline std::string ListenerPath(pid_t pid, uid_t uid = ::geteuid()) {
    return std::string(std::getenv("KVETTO_ROOT")) + "/run/" + std::to_string(uid) + "/msg-" +
           std::to_string(pid);
}

// A connection of our own to a listener, or -1 with errno.
inline int ConnectTo(const std::string& path) {
    return kvwin32::ConnectUnix(path, SOCK_SEQPACKET);
}

// The abstract socket name a listener of `pid` once had, which any user could bind.
inline sockaddr_un AbstractName(pid_t pid, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int n = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "kvetto-msg-%d",
                                static_cast<int>(pid));
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return address;
}

inline int ConnectToAbstract(pid_t pid) {
    socklen_t length;
    const sockaddr_un address = AbstractName(pid, length);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace kvtest
