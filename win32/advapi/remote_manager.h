// Another machine's service manager, reached over OpenSSH. The ssh program runs the relay
// `kvetto-scm --stdio` on that machine as the SSH login; the relay connects to the manager
// there, greets, and then copies the manager's frames both ways. Authentication and
// encryption are SSH's: the manager on the other side sees the login's uid as the caller.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "win32/win32.h"

namespace kvwin32 {

// A machine name as OpenSCManagerA takes it ("\\host" or "host"; also "\host" and
// "//host", see CanonicalMachineName). Local for none, the empty name and this machine's
// own name; otherwise the host to reach. ERROR_INVALID_NAME for a name that is not a host
// name (it could never reach ssh as an option).
DWORD ParseMachineName(const char* name, bool& local, std::string& host);

// [Remote] in the platform root's platform.ini.
struct KVWIN32_CXX_API RemoteSettings {
    std::string program = "ssh";                 // SshProgram: a name looked up in PATH, or a path
    std::vector<std::string> options;            // SshOptions: words (double quotes group)
    int connectTimeoutSeconds = 10;              // ConnectTimeout: bounds the whole set-up
    std::string command = "kvetto-scm --stdio";  // RemoteCommand: run by the login's shell
    int persistSeconds = 60;  // ConnectionPersist: an idle master connection's life; 0: none
};
KVWIN32_CXX_API RemoteSettings ReadRemoteSettings();

// This user's private directory for ssh's master connections: "kvetto-ssh" in
// $XDG_RUNTIME_DIR when that directory is the user's and nobody else may write to it, else
// "ssh" in the user's listener directory (listener_dir.cpp). Made 0700 when missing; empty
// when neither is the user's alone.
KVWIN32_CXX_API std::string SshControlDirectory();

// Where the master connection for `host` with these settings listens: in `directory`, named
// by a hash of the ssh command line (two aliases of one destination with other keys or
// options never share a master) and ssh's own %C (the destination as ssh resolved it).
// Empty when reuse is off or the path would not fit in a socket address.
KVWIN32_CXX_API std::string SshControlPath(const RemoteSettings& settings, const std::string& host,
                                           const std::string& directory);

// The command line of the ssh program for `host`: our options first (ssh keeps the first
// value of each), then the configured ones, then "--" so that the host is never an option.
// With a control path the connection is shared through a master that stays for
// ConnectionPersist seconds after its last use; without one it is never shared, whatever
// the user's ssh configuration says.
std::vector<std::string> SshCommandLine(const RemoteSettings& settings, const std::string& host,
                                        const std::string& controlPath);

// The ssh command line that asks the master connection of `host` (at `controlPath`) for
// `operation`: "check" (exit status 0 when it runs) or "exit".
KVWIN32_CXX_API std::vector<std::string> SshControlCommandLine(const RemoteSettings& settings,
                                                               const std::string& host,
                                                               const std::string& controlPath,
                                                               const std::string& operation);

// One ssh child and our end of its standard input and output. Closing it ends the child
// and reaps it.
class RemoteLink {
  public:
    RemoteLink(int fd, int errFd, pid_t pid, std::string host)
        : fd_(fd), errFd_(errFd), pid_(pid), host_(std::move(host)) {}
    ~RemoteLink();
    RemoteLink(const RemoteLink&) = delete;
    RemoteLink& operator=(const RemoteLink&) = delete;

    int Fd() const { return fd_; }
    const std::string& Host() const { return host_; }
    // Keeps the reason of a connection lost in use for LastRemoteManagerDiagnostic(): what
    // ssh said last, if anything.
    void ReportLost();

  private:
    int fd_;
    int errFd_;
    pid_t pid_;
    std::string host_;
};

// Starts ssh for `host` (through this user's master connection of it when one runs, else as
// its master) and waits, at most the connect timeout, for the relay's greeting.
// The link on success; otherwise nullptr with `error` set: RPC_S_SERVER_UNAVAILABLE (no
// answer in time, the host unknown or unreachable, the connection closed),
// ERROR_ACCESS_DENIED (the login was refused or the host key failed verification), or the
// error that the relay met connecting to the manager over there. The reason is kept for
// LastRemoteManagerDiagnostic().
std::unique_ptr<RemoteLink> ConnectRemoteManager(const std::string& host, DWORD& error);

// Remembers the reason of this thread's latest remote failure (with its host).
void SetRemoteDiagnostic(const std::string& host, const std::string& text);

}  // namespace kvwin32
