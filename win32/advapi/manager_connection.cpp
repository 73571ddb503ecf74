/*
 * Carries framed requests and replies between a client and a service manager over one descriptor,
 * either a local socket or a remote link's. CallManager takes a connection from its source, runs
 * Call on it, and hands it back only while the stream is still usable. A failed exchange marks the
 * connection lost for good, so recovery means taking another one.
 */
#include "win32/advapi/manager_connection.h"

#include <sys/socket.h>
#include <unistd.h>

namespace kvwin32 {

ManagerConnection::ManagerConnection(int fd, std::string where)
    : fd_(fd), where_(std::move(where)), maker_(::getpid()) {}

// Members initialise in declaration order: fd_ must read `link` before the move, and where_ must
// read link_ after it.
ManagerConnection::ManagerConnection(std::unique_ptr<RemoteLink> link)
    : fd_(link->Fd()), link_(std::move(link)), where_(link_->Host()), maker_(::getpid()) {}

ManagerConnection::~ManagerConnection() {
    if (!link_) {
        ::close(fd_);  // after a fork, only this process's copy
    } else if (!Mine()) {
        (void)link_.release();  // the parent's ssh: never ended from here
    }
}

bool ManagerConnection::Mine() const {
    return maker_ == ::getpid();
}

DWORD ManagerConnection::Call(const kvscm::Message& request, kvscm::Message& reply, bool* sent) {
    if (sent != nullptr) {
        *sent = false;
    }
    if (kvscm::PayloadSize(request) > kvscm::kMaxPayload) {
        return ERROR_INVALID_PARAMETER;
    }
    // Held from write through read, so each reply is matched to its own request.
    std::lock_guard lock(mutex_);
    if (lost_) {
        return Lost();
    }
    if (!kvscm::WriteFrame(fd_, request, sent)) {
        return Lost();
    }
    const auto payload = kvscm::ReadFrame(fd_);
    auto decoded = payload ? kvscm::DecodePayload(*payload) : std::nullopt;
    if (!decoded || !kvscm::ReplyError(*decoded)) {
        return Lost();
    }
    reply = std::move(*decoded);
    return ERROR_SUCCESS;
}

// The stream is of no further use once a frame went missing: later calls fail the same.
DWORD ManagerConnection::Lost() {
    // Runs with mutex_ held; the flag limits shutdown and ReportLost to the first failure.
    if (!lost_) {
        lost_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (link_) {
            link_->ReportLost();
        }
    }
    return link_ ? RPC_S_SERVER_UNAVAILABLE : ERROR_NOT_CONNECTED;
}

DWORD CallManager(ConnectionSource& source, const kvscm::Message& request, bool repeatable,
                  kvscm::Message& reply) {
    for (bool fresh = false;; fresh = true) {
        bool kept = false;
        DWORD error = ERROR_SUCCESS;
        auto connection = source.Take(fresh, kept, error);
        if (!connection) {
            return error;
        }
        bool sent = false;
        error = connection->Call(request, reply, &sent);
        // An oversized request never touched the stream, so the connection is still good to keep.
        if (error == ERROR_SUCCESS || error == ERROR_INVALID_PARAMETER) {
            source.Give(std::move(connection));
            return error;
        }
        // A kept stream failing with `sent` false loops with `fresh` true; `kept` then stays
        // false, so a second failure returns.
        if (!kept || (sent && !repeatable)) {
            return error;
        }
    }
}

}  // namespace kvwin32
