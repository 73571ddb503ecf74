// The manager's socket: accepts clients, takes the rights of each from its peer
// credentials, reads every request within the limits of PeerLimits, decodes it into its
// typed structure and answers it from the ServiceManager.
#pragma once

#include <sys/types.h>

#include <string>

#include "services/PeerLimits.h"
#include "services/ServiceManager.h"

namespace kvscm {

class ScmServer {
  public:
    // `ownerUid` is the owner of the platform root: with root, the peers that get every
    // right and are never refused a connection.
    ScmServer(ServiceManager& manager, uid_t ownerUid, PeerLimitSettings limits = {});

    // Binds the socket (removing a stale one: the caller holds the manager's lock file).
    // Gives false with a message on failure.
    bool Listen(const std::string& path, std::string& error);
    // Accepts clients until the listening socket is shut down.
    void Run();
    void Stop();

  private:
    // Takes one waiting connection; false once the socket has been shut down.
    bool Accept();
    void AcceptAtDescriptorLimit();
    void Serve(int fd, uid_t uid, pid_t pid, bool privileged);
    // Logs a complaint about a peer, at most as often as the limits allow for its uid.
    void Complain(uid_t uid, const std::string& text);

    ServiceManager& manager_;
    uid_t ownerUid_;
    PeerLimitSettings limits_;
    ConnectionQuota quota_;
    ComplaintLimiter complaints_;
    int listenFd_ = -1;
    // A descriptor held in reserve: when the process runs out of descriptors, it is given
    // up for a moment to take the waiting connection, so that a privileged peer still gets
    // in and the backlog of the others is drained instead of retried forever.
    int spareFd_ = -1;
};

}  // namespace kvscm
