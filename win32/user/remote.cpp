// Posts between processes. Every process with a message queue listens on a Unix socket in
// its user's listener directory (listener_dir.cpp), served by a thread of its own.
//
// A sender keeps one connection per target process and streams posts over it on credit:
// the listener sets aside free slots of the target thread's queue for the sender (a
// grant), the sender spends one per post without waiting and asks for more before it runs
// out. A post that finds no credit left waits for the answer to its ask, so a full queue
// is refused at the call with ERROR_NOT_ENOUGH_QUOTA, and a post reported sent always has
// its slot. A thread of the sending process, the messenger, carries the posts of every
// connection in batches, reads the grants and gives back credit that lies unused, so that
// an idle sender holds no slots of another process's queue. Posts from one sender keep
// their order.
//
// The listener serves only its own user and root, caps the connections of each user,
// closes connections that hold no credit and stay idle, reads into one bounded buffer,
// pauses accepting while the process is out of descriptors, and says what it refuses on
// standard error, a few lines per user a minute.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "win32/kernel/internal.h"
#include "win32/kernel/unix_socket.h"
#include "win32/user/user_internal.h"

namespace kvwin32 {

namespace {

using Clock = std::chrono::steady_clock;

// Messages another process may post: nothing below WM_USER (WM_QUIT among them) and no
// registered message such as the service control message.
constexpr UINT kFirstRemoteMessage = 0x0400;
constexpr UINT kLastRemoteMessage = 0xBFFF;

// The records on the wire; a packet carries up to kRecordsPerPacket of them.
enum : uint32_t { kPost = 1, kAsk = 2, kGrant = 3, kGiveBack = 4 };

struct Record {
    uint32_t kind;
    uint32_t threadId;  // the target thread; 0 in a grant that refuses the whole connection
    uint32_t message;   // posts: the message; grants: a Windows error code, 0 when granted
    uint32_t count;     // asks: credit wanted; grants: credit given; give-backs: credit returned
    uint64_t wParam;    // asks and grants: the number of the ask
    int64_t lParam;
};
static_assert(sizeof(Record) == 32, "a record has the same size on every build");

constexpr size_t kRecordsPerPacket = 2048;
constexpr uint32_t kCreditAsked = 1024;  // the most one ask gets
constexpr uint32_t kAskAhead = 512;      // a sender asks again when this little is left
constexpr auto kGiveBackAfter = std::chrono::milliseconds(250);

bool PeerCredentials(int fd, ucred& credentials) {
    socklen_t length = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0;
}

std::string ListenerPath(const std::string& directory, pid_t pid) {
    return directory + "/" + ListenerName(pid);
}

void Say(const std::string& text) {
    std::fprintf(stderr, "kvetto messages [%d]: %s\n", static_cast<int>(::getpid()), text.c_str());
    std::fflush(stderr);
}

// ---- Listener ---------------------------------------------------------------------------

struct ListenerSettings {
    std::chrono::milliseconds idleTimeout{30000};
    size_t connectionsPerUser = 64;
};

ListenerSettings ReadListenerSettings() {
    LastErrorGuard keep;
    const std::string ini = PlatformIniPath();
    ListenerSettings settings;
    // A few connections per user leave the process most of its descriptors.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        settings.connectionsPerUser =
            std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur / 16), 4, 64);
    }
    settings.idleTimeout = std::chrono::milliseconds(GetPrivateProfileIntA(
        "Messages", "IdleTimeoutMs", static_cast<INT>(settings.idleTimeout.count()), ini.c_str()));
    settings.connectionsPerUser =
        GetPrivateProfileIntA("Messages", "ConnectionsPerUser",
                              static_cast<INT>(settings.connectionsPerUser), ini.c_str());
    settings.connectionsPerUser = std::max<size_t>(settings.connectionsPerUser, 1);
    return settings;
}

