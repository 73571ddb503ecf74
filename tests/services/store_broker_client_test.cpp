// The store broker's client against a manager it cannot trust to answer: a fake manager's
// socket that answers, drops or holds each request as the test says, and a client that is
// another user (a child at uid 65534, whose HKEY_LOCAL_MACHINE reads and log entries go to
// the manager). A request is sent again only when that cannot do it twice, and a manager
// that never answers one thread holds up no other.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Untrusted.h"
#include "win32/advapi/store_broker_protocol.h"
#include "win32/win32.h"

namespace kvtest {
namespace {

using kvscm::Message;
using kvscm::Op;

// A manager's socket faked in a root of its own. Each connection is served on a thread of
// its own; the script says what becomes of each request (by connection and by request on
// it, both counted from 0). Every request that arrives is counted. A byte on Signals()
// says that a connection was closed after its answer, or that a request is being held.
class FakeManager {
  public:
    enum class Fate { kAnswer, kAnswerAndClose, kDrop, kHold };
    using Script = std::function<Fate(int connection, int request, const Message&)>;

    explicit FakeManager(Script script) : script_(std::move(script)) {
        const char* saved = std::getenv("KVETTO_ROOT");
        savedRoot_ = saved != nullptr ? saved : "";
        ::chmod(root_.Str().c_str(), 0755);
        ::setenv("KVETTO_ROOT", root_.Str().c_str(), 1);
        if (::pipe(signals_) != 0) {
            throw std::runtime_error("no pipe");
        }
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = kvscm::SocketPath(root_.Str());
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(listen_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(path.c_str(), 0666) != 0 || ::listen(listen_, 16) != 0) {
            throw std::runtime_error("cannot listen on " + path);
        }
        // The client is a forked child: no thread of this process may be in the middle of
        // an allocation when it forks, so the acceptor must be parked in accept() first.
        acceptor_ = std::thread([this] { Accept(); });
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return accepting_; })) {
            throw std::runtime_error("the fake manager's acceptor did not start within 10 s");
        }
    }
    ~FakeManager() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (const int fd : open_) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
        changed_.notify_all();
        ::shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
        for (std::thread& thread : served_) {
            thread.join();
        }
        ::close(listen_);
        ::close(signals_[0]);
        ::close(signals_[1]);
        ::setenv("KVETTO_ROOT", savedRoot_.c_str(), 1);
    }
    FakeManager(const FakeManager&) = delete;
    FakeManager& operator=(const FakeManager&) = delete;

    int Signals() const { return signals_[0]; }
    int Count(Op op) {
        std::lock_guard lock(mutex_);
        return counts_[op];
    }

  private:
    void Accept() {
        {
            std::lock_guard lock(mutex_);
            accepting_ = true;
        }
        changed_.notify_all();
        for (int connection = 0;; ++connection) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard lock(mutex_);
            if (fd < 0 || stopping_) {
                if (fd >= 0) {
                    ::close(fd);
                }
                return;
            }
            open_.push_back(fd);
            served_.emplace_back([this, fd, connection] { Serve(fd, connection); });
        }
    }

    void Serve(int fd, int connection) {
        for (int request = 0;; ++request) {
            const auto payload = kvscm::ReadFrame(fd);
            const auto message = payload ? kvscm::DecodePayload(*payload) : std::nullopt;
            if (!message) {
                break;
            }
            {
                std::lock_guard lock(mutex_);
                ++counts_[message->op];
            }
            const Fate fate = script_(connection, request, *message);
            if (fate == Fate::kHold) {
                Signal();
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_; });
                break;
            }
            if (fate == Fate::kDrop) {
                break;
            }
            const Message reply = message->op == Op::kEventReport
                                      ? kvscm::Pack(kvscm::ErrorReply{ERROR_SUCCESS})
                                      : kvscm::Pack(kvstore::RegReply{});
            if (!kvscm::WriteFrame(fd, reply)) {
                break;
            }
            if (fate == Fate::kAnswerAndClose) {
                ::shutdown(fd, SHUT_RDWR);
                Signal();
                break;
            }
        }
        ::shutdown(fd, SHUT_RDWR);  // closed with the others when the fake goes
    }

    void Signal() {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(signals_[1], &byte, 1);
    }

    TempDir root_;
    std::string savedRoot_;
    Script script_;
    int signals_[2] = {-1, -1};
    int listen_ = -1;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool accepting_ = false;
    bool stopping_ = false;
    std::vector<int> open_;
    std::vector<std::thread> served_;
    std::map<Op, int> counts_;
};

