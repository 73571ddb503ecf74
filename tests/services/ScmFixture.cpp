/*
 * Runs a service manager daemon as a child process and builds a test fixture around it.
 * ScmTest::SetUp points KVETTO_ROOT at a new temporary directory before Daemon::Start, because the
 * child takes its environment at the spawn and the socket path is worked out right after it.
 * Daemon tracks the child in pid_, where -1 means there is nothing to signal or reap. TearDown
 * stops the daemon before it releases the directory the daemon ran in.
 */
#include "tests/services/ScmFixture.h"
#include "win32/kernel/unix_socket.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kvtest {

namespace {

// Tests for a live listener by connecting, and drops the connection at once.
bool Listening(const std::string& path) {
    const int fd = kvwin32::ConnectUnix(path, SOCK_STREAM);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace

pid_t HostPid(SC_HANDLE service, DWORD* state) {
    SERVICE_STATUS_PROCESS process{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&process),
                              sizeof process, &needed)) {
        return 0;
    }
    // Written only after a successful query; on failure the caller's variable keeps its old value.
    if (state != nullptr) {
        *state = process.dwCurrentState;
    }
    return static_cast<pid_t>(process.dwProcessId);
}

bool Daemon::Start() {
    const std::string path = ProgramDirectory() + "/kvetto-scm";
    char* argv[] = {const_cast<char*>("kvetto-scm"), const_cast<char*>("--foreground"), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
        pid_ = -1;
        return false;
    }
    const std::string socket = kvwin32::PlatformRoot() + "/scm.sock";
    // 1000 tries 10 ms apart give the daemon about 10 s. On timeout pid_ stays set, so Stop() can
    // still end the child.
    for (int i = 0; i < 1000; ++i) {
        if (Listening(socket)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Polls with WNOHANG so that the wait stays bounded. Once the child is reaped, pid_ is cleared,
// which keeps Stop() from signalling a pid the system may have reused. Without a child the result
// is true at once.
bool Daemon::WaitExit(int timeoutMs) {
    for (int waited = 0; pid_ >= 0 && waited < timeoutMs; waited += 10) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid_ < 0;
}

int Daemon::Stop() {
    if (pid_ < 0) {
        return -1;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

void ScmTest::SetUp() {
    // Read before KVETTO_ROOT is overwritten, so that TearDown can put the old root back.
    savedRoot_ = kvwin32::PlatformRoot();
    root_ = std::make_unique<TempDir>();
    ::setenv("KVETTO_ROOT", root_->Str().c_str(), 1);
    WriteFile(root_->Path() / "platform.ini", ManagerSettings());
    ASSERT_TRUE(daemon_.Start());
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr) << GetLastError();
}

void ScmTest::TearDown() {
    // Still null when an assertion in SetUp failed early, as gtest runs TearDown even then.
    if (manager_ != nullptr) {
        CloseServiceHandle(manager_);
    }
    daemon_.Stop();
    ::setenv("KVETTO_ROOT", savedRoot_.c_str(), 1);
    root_.reset();
}

std::string ScmTest::HostCommand(const std::string& rest) {
    // The quotes keep a program directory with spaces in one argument.
    return "\"" + ProgramDirectory() + "/scm_testhost\" " + rest;
}

SC_HANDLE ScmTest::Create(const std::string& name, const std::string& hostArgs, DWORD type,
                          DWORD start, const char* dependencies) {
    const std::string command = HostCommand(hostArgs);
    return CreateServiceA(manager_, name.c_str(), nullptr, SERVICE_ALL_ACCESS, type, start,
                          SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, dependencies,
                          nullptr, nullptr);
}

SERVICE_STATUS ScmTest::WaitState(SC_HANDLE service, DWORD state) {
    SERVICE_STATUS status{};
    for (int i = 0; i < 1000; ++i) {
        // A failed query ends the polling too, so callers must check dwCurrentState rather than
        // take `state` as reached.
        if (!QueryServiceStatus(service, &status) || status.dwCurrentState == state) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

std::string ScmTest::ReadRootFile(const std::string& name) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(root_->Path() / name);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace kvtest