// Complaints about peers, a few lines per user a minute; what goes beyond is counted and
// told with the next line that passes.
class Complaints {
  public:
    void About(uid_t uid, const std::string& text) {
        const auto now = Clock::now();
        Window& window = windows_[uid];
        if (now - window.start >= std::chrono::minutes(1)) {
            window.start = now;
            window.said = 0;
        }
        if (window.said >= kLinesPerMinute) {
            ++window.withheld;
            return;
        }
        ++window.said;
        if (window.withheld != 0) {
            Say(text + " (and " + std::to_string(window.withheld) + " more complaints about uid " +
                std::to_string(uid) + " withheld)");
            window.withheld = 0;
        } else {
            Say(text);
        }
    }

  private:
    static constexpr int kLinesPerMinute = 5;
    struct Window {
        Clock::time_point start{};
        int said = 0;
        unsigned long withheld = 0;
    };
    std::map<uid_t, Window> windows_;
};

struct Credit {
    std::shared_ptr<ThreadQueue> queue;
    size_t unused = 0;  // slots set aside for the client and not yet filled
};

struct Client {
    int fd;
    ucred peer;
    Clock::time_point lastHeard;
    std::unordered_map<DWORD, Credit> credit;

    bool HoldsCredit() const {
        return std::any_of(credit.begin(), credit.end(),
                           [](const auto& entry) { return entry.second.unused != 0; });
    }
};

class Listener {
  public:
    Listener(int listenFd, ListenerSettings settings)
        : listenFd_(listenFd), settings_(settings), buffer_(kRecordsPerPacket) {}