// In the child: waits for the fake's signal, at most 20 s.
bool AwaitSignal(int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, 20000) == 1 && ::read(fd, &byte, 1) == 1;
}

bool Report() {
    const HANDLE source = RegisterEventSourceA(nullptr, "Client");
    LPCSTR strings[] = {"once"};
    const BOOL ok =
        ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    const DWORD error = GetLastError();
    DeregisterEventSource(source);
    SetLastError(error);
    return ok != FALSE;
}

bool OpenMachineKey(const char* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

using Fate = FakeManager::Fate;

struct RetryCase {
    const char* name;
    FakeManager::Script script;
    // Runs in the child with the fake's signals: 0 when every call ended as it should.
    std::function<int(int signals)> client;
    Op counted;
    int arrived;  // how many `counted` requests reached the manager
};

const RetryCase kRetryCases[] = {
    {"an entry whose reply was lost is not written again",
     [](int connection, int request, const Message&) {
         return connection == 0 && request == 1 ? Fate::kDrop : Fate::kAnswer;
     },
     [](int) {
         if (!Report()) {
             return 1;
         }
         return !Report() && GetLastError() == ERROR_NOT_CONNECTED ? 0 : 2;
     },
     Op::kEventReport, 2},
    {"an entry after the manager closed the kept connection goes on a new one",
     [](int connection, int request, const Message&) {
         return connection == 0 && request == 0 ? Fate::kAnswerAndClose : Fate::kAnswer;
     },
     [](int signals) {
         if (!Report()) {
             return 1;
         }
         if (!AwaitSignal(signals)) {
             return 3;
         }
         return Report() ? 0 : 2;
     },
     Op::kEventReport, 2},
    {"a read whose reply was lost is asked again",
     [](int connection, int request, const Message&) {
         return connection == 0 && request == 1 ? Fate::kDrop : Fate::kAnswer;
     },
     [](int) {
         if (!OpenMachineKey("Software")) {
             return 1;
         }
         return OpenMachineKey("Software") ? 0 : 2;
     },
     Op::kRegOpenKey, 3},
};

void PrintTo(const RetryCase& row, std::ostream* out) {
    *out << row.name;
}

class BrokerRetry : public testing::TestWithParam<RetryCase> {};

TEST_P(BrokerRetry, SendsARequestAgainOnlyWhenThatDoesNothingTwice) {
    if (!CanDropPrivileges()) {
        GTEST_SKIP() << "needs root to drop to another user";
    }
    const RetryCase& row = GetParam();
    FakeManager manager(row.script);
    const int result = RunAsNobody([&] { return row.client(manager.Signals()); });
    EXPECT_EQ(result, 0) << row.name
                         << " (1: the first call failed, 2: the second call ended otherwise, 3: "
                            "the manager did not close the connection, -1: the child hung)";
    EXPECT_EQ(manager.Count(row.counted), row.arrived) << row.name;
}

INSTANTIATE_TEST_SUITE_P(Table, BrokerRetry, testing::ValuesIn(kRetryCases),
                         [](const testing::TestParamInfo<RetryCase>& info) {
                             return "Row" + std::to_string(info.index);
                         });

// One thread's request that the manager holds without an answer; another thread's read
// still gets its answer.
TEST(BrokerStall, AManagerThatNeverAnswersOneThreadHoldsUpNoOther) {
    if (!CanDropPrivileges()) {
        GTEST_SKIP() << "needs root to drop to another user";
    }
    FakeManager manager([](int, int, const Message& request) {
        const auto open = kvscm::Unpack<kvstore::RegOpenKey>(request);
        return open && open->path == std::vector<std::string>{"Stalled"} ? Fate::kHold
                                                                         : Fate::kAnswer;
    });
    const int result = RunAsNobody([&] {
        std::thread([] { OpenMachineKey("Stalled"); }).detach();  // ends with the child
        if (!AwaitSignal(manager.Signals())) {
            return 1;
        }
        auto done = std::make_shared<std::promise<bool>>();
        auto free = done->get_future();
        std::thread([done] { done->set_value(OpenMachineKey("Free")); }).detach();
        if (free.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            return 2;
        }
        return free.get() ? 0 : 3;
    });
    EXPECT_EQ(result, 0) << "1: the held request never reached the manager within 20 s, 2: "
                            "another thread's read waited 20 s behind it, 3: that read failed";
    EXPECT_EQ(manager.Count(Op::kRegOpenKey), 2);
}

}  // namespace
}  // namespace kvtest
