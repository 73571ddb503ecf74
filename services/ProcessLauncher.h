// The launcher of real host processes: fork, the switch to the service's account, exec of
// the program with the channel's descriptor in its environment, and a thread per host that
// moves messages both ways without ever blocking the manager.
#pragma once

#include "services/HostLauncher.h"

namespace kvscm {

class ProcessLauncher : public HostLauncher {
  public:
    DWORD Launch(const LaunchRequest& request, std::shared_ptr<HostEvents> events,
                 std::shared_ptr<HostChannel>& channel) override;
};

// The arguments of a command line by the Windows rules (quotes group, no escapes).
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

}  // namespace kvscm
