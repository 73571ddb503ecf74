// The manager's socket: accepts clients, takes the rights of each from its peer
// credentials, decodes and checks every request and answers it from the ServiceManager.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

#include "services/ServiceManager.h"

namespace kvscm {

class ScmServer {
  public:
    // `ownerUid` is the owner of the platform root: with root, the peers that get every
    // right.
    ScmServer(ServiceManager& manager, uid_t ownerUid);

    // Binds the socket (removing a stale one: the caller holds the manager's lock file).
    // Gives false with a message on failure.
    bool Listen(const std::string& path, std::string& error);
    // Accepts clients until the listening socket is shut down.
    void Run();
    void Stop();

  private:
    void Serve(int fd, uid_t uid, pid_t pid);

    ServiceManager& manager_;
    uid_t ownerUid_;
    int listenFd_ = -1;
    std::atomic<int> clients_{0};
};

}  // namespace kvscm
