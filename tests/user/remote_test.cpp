// Posts between two processes, and what a process's listener does with connections that
// misbehave.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/support/Untrusted.h"
#include "tests/user/Peer.h"
#include "win32/win32.h"

namespace {

using kvtest::Peer;
using namespace std::chrono_literals;

TEST(CrossProcess, PostsArriveInTheOrderTheyWereMade) {
    constexpr int kCount = 5000;
    Peer peer({"collect", "5000"});
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(PostThreadMessageA(peer.ThreadId(), WM_USER + 1, static_cast<WPARAM>(i),
                                       static_cast<LPARAM>(i) * 3))
            << i << ": " << GetLastError();
    }
    EXPECT_EQ(peer.ReadLine(), "ok");
}

TEST(CrossProcess, OnlyApplicationMessagesMayCrossTheProcessBoundary) {
    Peer peer({"collect", "1"});
    for (UINT message : {static_cast<UINT>(WM_QUIT), static_cast<UINT>(WM_USER - 1),
                         static_cast<UINT>(0xC000), static_cast<UINT>(0xC123)}) {
        SetLastError(0);
        EXPECT_FALSE(PostThreadMessageA(peer.ThreadId(), message, 0, 0)) << message;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << message;
    }
    // The edges of the accepted range pass; the peer sees only the first one it expects.
    EXPECT_TRUE(PostThreadMessageA(peer.ThreadId(), WM_USER + 1, 0, 0));
    EXPECT_TRUE(PostThreadMessageA(peer.ThreadId(), 0xBFFF, 0, 0));
    EXPECT_EQ(peer.ReadLine(), "ok");
}

TEST(CrossProcess, UnknownThreadsAndVanishedQueuesAreReported) {
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageA(0x7FFFFFF0, WM_USER + 1, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    DWORD gone;
    {
        Peer peer({"hold"});
        gone = peer.ThreadId();
        EXPECT_TRUE(PostThreadMessageA(gone, WM_USER + 1, 0, 0));
    }
    // The process has ended: its queue is gone. A post already on its way when the end
    // is noticed may still pass; the refusal comes within a bounded time.
    bool refused = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!refused && std::chrono::steady_clock::now() < deadline) {
        refused = !PostThreadMessageA(gone, WM_USER + 1, 1, 0);
        if (!refused) {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

// Every post past the quota is refused at the call, none that was accepted goes missing.
TEST(CrossProcess, PostsPastTheQuotaAreRefusedAtTheCallAndNoneIsLost) {
    constexpr int kQuota = 10000;
    constexpr int kBeyond = 50;
    Peer peer({"hold"});
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < kQuota + kBeyond; ++i) {
        if (PostThreadMessageA(peer.ThreadId(), WM_USER + 1, static_cast<WPARAM>(accepted), 0)) {
            ++accepted;
        } else {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA)) << i;
            ++refused;
        }
    }
    EXPECT_EQ(accepted, kQuota);
    EXPECT_EQ(refused, kBeyond);
    peer.CloseInput();
    EXPECT_EQ(peer.ReadLine(), "held " + std::to_string(kQuota));
}

