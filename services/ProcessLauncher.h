// The launcher of real host processes: vfork, a session of its own (and its cgroup leaf),
// the descriptors and the environment it is meant to have, the switch to the service's
// account, exec of the program; and a thread per host that moves messages both ways
// without ever blocking the manager, turns what the host prints into log entries, and ends
// every process the host leaves behind.
#pragma once

#include "services/Containment.h"
#include "services/HostLauncher.h"

namespace kvscm {

struct LauncherSettings {
    bool useCgroups = true;  // a cgroup leaf per host where one can be made
    int killGraceMs = 5000;  // between SIGTERM and SIGKILL
};

class ProcessLauncher : public HostLauncher {
  public:
    explicit ProcessLauncher(LauncherSettings settings = {});
    DWORD Launch(const LaunchRequest& request, std::shared_ptr<HostEvents> events,
                 std::shared_ptr<HostChannel>& channel) override;
    size_t EndAll() override;

  private:
    const LauncherSettings settings_;
    Containment containment_;
};

// The arguments of a command line by the Windows rules (quotes group, no escapes).
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// The descriptor a host finds its channel on; 0, 1 and 2 are /dev/null and its log.
constexpr int kHostChannelFd = 3;

}  // namespace kvscm