    [[noreturn]] void Run() {
        std::vector<pollfd> fds;
        for (;;) {
            const auto now = Clock::now();
            CloseIdleClients(now);
            const bool accepting = now >= acceptPausedUntil_;
            fds.clear();
            fds.push_back(pollfd{accepting ? listenFd_ : -1, POLLIN, 0});
            for (const Client& client : clients_) {
                fds.push_back(pollfd{client.fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), PollTimeout(now)) < 0) {
                continue;  // EINTR; nothing else can fail with valid arguments
            }
            for (size_t i = clients_.size(); i-- > 0;) {
                if ((fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                    !Serve(clients_[i])) {
                    Drop(i);
                }
            }
            if ((fds[0].revents & POLLIN) != 0) {
                AcceptWaiting();
            }
        }
    }

  private:
    int PollTimeout(Clock::time_point now) const {
        auto next = Clock::time_point::max();
        if (now < acceptPausedUntil_) {
            next = acceptPausedUntil_;
        }
        for (const Client& client : clients_) {
            if (!client.HoldsCredit()) {
                next = std::min(next, client.lastHeard + settings_.idleTimeout);
            }
        }
        if (next == Clock::time_point::max()) {
            return -1;
        }
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        return static_cast<int>(std::clamp<long long>(ms, 1, 60000));
    }

    // A client that holds no credit has no post on its way: closing it loses nothing, and
    // the sender connects again when it next posts.
    void CloseIdleClients(Clock::time_point now) {
        for (size_t i = clients_.size(); i-- > 0;) {
            if (now - clients_[i].lastHeard >= settings_.idleTimeout &&
                !clients_[i].HoldsCredit()) {
                Drop(i);
            }
        }
    }

    void AcceptWaiting() {
        for (int n = 0; n < 64; ++n) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Waiting connections stay in the backlog until descriptors are free;
                    // meanwhile the listener sleeps instead of failing in a loop.
                    acceptPausedUntil_ = Clock::now() + std::chrono::milliseconds(100);
                    complaints_.About(::geteuid(), std::string("out of descriptors (") +
                                                       std::strerror(errno) +
                                                       "): accepting again in 100 ms");
                }
                return;
            }
            ucred peer{};
            if (!PeerCredentials(fd, peer)) {
                ::close(fd);
                continue;
            }
            // Only the same user, or root, may post into this process's queues.
            if (peer.uid != ::geteuid() && peer.uid != 0) {
                Refuse(fd, peer, ERROR_ACCESS_DENIED, "not this process's user");
                continue;
            }
            size_t& count = perUser_[peer.uid];
            if (count >= settings_.connectionsPerUser) {
                Refuse(fd, peer, ERROR_NOT_ENOUGH_QUOTA,
                       "uid " + std::to_string(peer.uid) + " holds " + std::to_string(count) +
                           " connections already");
                continue;
            }
            ++count;
            clients_.push_back(Client{fd, peer, Clock::now(), {}});
        }
    }

    void Refuse(int fd, const ucred& peer, DWORD error, const std::string& why) {
        Record refusal{};
        refusal.kind = kGrant;
        refusal.message = error;
        ::send(fd, &refusal, sizeof refusal, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        complaints_.About(peer.uid, "refused a connection from pid " + std::to_string(peer.pid) +
                                        " (uid " + std::to_string(peer.uid) + "): " + why);
    }

    void Drop(size_t index) {
        Client& client = clients_[index];
        for (auto& [threadId, credit] : client.credit) {
            credit.queue->Release(credit.unused);
        }
        ::close(client.fd);
        if (--perUser_[client.peer.uid] == 0) {
            perUser_.erase(client.peer.uid);
        }
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
    }

    void Complain(const Client& client, const std::string& what) {
        complaints_.About(client.peer.uid, "closed the connection of pid " +
                                               std::to_string(client.peer.pid) + " (uid " +
                                               std::to_string(client.peer.uid) + "): " + what);
    }

    // Reads a bounded number of packets; false when the client is to go.
    bool Serve(Client& client) {
        for (int packets = 0; packets < 16; ++packets) {
            const size_t capacity = buffer_.size() * sizeof(Record);
            const ssize_t n = ::recv(client.fd, buffer_.data(), capacity, MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0) {
                return errno == EAGAIN || errno == EINTR;
            }
            if (n == 0) {
                return false;  // the sender closed
            }
            if (static_cast<size_t>(n) > capacity || n % sizeof(Record) != 0) {
                Complain(client, "a packet of " + std::to_string(n) + " bytes");
                return false;
            }
            client.lastHeard = Clock::now();
            if (!Handle(client, buffer_.data(), static_cast<size_t>(n) / sizeof(Record))) {
                return false;
            }
        }
        return true;
    }

    bool Handle(Client& client, const Record* records, size_t count) {
        for (size_t i = 0; i < count;) {
            const Record& record = records[i];
            switch (record.kind) {
                case kPost: {
                    size_t end = i;
                    while (end < count && records[end].kind == kPost &&
                           records[end].threadId == record.threadId) {
                        ++end;
                    }
                    if (!Deliver(client, records + i, end - i)) {
                        return false;
                    }
                    i = end;
                    continue;
                }
                case kAsk:
                    if (!Grant(client, record)) {
                        return false;
                    }
                    break;
                case kGiveBack:
                    if (const auto it = client.credit.find(record.threadId);
                        it != client.credit.end()) {
                        const size_t returned = std::min<size_t>(record.count, it->second.unused);
                        it->second.unused -= returned;
                        it->second.queue->Release(returned);
                    }
                    break;
                default:
                    Complain(client, "a record of unknown kind " + std::to_string(record.kind));
                    return false;
            }
            ++i;
        }
        return true;
    }

    // Posts to one thread, each on a slot set aside for this client.
    bool Deliver(Client& client, const Record* posts, size_t count) {
        const auto it = client.credit.find(posts[0].threadId);
        if (it == client.credit.end() || it->second.unused < count) {
            Complain(client,
                     "posted without credit to thread " + std::to_string(posts[0].threadId));
            return false;
        }
        messages_.resize(count);
        const DWORD now = GetTickCount();
        for (size_t i = 0; i < count; ++i) {
            if (posts[i].message < kFirstRemoteMessage || posts[i].message > kLastRemoteMessage) {
                Complain(client, "posted message " + std::to_string(posts[i].message));
                return false;
            }
            messages_[i] = MSG{};
            messages_[i].message = posts[i].message;
            messages_[i].wParam = static_cast<WPARAM>(posts[i].wParam);
            messages_[i].lParam = static_cast<LPARAM>(posts[i].lParam);
            messages_[i].time = now;
        }
        it->second.unused -= count;
        // A queue that closed meanwhile takes its messages with it, as the thread's end
        // takes the messages already waiting.
        it->second.queue->PostReserved(messages_.data(), count);
        return true;
    }

    bool Grant(Client& client, const Record& ask) {
        Record grant{};
        grant.kind = kGrant;
        grant.threadId = ask.threadId;
        grant.wParam = ask.wParam;
        DWORD error = ERROR_SUCCESS;
        if (const auto queue = FindQueue(ask.threadId)) {
            Credit& credit = client.credit[ask.threadId];
            if (credit.queue != queue) {
                // The thread id came back with a new queue; slots of the old one are void.
                if (credit.queue) {
                    credit.queue->Release(credit.unused);
                }
                credit.queue = queue;
            }
            const size_t given = queue->Reserve(std::min<size_t>(ask.count, kCreditAsked), error);
            credit.unused += given;
            grant.count = static_cast<uint32_t>(given);
        } else {
            error = ERROR_INVALID_THREAD_ID;
        }
        grant.message = error;
        // A sender reads its grants at once; one that lets them pile up is not served.
        if (::send(client.fd, &grant, sizeof grant, MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(sizeof grant)) {
            Complain(client, "it does not read its grants");
            return false;
        }
        return true;
    }

    const int listenFd_;
    const ListenerSettings settings_;
    std::vector<Record> buffer_;
    std::vector<MSG> messages_;
    std::vector<Client> clients_;
    std::map<uid_t, size_t> perUser_;
    Clock::time_point acceptPausedUntil_{};
    Complaints complaints_;
};

std::mutex g_listenerMutex;
pid_t g_listenerPid = 0;
std::string g_listenerPath;  // removed when the process ends normally

void RemoveListenerName() {
    std::lock_guard lock(g_listenerMutex);
    if (g_listenerPid == ::getpid() && !g_listenerPath.empty()) {
        ::unlink(g_listenerPath.c_str());
    }
}

// ---- Sender -------------------------------------------------------------------------------

struct ThreadCredit {
    uint32_t credit = 0;
    bool asking = false;
    uint64_t answers = 0;         // grants that came for this thread
    DWORD error = ERROR_SUCCESS;  // of the last grant
};

struct Connection {
    pid_t pid = 0;
    int fd = -1;
    std::vector<Record> outbox;   // guarded by the sender's mutex
    std::vector<Record> sending;  // the messenger's alone
    size_t sent = 0;              // records of `sending` handed to the socket
    std::unordered_map<DWORD, ThreadCredit> threads;
    bool connecting = true;  // until the poster that made it has its socket (fd -1)
    bool broken = false;
    DWORD refusal = ERROR_INVALID_THREAD_ID;  // what a post reports once broken
    Clock::time_point lastPost{};

    bool HoldsCredit() const {
        return std::any_of(threads.begin(), threads.end(),
                           [](const auto& entry) { return entry.second.credit != 0; });
    }
    ~Connection() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

struct Owner {
    pid_t pid = 0;
    uid_t uid = 0;
};

// The process of a thread and its user, or pid 0 when there is no such thread.
Owner ReadOwner(DWORD threadId) {
    std::ifstream status("/proc/" + std::to_string(threadId) + "/status");
    std::string line;
    Owner owner;
    while (std::getline(status, line)) {
        if (line.rfind("Tgid:", 0) == 0) {
            owner.pid = static_cast<pid_t>(std::strtol(line.c_str() + 5, nullptr, 10));
        } else if (line.rfind("Uid:", 0) == 0) {
            // Real, effective, saved, file system: the listener's directory is made with
            // the effective one.
            char* end = nullptr;
            std::strtoul(line.c_str() + 4, &end, 10);
            owner.uid = static_cast<uid_t>(std::strtoul(end, nullptr, 10));
        }
    }
    return owner;
}

// Everything a process keeps for sending; one per process (a forked child makes its own).
class Sender {
  public:
    Sender() : self_(::getpid()), euid_(::geteuid()) {
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::thread([this] { Messenger(); }).detach();
    }

    BOOL Post(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);

  private:
    // Reads /proc with the lock released: a slow read holds up no other poster.
    Owner OwnerOf(DWORD threadId, std::unique_lock<std::mutex>& lock) {
        if (const auto it = owners_.find(threadId); it != owners_.end()) {
            return it->second;
        }
        lock.unlock();
        const Owner owner = ReadOwner(threadId);
        lock.lock();
        if (owner.pid != 0 && owner.pid != self_) {
            owners_[threadId] = owner;
        }
        return owner;
    }

    static int Connect(const Owner& owner);
    std::shared_ptr<Connection> ConnectionTo(const Owner& owner,
                                             std::unique_lock<std::mutex>& lock);
    void Push(Connection& connection, const Record& record) {
        connection.outbox.push_back(record);
        if (!messengerAwake_) {
            messengerAwake_ = true;
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
        }
    }
    void Ask(Connection& connection, DWORD threadId, ThreadCredit& thread) {
        Record ask{};
        ask.kind = kAsk;
        ask.threadId = threadId;
        ask.count = kCreditAsked;
        ask.wParam = nextAsk_++;
        thread.asking = true;
        connection.lastPost = Clock::now();  // the credit to come is not idle
        Push(connection, ask);
    }
    BOOL Fail(DWORD threadId, DWORD error, bool forgetOwner) {
        if (forgetOwner) {
            owners_.erase(threadId);  // the thread may be gone and its id reused elsewhere
        }
        SetLastError(error);
        return FALSE;
    }

    [[noreturn]] void Messenger();
    void GiveBackIdleCredit(Clock::time_point now, Clock::time_point& next);
    bool SendWaiting(Connection& connection);
    static bool Receive(Connection& connection, std::vector<Record>& grants);
    static void ApplyGrants(Connection& connection, const std::vector<Record>& grants);

    const pid_t self_;
    const uid_t euid_;
    int wakeFd_ = -1;
    std::mutex mutex_;
    std::condition_variable answered_;
    std::map<pid_t, std::shared_ptr<Connection>> connections_;
    std::unordered_map<DWORD, Owner> owners_;  // thread ids already resolved
    bool messengerAwake_ = true;
    uint64_t nextAsk_ = 1;
};

// A connected socket to the listener of `owner`, or -1. Blocks (bounded) while the
// listener's backlog is full: called with the sender's lock released.
int Sender::Connect(const Owner& owner) {
    for (const std::string& directory : ListenerDirectoriesOf(owner.uid)) {
        sockaddr_un address;
        socklen_t length;
        if (!UnixAddress(ListenerPath(directory, owner.pid), address, length)) {
            continue;
        }
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return -1;
        }
        // A listener with a full backlog (out of descriptors for a moment) is waited for,
        // within bounds.
        const timeval patience{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        ucred peer{};
        // The listener must really be the target process, not one that took its name.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            !PeerCredentials(fd, peer) || peer.pid != owner.pid || peer.uid != owner.uid) {
            ::close(fd);
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
    }
    return -1;
}

// The connection to the process of `owner`, made when there is none: the poster that
// makes it connects unlocked, other posters to that process wait for its outcome, and
// posts to other processes and the messenger go on meanwhile. Null when there is no
// listener to connect to.
std::shared_ptr<Connection> Sender::ConnectionTo(const Owner& owner,
                                                 std::unique_lock<std::mutex>& lock) {
    for (;;) {
        const auto it = connections_.find(owner.pid);
        if (it != connections_.end() && it->second && !it->second->broken) {
            std::shared_ptr<Connection> connection = it->second;
            if (!connection->connecting) {
                return connection;
            }
            answered_.wait(lock, [&] { return !connection->connecting; });
            if (connection->fd < 0) {
                return nullptr;  // its maker found no listener either
            }
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->pid = owner.pid;
        connections_[owner.pid] = connection;
        lock.unlock();
        const int fd = Connect(owner);
        lock.lock();
        connection->fd = fd;
        connection->connecting = false;
        answered_.notify_all();
        if (fd < 0) {
            if (const auto slot = connections_.find(owner.pid);
                slot != connections_.end() && slot->second == connection) {
                connections_.erase(slot);
            }
            return nullptr;
        }
        return connection;
    }
}

BOOL Sender::Post(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    std::unique_lock lock(mutex_);
    const Owner owner = OwnerOf(threadId, lock);
    if (owner.pid == 0 || owner.pid == self_) {
        // No such thread, or one of ours without a queue.
        return Fail(threadId, ERROR_INVALID_THREAD_ID, false);
    }
    if (message < kFirstRemoteMessage || message > kLastRemoteMessage) {
        return Fail(threadId, ERROR_ACCESS_DENIED, false);
    }
    // Only the same user, or root, may post into another process's queues.
    if (owner.uid != euid_ && euid_ != 0) {
        return Fail(threadId, ERROR_ACCESS_DENIED, false);
    }
    // A connection the listener closed (idle, with no credit left) is made again, once or
    // twice; a refusal of the listener is reported as it is.
    DWORD failure = ERROR_INVALID_THREAD_ID;
    for (int connects = 0;;) {
        std::shared_ptr<Connection> connection;
        if (const auto it = connections_.find(owner.pid); it != connections_.end() && it->second) {
            if (it->second->broken) {
                failure = it->second->refusal;
                connections_.erase(it);
            } else if (!it->second->connecting) {
                connection = it->second;
            }
        }
        if (!connection) {
            if (++connects > 2 || failure != ERROR_INVALID_THREAD_ID) {
                return Fail(threadId, failure, failure == ERROR_INVALID_THREAD_ID);
            }
            connection = ConnectionTo(owner, lock);
            if (!connection) {
                return Fail(threadId, ERROR_INVALID_THREAD_ID, true);  // no queue at all
            }
        }
        ThreadCredit& thread = connection->threads[threadId];
        if (thread.credit > 0) {
            --thread.credit;
            Record post{};
            post.kind = kPost;
            post.threadId = threadId;
            post.message = message;
            post.wParam = static_cast<uint64_t>(wParam);
            post.lParam = static_cast<int64_t>(lParam);
            Push(*connection, post);
            if (thread.credit < kAskAhead && !thread.asking) {
                Ask(*connection, threadId, thread);
            }
            connection->lastPost = Clock::now();
            return TRUE;
        }
        if (!thread.asking) {
            Ask(*connection, threadId, thread);
        }
        const uint64_t seen = thread.answers;
        // Another poster to the same thread may take the answer and forget the thread's
        // entry; then this one asks again.
        const auto answeredOrGone = [&] {
            const auto it = connection->threads.find(threadId);
            return it == connection->threads.end() || it->second.answers != seen;
        };
        answered_.wait(lock, [&] { return connection->broken || answeredOrGone(); });
        if (connection->broken) {
            failure = connection->refusal;
            continue;
        }
        const auto answered = connection->threads.find(threadId);
        if (answered == connection->threads.end()) {
            continue;
        }
        ThreadCredit& answer = answered->second;
        if (answer.credit > 0 || answer.error == ERROR_SUCCESS) {
            // Credit came: spend it; or it came and was given back as idle before this
            // thread ran (a busy machine): ask again.
            continue;
        }
        const DWORD error = answer.error;
        if (error != ERROR_NOT_ENOUGH_QUOTA) {
            connection->threads.erase(threadId);
        }
        return Fail(threadId, error, error == ERROR_INVALID_THREAD_ID);
    }
}

void Sender::GiveBackIdleCredit(Clock::time_point now, Clock::time_point& next) {
    for (auto& [pid, connection] : connections_) {
        if (!connection || connection->broken || !connection->HoldsCredit()) {
            continue;
        }
        if (now - connection->lastPost < kGiveBackAfter) {
            next = std::min(next, connection->lastPost + kGiveBackAfter);
            continue;
        }
        for (auto& [threadId, thread] : connection->threads) {
            if (thread.credit == 0 || thread.asking) {
                continue;
            }
            Record giveBack{};
            giveBack.kind = kGiveBack;
            giveBack.threadId = threadId;
            giveBack.count = thread.credit;
            thread.credit = 0;
            connection->outbox.push_back(giveBack);
        }
    }
}

// Hands waiting records to the socket without blocking; false when the connection failed.
bool Sender::SendWaiting(Connection& connection) {
    while (connection.sent < connection.sending.size()) {
        const size_t count =
            std::min(kRecordsPerPacket, connection.sending.size() - connection.sent);
        const ssize_t n = ::send(connection.fd, connection.sending.data() + connection.sent,
                                 count * sizeof(Record), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            return errno == EAGAIN || errno == EINTR;
        }
        connection.sent += count;
    }
    connection.sending.clear();
    connection.sent = 0;
    return true;
}

// Reads what the listener sent, unlocked (only the messenger reads); false when the
// listener closed the connection (idle, or its process ended).
bool Sender::Receive(Connection& connection, std::vector<Record>& grants) {
    Record buffer[64];
    for (;;) {
        const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return true;
        }
        if (n <= 0 || n % sizeof(Record) != 0) {
            return false;
        }
        grants.insert(grants.end(), buffer, buffer + static_cast<size_t>(n) / sizeof(Record));
    }
}

void Sender::ApplyGrants(Connection& connection, const std::vector<Record>& grants) {
    for (const Record& grant : grants) {
        if (grant.kind != kGrant) {
            continue;
        }
        if (grant.threadId == 0) {
            connection.broken = true;  // the listener refuses this connection
            connection.refusal = grant.message;
            return;
        }
        // Only answers to our own asks count.
        const auto it = connection.threads.find(grant.threadId);
        if (it == connection.threads.end() || !it->second.asking) {
            continue;
        }
        ThreadCredit& thread = it->second;
        // No more than a sender can have asked for: what it holds bounds its outbox,
        // whatever the listener says.
        thread.credit = static_cast<uint32_t>(
            std::min<uint64_t>(uint64_t{thread.credit} + grant.count, 2 * kCreditAsked));
        thread.error = grant.message;
        thread.asking = false;
        ++thread.answers;
        connection.lastPost = Clock::now();  // credit that just came is not idle
    }
}

void Sender::Messenger() {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Connection>> polled;
    std::vector<std::vector<Record>> received;
    std::unique_lock lock(mutex_);
    for (;;) {
        auto next = Clock::time_point::max();
        GiveBackIdleCredit(Clock::now(), next);
        // Send what the posting threads queued; the socket calls run unlocked.
        polled.clear();
        for (auto it = connections_.begin(); it != connections_.end();) {
            const std::shared_ptr<Connection> connection = it->second;
            // A broken connection is told to its waiters already; the next post connects
            // again or fails.
            if (!connection || connection->broken) {
                it = connections_.erase(it);
                continue;
            }
            ++it;
            if (connection->connecting) {
                continue;  // its poster connects; what it queues waits for the socket
            }
            if (connection->sending.empty() && !connection->outbox.empty()) {
                connection->sending.swap(connection->outbox);
            }
            polled.push_back(connection);
        }
        lock.unlock();
        std::vector<std::shared_ptr<Connection>> failed;
        for (const auto& connection : polled) {
            if (!connection->sending.empty() && !SendWaiting(*connection)) {
                failed.push_back(connection);
            }
        }
        lock.lock();
        for (const auto& connection : failed) {
            connection->broken = true;
        }
        if (!failed.empty()) {
            answered_.notify_all();
        }
        // Records queued while the lock was released, on any connection: one made
        // meanwhile is not among those polled, and its poster did not wake the messenger
        // (it was awake).
        const bool moreQueued =
            std::any_of(connections_.begin(), connections_.end(), [](const auto& entry) {
                const auto& c = entry.second;
                return c && !c->connecting && !c->broken && c->sending.empty() &&
                       !c->outbox.empty();
            });
        if (moreQueued) {
            continue;
        }
        messengerAwake_ = false;
        fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
        for (const auto& connection : polled) {
            const bool waiting = !connection->broken && !connection->sending.empty();
            fds.push_back(pollfd{connection->broken ? -1 : connection->fd,
                                 static_cast<short>(POLLIN | (waiting ? POLLOUT : 0)), 0});
        }
        int timeout = -1;
        if (next != Clock::time_point::max()) {
            const auto ms =
                std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(ms, 1, 60000));
        }
        lock.unlock();
        ::poll(fds.data(), fds.size(), timeout);
        uint64_t wakes;
        [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &wakes, sizeof wakes);
        received.resize(polled.size());
        std::vector<bool> open(polled.size(), true);
        for (size_t i = 0; i < polled.size(); ++i) {
            received[i].clear();
            if ((fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                open[i] = Receive(*polled[i], received[i]);
            }
        }
        lock.lock();
        messengerAwake_ = true;
        bool any = false;
        for (size_t i = 0; i < polled.size(); ++i) {
            ApplyGrants(*polled[i], received[i]);
            if (!open[i]) {
                polled[i]->broken = true;
            }
            any = any || !received[i].empty() || !open[i];
        }
        if (any) {
            answered_.notify_all();
        }
    }
}

std::atomic<Sender*> g_sender{nullptr};

// The sender of this process. A forked child starts afresh: the parent's messenger thread
// did not come along (what the parent's sender holds is left as it is).
Sender& TheSender() {
    Sender* sender = g_sender.load(std::memory_order_acquire);
    if (sender != nullptr) {
        return *sender;
    }
    static std::once_flag atFork;
    std::call_once(atFork,
                   [] { ::pthread_atfork(nullptr, nullptr, [] { g_sender.store(nullptr); }); });
    auto* fresh = new Sender();  // lives as long as the process: its thread never ends
    if (g_sender.compare_exchange_strong(sender, fresh)) {
        return *fresh;
    }
    delete fresh;
    return *sender;
}

}  // namespace

void EnsureListener() {
    std::lock_guard lock(g_listenerMutex);
    if (g_listenerPid == ::getpid()) {
        return;
    }
    // Once per process, whatever comes of it: a failure is told once, not per queue.
    g_listenerPid = ::getpid();
    g_listenerPath.clear();
    std::string directory, error;
    if (!OwnListenerDirectory(directory, error)) {
        Say("no listener for posts from other processes: " + error);
        return;
    }
    const std::string path = ListenerPath(directory, ::getpid());
    // A name left by an earlier process with this pid: only this user can have made it.
    ::unlink(path.c_str());
    const int fd = ListenUnix(path, SOCK_SEQPACKET | SOCK_NONBLOCK, 128);
    if (fd < 0) {
        Say("no listener for posts from other processes: " + path + ": " + std::strerror(errno));
        return;
    }
    g_listenerPath = path;
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(RemoveListenerName); });
    auto* listener = new Listener(fd, ReadListenerSettings());  // lives as long as the process
    std::thread([listener] { listener->Run(); }).detach();
}

BOOL PostToOtherProcess(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    return TheSender().Post(threadId, message, wParam, lParam);
}

}  // namespace kvwin32
