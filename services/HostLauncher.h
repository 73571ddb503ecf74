// The manager's view of service host processes: a launcher starts one for a service's
// program under its account and gives a channel to it; what the host says comes back as
// events. The state logic (ServiceManager) sees nothing else of processes, so that its
// tests can put a fake launcher in place of ProcessLauncher.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "win32/win32.h"

namespace kvscm {

// What a host tells the manager, in the order it said it. Called on a thread of the
// launcher; HostGone is the last call.
class HostEvents {
  public:
    virtual ~HostEvents() = default;
    // The dispatcher connected: the names of its service table.
    virtual void HostHello(const std::vector<std::string>& table) = 0;
    // A start was taken (ERROR_SUCCESS) or refused by the dispatcher.
    virtual void HostStarted(const std::string& name, DWORD error) = 0;
    virtual void HostStatus(const std::string& name, const SERVICE_STATUS& status) = 0;
    virtual void HostControlDone(uint32_t sequence) = 0;
    // Whether a service of the host has not stopped: the channel's end is then a failure,
    // worth a moment's wait to learn how the process ended. Asked just before HostGone.
    virtual bool HostRunsServices() = 0;
    // The channel closed: the process ended, or broke the protocol. `signal` is the signal
    // that ended the process; 0 when it exited, still runs, or the kernel could not say.
    virtual void HostGone(int signal) = 0;
};

// What the processes of a host cost now.
struct ProcessUsage {
    uint32_t processes = 0;
    uint64_t memoryBytes = 0;      // the cgroup's memory.current, else the sum of their RSS
    uint64_t cpuMicroseconds = 0;  // the cgroup's usage, else the sum of their user and system time
};

// The manager's end of a host's channel. Sending never blocks: a message waits in the
// channel's queue while the host does not read.
class HostChannel {
  public:
    virtual ~HostChannel() = default;
    virtual pid_t Pid() const = 0;
    // False when the channel is closed or its queue is full.
    virtual bool SendStart(const std::string& name, const std::vector<std::string>& args) = 0;
    virtual bool SendControl(const std::string& name, DWORD code, uint32_t sequence) = 0;
    // What its processes cost now (reads /proc or the cgroup: not under the manager's lock).
    virtual ProcessUsage Usage() const { return {}; }
    // Ends the process (one that never connected its dispatcher) and every process it
    // started: SIGTERM now, SIGKILL after the grace period.
    virtual void Kill() = 0;
};

struct LaunchRequest {
    std::string serviceName;  // for the log, and the source of the host's output
    std::string imagePath;    // the command line
    std::string account;
    bool ownProcess = false;  // the process runs this one service, whatever its table says
    std::vector<std::string> environment;  // NAME=VALUE: the service's own variables
};

class HostLauncher {
  public:
    virtual ~HostLauncher() = default;
    // Starts a host: ERROR_SUCCESS with `channel`, or the Windows error of the failure
    // (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_BAD_EXE_FORMAT,
    // ERROR_SERVICE_LOGON_FAILED, ...). Events may come before Launch returns.
    virtual DWORD Launch(const LaunchRequest& request, std::shared_ptr<HostEvents> events,
                         std::shared_ptr<HostChannel>& channel) = 0;
    // The manager ends: every process still running of every host it launched is ended
    // (SIGTERM, SIGKILL after the grace period). Gives how many there were.
    virtual size_t EndAll() { return 0; }
};

}  // namespace kvscm
