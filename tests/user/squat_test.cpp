// Another user takes the names that root's listeners would have, before root's processes
// start: root's processes listen under a name of their own and stay reachable, and no post
// goes to the squatter. A program of its own, so that the squatter comes first.
#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/support/Untrusted.h"
#include "tests/user/Peer.h"
#include "win32/win32.h"

namespace {

namespace fs = std::filesystem;

int ListenOn(const sockaddr_un& address, socklen_t length) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes root's plain directory name and a look-alike of its fallback and, for the pids to
// come, the names in both and the abstract names listeners once had; then counts what
// connects until `done` exists.
int Squat(const std::string& base, const std::string& done, int readyFd) {
    // The plain name, open to all, and a name like the ones root makes when that is taken,
    // private like root's: both the squatter's own.
    const std::string taken = base + "/0";
    const std::string lookalike = base + "/0.aaaaaa";
    if (::mkdir(taken.c_str(), 0777) != 0 || ::chmod(taken.c_str(), 0777) != 0 ||
        ::mkdir(lookalike.c_str(), 0700) != 0) {
        return 10;
    }
    std::vector<pollfd> fds;
    const pid_t first = ::getpid();
    for (pid_t pid = first; pid < first + 1000; ++pid) {
        socklen_t length;
        const sockaddr_un abstract = kvtest::AbstractName(pid, length);
        if (const int fd = ListenOn(abstract, length); fd >= 0) {
            fds.push_back(pollfd{fd, POLLIN, 0});
        }
        for (const std::string& directory : {taken, lookalike}) {
            sockaddr_un named{};
            named.sun_family = AF_UNIX;
            const std::string path = directory + "/msg-" + std::to_string(pid);
            std::strncpy(named.sun_path, path.c_str(), sizeof named.sun_path - 1);
            if (const int fd = ListenOn(named, sizeof named); fd >= 0) {
                fds.push_back(pollfd{fd, POLLIN, 0});
            }
        }
    }
    [[maybe_unused]] const ssize_t n = ::write(readyFd, "r", 1);
    int accepted = 0;
    while (::access(done.c_str(), F_OK) != 0) {
        ::poll(fds.data(), fds.size(), 10);
        for (pollfd& p : fds) {
            if ((p.revents & POLLIN) != 0) {
                if (const int fd = ::accept(p.fd, nullptr, nullptr); fd >= 0) {
                    ++accepted;
                    ::close(fd);
                }
            }
        }
    }
    return std::min(accepted, 100);
}

TEST(ListenerSquatting, RootsProcessesStayReachableAndNoPostGoesToTheSquatter) {
    if (!kvtest::CanDropPrivileges()) {
        GTEST_SKIP() << "only root can run a child as another user";
    }
    // The runtime base as a machine has it before anything listens: everyone may make a
    // directory there, nobody may remove another's.
    const std::string base = std::string(std::getenv("KVETTO_ROOT")) + "/run";
    ASSERT_EQ(::mkdir(base.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(base.c_str(), 01777), 0);
    const std::string done = base + "/squat-done";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    kvtest::NobodyProcess squatter([&] { return Squat(base, done, ready[1]); });
    ::close(ready[1]);
    pollfd readiness{ready[0], POLLIN, 0};
    char signal = 0;
    const bool squatterReady =
        ::poll(&readiness, 1, 60000) == 1 && ::read(ready[0], &signal, 1) == 1;
    ::close(ready[0]);
    ASSERT_TRUE(squatterReady) << "the squatter did not take its names within 60 s";

    // Root's processes make their listeners now: a peer, and this process.
    constexpr int kCount = 1000;
    kvtest::Peer peer({"collect", std::to_string(kCount)});
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    // The peer listens in a directory of root's own that nobody else may enter.
    bool found = false;
    for (const auto& entry : fs::directory_iterator(base)) {
        struct stat st {};
        const std::string name = entry.path().filename().string();
        if (name.rfind("0.", 0) == 0 && ::lstat(entry.path().c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0 &&
            fs::exists(entry.path() / ("msg-" + std::to_string(peer.Pid())))) {
            found = true;
        }
    }
    EXPECT_TRUE(found);
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(PostThreadMessageA(peer.ThreadId(), WM_USER + 1, static_cast<WPARAM>(i),
                                       static_cast<LPARAM>(i) * 3))
            << i << ": " << GetLastError();
    }
    EXPECT_EQ(peer.ReadLine(), "ok");

    kvtest::WriteFile(done, "");
    EXPECT_EQ(squatter.Wait(), 0) << "connections the squatter accepted";
}

}  // namespace
