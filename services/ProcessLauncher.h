// The launcher of real host processes: vfork, a session of its own (and its cgroup leaf),
// the descriptors and the environment it is meant to have, the switch to the service's
// account, exec of the program; and a thread per host that moves messages both ways
// without ever blocking the manager, turns what the host prints into log entries, and ends
// every process the host leaves behind.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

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
    // The channels' threads still running: the manager's end waits for them, so that what
    // they log about the processes they ended is written before it goes.
    struct ChannelRuns {
        std::mutex mutex;
        std::condition_variable ended;
        int active = 0;
    };

    const LauncherSettings settings_;
    Containment containment_;
    std::shared_ptr<ChannelRuns> runs_ = std::make_shared<ChannelRuns>();
};

// The descriptor a host finds its channel on; 0, 1 and 2 are /dev/null and its log.
constexpr int kHostChannelFd = 3;

}  // namespace kvscm
