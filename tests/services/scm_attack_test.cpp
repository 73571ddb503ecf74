// Attacks on the manager's socket by an unprivileged local user, as they would come: a child
// that has dropped to uid 65534. Each test checks that the attack fails and that root's work
// carries on meanwhile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/services/ScmFixture.h"
#include "tests/support/Untrusted.h"
#include "win32/advapi/scm_protocol.h"
#include "win32/eventlog.h"
#include "win32/kernel/unix_socket.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

int ConnectRaw(const std::string& path) {
    return kvwin32::ConnectUnix(path, SOCK_STREAM);
}

// Waits up to `timeout` for the peer to close `fd`: true when it did.
bool ClosedByPeer(int fd, std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (n < 0) {
            return false;  // timed out
        }
    }
}

// Runs `work` in a child of root's own and gives its exit code, or -1 when it was still
// running after `timeout` (then killed): root's requests must not be stalled by an attack.
int RunAsRootWithin(const std::function<int()>& work, std::chrono::seconds timeout) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(work());
    }
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ScmAttackTest : public ScmTest {
  protected:
    void SetUp() override {
        if (!CanDropPrivileges()) {
            GTEST_SKIP() << "needs root to run the attacker as another user";
        }
        ScmTest::SetUp();
        // The manager again, with its limits set for the test: a short idle timeout and a
        // smaller event log (the flood below is scaled to it).
        CloseServiceHandle(manager_);
        manager_ = nullptr;
        daemon_.Stop();
        WriteFile(root_->Path() / "platform.ini",
                  "[ServiceManager]\nStartTimeout=1500\nShutdownTimeout=5000\nIdleTimeout=1500\n"
                  "[EventLog]\nMaxEntries=2000\n");
        ASSERT_TRUE(daemon_.Start());
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
        socket_ = root_->Str() + "/scm.sock";
    }

    // Root's work during an attack: a new service registered through a new connection, in
    // a child so that a stalled manager shows as a timeout instead of a hung test.
    int RootCreates(const std::string& name) {
        const std::string command = HostCommand(name);
        return RunAsRootWithin(
            [&] {
                SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
                if (manager == nullptr) {
                    return 10;
                }
                SC_HANDLE service = CreateServiceA(
                    manager, name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                    nullptr, nullptr, nullptr);
                return service != nullptr ? 0 : 11;
            },
            std::chrono::seconds(20));
    }

    std::string socket_;
};

// Reports a number from the attacker to the test through a pipe.
struct Report {
    int fds[2] = {-1, -1};
    Report() { EXPECT_EQ(::pipe(fds), 0); }
    ~Report() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void Send(int value) const { [[maybe_unused]] auto n = ::write(fds[1], &value, sizeof value); }
    int Receive() const { return kvtest::AwaitReport(fds[0], "the attacking child"); }
};

