// A kvetto-scm of its own for each test, in a fresh platform root, stopped at the end.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/support/Programs.h"
#include "tests/support/TestSupport.h"
#include "win32/win32.h"

namespace kvtest {

// The process of a service's host as the manager reports it (0 when it has none or the
// query fails), and the service's state when `state` is given.
pid_t HostPid(SC_HANDLE service, DWORD* state = nullptr);

// Starts `kvetto-scm --foreground` in the current platform root and waits until it
// listens; Stop() sends SIGTERM and waits for it to end.
class Daemon {
  public:
    Daemon() = default;
    ~Daemon() { Stop(); }
    bool Start();
    // SIGTERM and the exit status (-1 when none was running).
    int Stop();
    pid_t Pid() const { return pid_; }
    // Waits for the daemon to end by itself; true (and nothing left to stop) when it has.
    bool WaitExit(int timeoutMs);

  private:
    pid_t pid_ = -1;
};

class ScmTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The command line of the test host with options and service names.
    static std::string HostCommand(const std::string& rest);
    // Registers a service of the test host; the handle stays open until the test ends.
    SC_HANDLE Create(const std::string& name, const std::string& hostArgs,
                     DWORD type = SERVICE_WIN32_OWN_PROCESS, DWORD start = SERVICE_DEMAND_START,
                     const char* dependencies = nullptr);
    // Polls until the service reaches `state` (or 10 s pass); gives the last status.
    SERVICE_STATUS WaitState(SC_HANDLE service, DWORD state);
    std::string ReadRootFile(const std::string& name);
    // The manager's settings in the test's platform.ini, written before it starts: short
    // bounds, so that the timeouts can be seen in a test.
    virtual std::string ManagerSettings() const {
        return "[ServiceManager]\nStartTimeout=1500\nShutdownTimeout=5000\n";
    }

    std::unique_ptr<TempDir> root_;
    std::string savedRoot_;
    Daemon daemon_;
    SC_HANDLE manager_ = nullptr;
};

}  // namespace kvtest
