// Posts between processes. Every process with a message queue listens on an abstract
// Unix socket named after its pid. A sender keeps one connection per target process;
// the first post to a thread asks for a confirmation, later posts stream without waiting,
// and a failure the listener meets on a streamed post comes back as a notice that the
// sender reports at its next post to that thread. Posts from one sender keep their order.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "win32/kernel/internal.h"
#include "win32/user/user_internal.h"

namespace kvwin32 {

namespace {

// Messages another process may post: nothing below WM_USER (WM_QUIT among them) and no
// registered message such as the service control message.
constexpr UINT kFirstRemoteMessage = 0x0400;
constexpr UINT kLastRemoteMessage = 0xBFFF;

enum : uint32_t { kPost = 1, kPostConfirm = 2, kReply = 3, kNotice = 4 };

struct Packet {
    uint32_t kind;
    uint32_t threadId;
    uint32_t message;  // the message for posts; the Windows error code for replies
    uint32_t reserved;
    uint64_t wParam;
    int64_t lParam;
};

sockaddr_un ListenerAddress(pid_t pid, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Abstract name: a leading NUL, no file in the file system.
    const int n = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "kvetto-msg-%d",
                                static_cast<int>(pid));
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return address;
}

bool PeerCredentials(int fd, ucred& credentials) {
    socklen_t length = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0;
}

// ---- Listener ---------------------------------------------------------------------------

struct Client {
    int fd;
    uid_t uid;
};

DWORD Accept(const Client& client, const Packet& packet) {
    if (packet.message < kFirstRemoteMessage || packet.message > kLastRemoteMessage) {
        return ERROR_ACCESS_DENIED;
    }
    // Only the same user, or root, may post into this process's queues.
    if (client.uid != ::geteuid() && client.uid != 0) {
        return ERROR_ACCESS_DENIED;
    }
    const auto queue = FindQueue(packet.threadId);
    if (!queue) {
        return ERROR_INVALID_THREAD_ID;
    }
    return queue->Post(nullptr, packet.message, static_cast<WPARAM>(packet.wParam),
                       static_cast<LPARAM>(packet.lParam));
}

void Answer(const Client& client, uint32_t kind, uint32_t threadId, DWORD error) {
    Packet reply{};
    reply.kind = kind;
    reply.threadId = threadId;
    reply.message = error;
    ::send(client.fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
}

enum class Served { kOne, kNothing, kGone };

Served ServeClient(const Client& client) {
    Packet packet{};
    const ssize_t n = ::recv(client.fd, &packet, sizeof packet, MSG_DONTWAIT);
    if (n < 0) {
        return errno == EAGAIN || errno == EINTR ? Served::kNothing : Served::kGone;
    }
    if (n != static_cast<ssize_t>(sizeof packet) ||
        (packet.kind != kPost && packet.kind != kPostConfirm)) {
        return Served::kGone;  // closed, or not one of ours: drop the client
    }
    const DWORD error = Accept(client, packet);
    if (packet.kind == kPostConfirm) {
        Answer(client, kReply, packet.threadId, error);
    } else if (error != ERROR_SUCCESS) {
        Answer(client, kNotice, packet.threadId, error);
    }
    return Served::kOne;
}

void ListenerLoop(int listenFd) {
    std::vector<Client> clients;
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign(1, pollfd{listenFd, POLLIN, 0});
        for (const Client& c : clients) {
            fds.push_back(pollfd{c.fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (size_t i = clients.size(); i-- > 0;) {
            if ((fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            // Serve what is there, in order, a bounded burst per client at a time.
            Served served = Served::kOne;
            for (int burst = 0; served == Served::kOne && burst < 256; ++burst) {
                served = ServeClient(clients[i]);
            }
            if (served == Served::kGone) {
                ::close(clients[i].fd);
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if ((fds[0].revents & POLLIN) != 0) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            ucred credentials{};
            if (fd >= 0 && PeerCredentials(fd, credentials)) {
                clients.push_back(Client{fd, credentials.uid});
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
    }
}

std::mutex g_listenerMutex;
pid_t g_listenerPid = 0;

// ---- Sender -------------------------------------------------------------------------------

struct Connection {
    std::mutex mutex;
    int fd = -1;
    std::set<DWORD> confirmed;        // threads whose queue answered
    std::map<DWORD, DWORD> failures;  // failures noticed, to report at the next post
    ~Connection() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

std::mutex g_connectionsMutex;
std::map<pid_t, std::shared_ptr<Connection>> g_connections;
pid_t g_connectionsPid = 0;

// The process a thread id belongs to, or 0 when there is no such thread.
pid_t ReadOwningProcess(DWORD threadId) {
    std::ifstream status("/proc/" + std::to_string(threadId) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Tgid:", 0) == 0) {
            return static_cast<pid_t>(std::strtol(line.c_str() + 5, nullptr, 10));
        }
    }
    return 0;
}

// Thread ids already resolved to their process: reading /proc on every post would cost
// more than the post itself. An entry goes when a post to that thread fails.
std::mutex g_ownersMutex;
std::map<DWORD, pid_t> g_owners;

pid_t OwningProcess(DWORD threadId) {
    {
        std::lock_guard lock(g_ownersMutex);
        if (const auto it = g_owners.find(threadId); it != g_owners.end()) {
            return it->second;
        }
    }
    const pid_t pid = ReadOwningProcess(threadId);
    if (pid != 0 && pid != ::getpid()) {
        std::lock_guard lock(g_ownersMutex);
        g_owners[threadId] = pid;
    }
    return pid;
}

void ForgetOwner(DWORD threadId) {
    std::lock_guard lock(g_ownersMutex);
    g_owners.erase(threadId);
}

std::shared_ptr<Connection> ConnectionTo(pid_t pid) {
    std::lock_guard lock(g_connectionsMutex);
    if (g_connectionsPid != ::getpid()) {
        g_connections.clear();  // inherited over fork: not ours
        g_connectionsPid = ::getpid();
    }
    auto& slot = g_connections[pid];
    if (!slot) {
        slot = std::make_shared<Connection>();
    }
    return slot;
}

void DropConnection(pid_t pid) {
    std::lock_guard lock(g_connectionsMutex);
    g_connections.erase(pid);
}

bool Connect(Connection& connection, pid_t pid) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    socklen_t length;
    const sockaddr_un address = ListenerAddress(pid, length);
    ucred credentials{};
    // The listener must really be the target process, not one that took its name.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        !PeerCredentials(fd, credentials) || credentials.pid != pid) {
        ::close(fd);
        return false;
    }
    connection.fd = fd;
    return true;
}

void RecordNotice(Connection& connection, const Packet& packet) {
    connection.confirmed.erase(packet.threadId);
    connection.failures[packet.threadId] = packet.message;
}

// Takes the notices that have arrived without waiting.
void DrainNotices(Connection& connection) {
    Packet packet{};
    while (::recv(connection.fd, &packet, sizeof packet, MSG_DONTWAIT) ==
           static_cast<ssize_t>(sizeof packet)) {
        if (packet.kind == kNotice) {
            RecordNotice(connection, packet);
        }
    }
}

bool SendPacket(Connection& connection, const Packet& packet) {
    for (;;) {
        const ssize_t n = ::send(connection.fd, &packet, sizeof packet, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(sizeof packet)) {
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

// Waits for the listener's answer to a confirmed post; notices for other threads that
// arrive first are kept.
bool AwaitReply(Connection& connection, DWORD threadId, DWORD& error) {
    Packet packet{};
    for (;;) {
        const ssize_t n = ::recv(connection.fd, &packet, sizeof packet, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != static_cast<ssize_t>(sizeof packet)) {
            return false;
        }
        if (packet.kind == kNotice) {
            RecordNotice(connection, packet);
        } else if (packet.kind == kReply && packet.threadId == threadId) {
            error = packet.message;
            return true;
        }
    }
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// A failed post to a thread: the thread may be gone and its id reused elsewhere.
BOOL FailFor(DWORD threadId, DWORD error) {
    ForgetOwner(threadId);
    return Fail(error);
}

}  // namespace

void EnsureListener() {
    std::lock_guard lock(g_listenerMutex);
    if (g_listenerPid == ::getpid()) {
        return;
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    socklen_t length;
    const sockaddr_un address = ListenerAddress(::getpid(), length);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 64) != 0) {
        ::close(fd);
        return;
    }
    g_listenerPid = ::getpid();
    std::thread(ListenerLoop, fd).detach();
}

BOOL PostToOtherProcess(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    const pid_t pid = OwningProcess(threadId);
    if (pid == 0 || pid == ::getpid()) {
        return Fail(ERROR_INVALID_THREAD_ID);  // no such thread, or one of ours without a queue
    }
    if (message < kFirstRemoteMessage || message > kLastRemoteMessage) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    const std::shared_ptr<Connection> connection = ConnectionTo(pid);
    std::lock_guard lock(connection->mutex);
    if (connection->fd < 0 && !Connect(*connection, pid)) {
        DropConnection(pid);
        return FailFor(threadId, ERROR_INVALID_THREAD_ID);  // the process has no queue at all
    }
    DrainNotices(*connection);
    if (const auto failure = connection->failures.find(threadId);
        failure != connection->failures.end()) {
        const DWORD error = failure->second;
        connection->failures.erase(failure);
        return FailFor(threadId, error);
    }
    Packet packet{};
    packet.threadId = threadId;
    packet.message = message;
    packet.wParam = static_cast<uint64_t>(wParam);
    packet.lParam = static_cast<int64_t>(lParam);
    if (connection->confirmed.count(threadId) != 0) {
        packet.kind = kPost;
        if (!SendPacket(*connection, packet)) {
            DropConnection(pid);
            return FailFor(threadId, ERROR_INVALID_THREAD_ID);
        }
        return TRUE;
    }
    packet.kind = kPostConfirm;
    DWORD error = ERROR_SUCCESS;
    if (!SendPacket(*connection, packet) || !AwaitReply(*connection, threadId, error)) {
        DropConnection(pid);
        return FailFor(threadId, ERROR_INVALID_THREAD_ID);
    }
    if (error != ERROR_SUCCESS) {
        return FailFor(threadId, error);
    }
    connection->confirmed.insert(threadId);
    return TRUE;
}

}  // namespace kvwin32