TEST_F(ScmAttackTest, ConnectionsAndPartialFramesOfOneUserLeaveRootItsManager) {
    const long residentBefore = ResidentKiB(daemon_.Pid());
    Report report;
    // 530 connections, each holding a manager handle and then the start of a frame that
    // announces a request of the largest size and sends four fifths of it.
    NobodyProcess attacker([&] {
        const std::string handle =
            kvscm::Encode(kvscm::Pack(kvscm::OpenManagerRequest{SC_MANAGER_CONNECT}));
        std::string partial = kvscm::Encode(kvscm::Pack(
            kvscm::StartRequest{1, {std::string(kvscm::kMaxRequestPayload - 4 * 4 - 4, 'p')}}));
        partial.resize(partial.size() * 4 / 5);
        std::vector<int> held;
        int served = 0;
        for (int i = 0; i < 530; ++i) {
            const int fd = ConnectRaw(socket_);
            if (fd < 0) {
                continue;
            }
            held.push_back(fd);
            timeval tv{0, 200 * 1000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char reply[64];
            if (::send(fd, handle.data(), handle.size(), MSG_NOSIGNAL) > 0 &&
                ::recv(fd, reply, sizeof reply, 0) > 0) {
                ++served;
                ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
        report.Send(served);
        ::pause();
        return 0;
    });
    const int served = report.Receive();
    EXPECT_GT(served, 0);
    EXPECT_LE(served, 32);  // the default share of one user

    // Root gets in at once, and its work is done.
    EXPECT_EQ(RootCreates("RootDuringFlood"), 0);
    SC_HANDLE service = OpenServiceA(manager_, "RootDuringFlood", SERVICE_ALL_ACCESS);
    EXPECT_NE(service, nullptr);
    CloseServiceHandle(service);
    // The partial frames cost the manager at most what was sent on the connections it
    // served (32 x 200 KiB) and the threads that serve them, not a frame's worth for every
    // connection (142 MB before the limits; 24 MB here under ASan, most of it the
    // sanitizer's own memory for each thread).
    const long grown = ResidentKiB(daemon_.Pid()) - residentBefore;
    RecordProperty("ResidentGrowthKiB", static_cast<int>(grown));
#if defined(__SANITIZE_THREAD__)
    // Under TSan every thread and every byte touched carries shadow memory several times
    // its size: the resident figure says nothing about the frames held.
#else
    EXPECT_LT(grown, 64 * 1024) << "KiB";
#endif
}

TEST_F(ScmAttackTest, IdleConnectionsAndStalledFramesAreClosed) {
    const int closed = RunAsNobody([&] {
        const int idle = ConnectRaw(socket_);
        const int stalled = ConnectRaw(socket_);
        const std::string frame =
            kvscm::Encode(kvscm::Pack(kvscm::OpenManagerRequest{SC_MANAGER_CONNECT}));
        ::send(stalled, frame.data(), frame.size() - 1, MSG_NOSIGNAL);
        // A connection that holds a handle may rest as long as it likes.
        const int resting = ConnectRaw(socket_);
        char reply[64];
        if (::send(resting, frame.data(), frame.size(), MSG_NOSIGNAL) <= 0 ||
            ::recv(resting, reply, sizeof reply, 0) <= 0) {
            return 3;
        }
        // A frame whose bytes trickle in, each well within the timeout: the frame as a
        // whole is not, and the connection goes (the send fails once it has).
        const int trickling = ConnectRaw(socket_);
        bool trickleCut = false;
        for (size_t i = 0; i < frame.size() && !trickleCut; ++i) {
            trickleCut = ::send(trickling, &frame[i], 1, MSG_NOSIGNAL) < 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
        int code = trickleCut ? 0 : 8;
        code |= ClosedByPeer(idle, std::chrono::seconds(10)) ? 0 : 1;
        code |= ClosedByPeer(stalled, std::chrono::seconds(10)) ? 0 : 2;
        code |= ClosedByPeer(resting, std::chrono::seconds(3)) ? 4 : 0;
        return code;
    });
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(RootCreates("RootAfterIdle"), 0);
}

TEST_F(ScmAttackTest, OneUserCannotTakeTheDescriptorsRootNeeds) {
    // The manager with fewer descriptors to spare than one user's share of connections.
    const pid_t daemon = daemon_.Pid();
    const rlim_t few = OpenDescriptors(daemon) + 20;
    const rlimit limit{few, few};
    ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    Report report;
    NobodyProcess attacker([&] {
        std::vector<int> held;
        for (int i = 0; i < 32; ++i) {
            const int fd = ConnectRaw(socket_);
            if (fd >= 0) {
                held.push_back(fd);
            }
        }
        report.Send(static_cast<int>(held.size()));
        ::pause();
        return 0;
    });
    EXPECT_GT(report.Receive(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = ProcessorTicks(daemon);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long spent = ProcessorTicks(daemon) - before;
    EXPECT_LT(spent, ::sysconf(_SC_CLK_TCK) / 2) << "ticks in one second: the accept loop spins";
    EXPECT_EQ(RootCreates("RootAtTheLimit"), 0);
}

TEST_F(ScmAttackTest, OutOfDescriptorsTheManagerWaitsWithoutSpinning) {
    const pid_t daemon = daemon_.Pid();
    const rlim_t few = OpenDescriptors(daemon) + 3;
    const rlimit limit{few, few};
    ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    const std::string frame =
        kvscm::Encode(kvscm::Pack(kvscm::OpenManagerRequest{SC_MANAGER_CONNECT}));
    // An unprivileged connection waits in the backlog (started first: it must not inherit
    // root's connections below)...
    NobodyProcess waiting([&] {
        const int fd = ConnectRaw(socket_);
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        ::pause();
        return 0;
    });
    // ...and root's own connections take every descriptor, the last one waiting as well.
    std::vector<int> held;
    for (int i = 0; i < 6; ++i) {
        const int fd = ConnectRaw(socket_);
        ASSERT_GE(fd, 0);
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        held.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = ProcessorTicks(daemon);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long spent = ProcessorTicks(daemon) - before;
    EXPECT_LT(spent, ::sysconf(_SC_CLK_TCK) / 2) << "ticks in one second: the accept loop spins";
    // Once descriptors come free, every connection of root gets its answer.
    for (size_t i = 0; i + 1 < held.size(); ++i) {
        ::close(held[i]);
    }
    timeval tv{10, 0};
    ::setsockopt(held.back(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char reply[64];
    EXPECT_GT(::recv(held.back(), reply, sizeof reply, 0), 0);
    ::close(held.back());
    const rlimit restored{1024, 1024};
    ::prlimit(daemon, RLIMIT_NOFILE, &restored, nullptr);
    EXPECT_EQ(RootCreates("RootAfterTheLimit"), 0);
}

TEST_F(ScmAttackTest, AFloodOfMalformedRequestsCannotWipeTheLog) {
    // Root's own records, before the attack.
    HANDLE source = RegisterEventSourceA(nullptr, "RootRecords");
    ASSERT_NE(source, nullptr);
    for (int i = 0; i < 20; ++i) {
        const std::string text = "root record " + std::to_string(i);
        LPCSTR strings[] = {text.c_str()};
        ASSERT_TRUE(
            ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
    }
    DeregisterEventSource(source);

    // More malformed requests than the log holds entries, each on a connection of its own.
    const int flood = RunAsNobody(
        [&] {
            for (int i = 0; i < 2200; ++i) {
                const int fd = ConnectRaw(socket_);
                if (fd < 0) {
                    continue;
                }
                ::send(fd, "garbage!garbage!", 16, MSG_NOSIGNAL);
                ClosedByPeer(fd, std::chrono::seconds(5));
                ::close(fd);
            }
            return 0;
        },
        std::chrono::seconds(240));
    ASSERT_EQ(flood, 0);
    EXPECT_EQ(RootCreates("RootAfterFlood"), 0);

    std::vector<kvwin32::EventLogRecord> records;
    std::string error;
    ASSERT_EQ(kvwin32::ReadEventLog({}, records, error), static_cast<DWORD>(ERROR_SUCCESS))
        << error;
    size_t rootRecords = 0;
    size_t complaints = 0;
    bool started = false;
    for (const auto& record : records) {
        const std::string text = record.strings.empty() ? "" : record.strings[0];
        if (record.source == "RootRecords") {
            ++rootRecords;
        } else if (text.find("uid 65534") != std::string::npos) {
            ++complaints;
        } else if (text.rfind("Service manager started", 0) == 0) {
            started = true;
        }
    }
    EXPECT_EQ(rootRecords, 20u);
    EXPECT_TRUE(started);
    EXPECT_GT(complaints, 0u);   // the attack is on record...
    EXPECT_LE(complaints, 11u);  // ...once, not once per request
}

}  // namespace
}  // namespace kvtest