// A sender that stops posting gives its unused credit back: it holds no slots of the
// target's queue, and another sender may fill the queue to the quota.
TEST(CrossProcess, AnIdleSenderHoldsNoSlotsOfTheQueue) {
    constexpr int kFirst = 100;
    Peer holder({"hold"});
    for (int i = 0; i < kFirst; ++i) {
        ASSERT_TRUE(PostThreadMessageA(holder.ThreadId(), WM_USER + 1, static_cast<WPARAM>(i), 0))
            << i << ": " << GetLastError();
    }
    std::this_thread::sleep_for(600ms);  // longer than a sender keeps idle credit
    Peer other({"post", std::to_string(holder.ThreadId()), std::to_string(10000 - kFirst)});
    EXPECT_EQ(other.ReadLine(), "posted " + std::to_string(10000 - kFirst) + " 0");
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageA(holder.ThreadId(), WM_USER + 1, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
}

// A process whose listener never accepts (its backlog full) holds up only the posts to
// that process: the poster waiting in connect keeps no lock that a post to another
// process needs.
TEST(CrossProcess, AListenerThatNeverAcceptsHoldsUpNoPostToAnotherProcess) {
    Peer healthy({"collect", "1"});  // also makes this user's listener directory
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child only makes system calls: this process has threads, so it must not allocate.
    std::string stem = kvtest::ListenerPath(0);
    stem.pop_back();  // ".../msg-"
    char path[sizeof(sockaddr_un::sun_path)];
    const pid_t stalled = ::fork();
    if (stalled == 0) {
        std::snprintf(path, sizeof path, "%s%d", stem.c_str(), static_cast<int>(::getpid()));
        const bool listening = kvwin32::ListenUnix(path, SOCK_SEQPACKET, 0) >= 0;
        const char verdict = listening ? 'y' : 'n';
        [[maybe_unused]] const ssize_t n = ::write(ready[1], &verdict, 1);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(stalled, 0);
    ::close(ready[1]);
    char verdict = 0;
    pollfd said{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&said, 1, 60000), 1) << "the stalled listener did not say it listens";
    ASSERT_EQ(::read(ready[0], &verdict, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(verdict, 'y') << "the stalled listener could not bind its name";
    // Fill its backlog, so that a connect waits.
    std::vector<int> queued;
    for (int i = 0; i < 8; ++i) {
        const int fd =
            kvwin32::ConnectUnix(kvtest::ListenerPath(stalled), SOCK_SEQPACKET | SOCK_NONBLOCK);
        if (fd < 0) {
            break;
        }
        queued.push_back(fd);
    }

    std::atomic<pid_t> posterTid{0};
    BOOL stalledPost = TRUE;
    DWORD stalledError = 0;
    std::thread poster([&] {
        posterTid = static_cast<pid_t>(::syscall(SYS_gettid));
        stalledPost = PostThreadMessageA(static_cast<DWORD>(stalled), WM_USER + 1, 0, 0);
        stalledError = GetLastError();
    });
    for (int i = 0; i < 6000 && posterTid == 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    const bool waiting = kvtest::AwaitThreadBlockedIn(posterTid, {SYS_connect}, 6s);
    EXPECT_TRUE(waiting) << "the post to the stalled listener never reached its connect";

    EXPECT_TRUE(PostThreadMessageA(healthy.ThreadId(), WM_USER + 1, 0, 0)) << GetLastError();
    EXPECT_EQ(healthy.ReadLine(), "ok");
    EXPECT_TRUE(!waiting || kvtest::AwaitThreadBlockedIn(posterTid, {SYS_connect}, 0ms))
        << "the post to another process waited until the stalled connect gave up";

    poster.join();
    EXPECT_FALSE(stalledPost);
    EXPECT_EQ(stalledError, static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    for (const int fd : queued) {
        ::close(fd);
    }
    ::kill(stalled, SIGKILL);
    ::waitpid(stalled, nullptr, 0);
}

// ---- The listener's limits ------------------------------------------------------------------

class Listener : public ::testing::Test {
  protected:
    void SetUp() override {
        kvtest::WritePlatformIni("[Messages]\nIdleTimeoutMs=300\nConnectionsPerUser=8\n");
    }
    void TearDown() override { kvtest::WritePlatformIni(""); }
    std::string Errors() const { return errors_.Str() + "/stderr.txt"; }
    std::vector<std::string> ErrorLines() const {
        std::ifstream in(Errors());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // Waits until the listener closed `fd`: true when it did within the deadline.
    static bool ClosedByListener(int fd, std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        char buffer[64];
        while (std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    kvtest::TempDir errors_;
};

// Connections of one user beyond the cap are refused at once; connections that carry
// nothing are closed when idle, and a real sender gets through afterwards.
TEST_F(Listener, CapsTheConnectionsOfOneUserAndClosesIdleOnes) {
    Peer peer({"collect", "100"}, Errors());
    const size_t before = kvtest::OpenDescriptors(peer.Pid());
    std::vector<int> flood;
    for (int i = 0; i < 100; ++i) {
        const int fd = kvtest::ConnectTo(kvtest::ListenerPath(peer.Pid()));
        ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
        flood.push_back(fd);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(kvtest::OpenDescriptors(peer.Pid()), before + 8);
    for (size_t i = 0; i < flood.size(); ++i) {
        EXPECT_TRUE(ClosedByListener(flood[i], 10s)) << i;
        ::close(flood[i]);
    }
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(PostThreadMessageA(peer.ThreadId(), WM_USER + 1, static_cast<WPARAM>(i),
                                       static_cast<LPARAM>(i) * 3))
            << i << ": " << GetLastError();
    }
    EXPECT_EQ(peer.ReadLine(), "ok");
}

// A sender that falls silent gives its credit back and its connection is closed as idle;
// its next post connects again and arrives after the earlier ones.
TEST_F(Listener, ASilentSendersNextPostConnectsAgain) {
    Peer peer({"collect", "2"}, Errors());
    ASSERT_TRUE(PostThreadMessageA(peer.ThreadId(), WM_USER + 1, 0, 0));
    std::this_thread::sleep_for(1500ms);  // credit back after 250 ms, closed 300 ms later
    ASSERT_TRUE(PostThreadMessageA(peer.ThreadId(), WM_USER + 1, 1, 3)) << GetLastError();
    EXPECT_EQ(peer.ReadLine(), "ok");
}

// A packet larger than the listener reads at once, or one that is not ours, closes that
// connection; the listener says so a few times a minute at most, and goes on serving.
TEST_F(Listener, DropsMalformedPacketsAndRateLimitsItsComplaints) {
    Peer peer({"collect", "10"}, Errors());
    const std::vector<char> oversized(100 * 1024, 'x');
    const std::vector<char> unknownKind(32, '\x7f');
    for (int i = 0; i < 30; ++i) {
        const int fd = kvtest::ConnectTo(kvtest::ListenerPath(peer.Pid()));
        ASSERT_GE(fd, 0) << i;
        const auto& packet = i % 2 == 0 ? oversized : unknownKind;
        ASSERT_EQ(::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(packet.size()));
        EXPECT_TRUE(ClosedByListener(fd, 3s)) << i;
        ::close(fd);
    }
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(PostThreadMessageA(peer.ThreadId(), WM_USER + 1, static_cast<WPARAM>(i),
                                       static_cast<LPARAM>(i) * 3));
    }
    EXPECT_EQ(peer.ReadLine(), "ok");
    const auto lines = ErrorLines();
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), 5u);
    for (const std::string& line : lines) {
        EXPECT_NE(line.find("uid 0"), std::string::npos) << line;
    }
}

// A process out of descriptors cannot accept: its listener waits for descriptors instead
// of failing in a loop, and serves the waiting connections once some are free.
TEST_F(Listener, OutOfDescriptorsItWaitsInsteadOfSpinning) {
    Peer peer({"exhaust", "10"}, Errors());
    ASSERT_EQ(peer.ReadLine(), "full");
    std::vector<int> waiting;  // fewer than the cap: they do not crowd out the real sender
    for (int i = 0; i < 5; ++i) {
        const int fd = kvtest::ConnectTo(kvtest::ListenerPath(peer.Pid()));
        ASSERT_GE(fd, 0) << i;
        waiting.push_back(fd);
    }
    const long before = kvtest::ProcessorTicks(peer.Pid());
    std::this_thread::sleep_for(1s);
    const long used = kvtest::ProcessorTicks(peer.Pid()) - before;
    // A listener that tried again at once would use the whole second (100 ticks).
    EXPECT_LT(used, 20) << "ticks in one second";
    peer.WriteLine("free");
    for (int fd : waiting) {
        ::close(fd);
    }
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(PostThreadMessageA(peer.ThreadId(), WM_USER + 1, static_cast<WPARAM>(i),
                                       static_cast<LPARAM>(i) * 3))
            << i << ": " << GetLastError();
    }
    EXPECT_EQ(peer.ReadLine(), "ok");
}

// ---- Another user ------------------------------------------------------------------------

// Another user can neither reach a root process's listener nor post to it; root's posts
// arrive all the same.
TEST(CrossProcessAttack, AnotherUserCanNeitherFloodNorPostToARootListener) {
    if (!kvtest::CanDropPrivileges()) {
        GTEST_SKIP() << "only root can run a child as another user";
    }
    constexpr int kCount = 2000;
    Peer peer({"collect", std::to_string(kCount)});
    const std::string path = kvtest::ListenerPath(peer.Pid());
    const DWORD thread = peer.ThreadId();
    const pid_t peerPid = peer.Pid();
    ASSERT_TRUE(std::filesystem::exists(path)) << path;  // the flood aims where it listens
    const size_t before = kvtest::OpenDescriptors(peer.Pid());
    const std::string msgpeer = MSGPEER_PATH;
    const kvtest::ReachableCopies programs(
        {msgpeer, std::filesystem::path(msgpeer).parent_path() / "libkvwin32.so"});
    const std::string poster = programs.Path("msgpeer");
    kvtest::NobodyProcess flood([&] {
        int connected = 0;
        std::vector<int> held;
        // The listener's name in the runtime directory, and the abstract name it once had.
        for (int i = 0; i < 2000; ++i) {
            for (const int fd : {kvtest::ConnectTo(path), kvtest::ConnectToAbstract(peerPid)}) {
                if (fd >= 0) {
                    ++connected;
                    held.push_back(fd);
                }
            }
        }
        if (connected != 0) {
            ::sleep(2);  // holds what it got while root posts
            return 1;
        }
        // Then a post, from a program of its own: a forked child starts no threads.
        const std::string id = std::to_string(thread);
        ::execl(poster.c_str(), poster.c_str(), "post", id.c_str(), "1", nullptr);
        return 2;
    });
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(PostThreadMessageA(thread, WM_USER + 1, static_cast<WPARAM>(i),
                                       static_cast<LPARAM>(i) * 3))
            << i << ": " << GetLastError();
    }
    EXPECT_EQ(peer.ReadLine(), "ok");
    EXPECT_LE(kvtest::OpenDescriptors(peer.Pid()), before + 1);
    EXPECT_EQ(flood.Wait(), 5) << "1: connected; else msgpeer's answer to the post (0: accepted)";
}

}  // namespace
