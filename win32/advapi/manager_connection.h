// A client's stream to a service manager, and the one rule for sending a request again.
// Internal to the layer: the service-manager client, the store broker's client and the
// remote event log reader all talk to a manager through it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "win32/advapi/remote_manager.h"
#include "win32/advapi/scm_protocol.h"

namespace kvwin32 {

// One stream to a manager: the local manager's socket, or the ssh child's end for another
// machine's. It carries one request and its reply at a time: callers on other threads wait
// for their turn, so a caller that must not wait behind others takes a stream of its own.
class ManagerConnection {
  public:
    // `where` names what it reaches: the socket's path, or the host.
    ManagerConnection(int fd, std::string where);
    explicit ManagerConnection(std::unique_ptr<RemoteLink> link);
    ~ManagerConnection();
    ManagerConnection(const ManagerConnection&) = delete;
    ManagerConnection& operator=(const ManagerConnection&) = delete;

    // Sends a request and gives the manager's reply: ERROR_SUCCESS with `reply` set (a
    // kReply message), ERROR_INVALID_PARAMETER for a request too long for any frame (nothing
    // is sent). Otherwise the stream is lost, for this call and every later one:
    // ERROR_NOT_CONNECTED (RPC_S_SERVER_UNAVAILABLE for another machine's manager, as
    // Windows reports a lost remote manager), and `sent` says whether any of the request
    // went out.
    DWORD Call(const kvscm::Message& request, kvscm::Message& reply, bool* sent = nullptr);

    const std::string& Where() const { return where_; }
    // Whether the process that made it is this one: after a fork the child holds a copy of
    // its parent's stream, whose replies the parent may read.
    bool Mine() const;

  private:
    DWORD Lost();

    std::mutex mutex_;
    int fd_;
    std::unique_ptr<RemoteLink> link_;  // another machine's manager: the ssh child
    std::string where_;
    pid_t maker_;
    bool lost_ = false;
};

// Where a caller's requests go: a connection kept from an earlier call, or a new one.
class ConnectionSource {
  public:
    virtual ~ConnectionSource() = default;
    // A kept connection (`kept` set) unless `fresh`, else a new one; nullptr with `error`
    // set when none can be made.
    virtual std::unique_ptr<ManagerConnection> Take(bool fresh, bool& kept, DWORD& error) = 0;
    // A connection that served its call, for later calls.
    virtual void Give(std::unique_ptr<ManagerConnection> connection) = 0;
};

// One request over a connection of `source`. A kept connection may turn out to be lost
// (the manager closes one that stays idle, or has restarted): the request then goes once
// more, on a new connection, only when sending it twice cannot do anything twice: nothing
// of it was sent, or it is `repeatable` (a read). A request over a new connection is never
// sent again. The result as ManagerConnection::Call gives it.
DWORD CallManager(ConnectionSource& source, const kvscm::Message& request, bool repeatable,
                  kvscm::Message& reply);

}  // namespace kvwin32
