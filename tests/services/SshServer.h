// A private sshd on 127.0.0.1 for the remote-manager tests and benchmark: generated host and
// client keys, a test user, and an ssh_config whose Host aliases make machine names look
// like real hosts. Every key runs one forced command (the relay of "the other machine"),
// but the shell login's when a test asks for it. Needs root and /usr/sbin/sshd.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvtest {

// Runs a program (looked up in PATH) to its end with its standard output and error
// appended to `log`; its exit status, -1 when it could not run or did not exit.
int RunProgram(const std::vector<std::string>& args, const std::string& log = "/dev/null");

// The aliases of the generated ssh_config.
//   alpha        root's key: the other machine, as root
//   alpha-user   the test user's key: the other machine, as an unprivileged login
//   alpha-chatty root again, with a line printed before the relay starts
//   stranger     a key that no authorized_keys lists
//   spoofed      the server under a name whose host key is not known
//   closed       a port where nothing listens
//   blackhole    a port that accepts connections and never answers
//   fan-1 ... fan-20  alpha-user under other names: so many machines to the client
//   alpha-shell  root with a key of its own and no forced command: a shell login as any
//                ssh client gets it (Ansible needs one); only after AllowShellLogin()
class SshServer {
  public:
    static constexpr int kFanMachines = 20;
    // Test users are named this prefix and the pid of the process that made them, so that
    // test runs side by side on one machine each have their own.
    static constexpr const char* kUserPrefix = "kvetto-ssh";

    SshServer() = default;
    ~SshServer() { Stop(); }
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    // Why this machine cannot run the server (not root, no sshd), or empty.
    static std::string Unavailable();

    // Adds the alpha-shell login to the next Start; the other keys stay as they are.
    void AllowShellLogin() { shellLogin_ = true; }
    // Sets everything up in `dir` (which must exist, traversable by the test user) and
    // starts sshd; false with `error` set when something failed.
    bool Start(const std::string& dir, const std::string& forcedCommand, std::string& error);
    // Stops sshd, closes the silent port and removes the test user if Start created it.
    void Stop();

    std::string ClientConfig() const { return dir_ + "/ssh_config"; }
    uid_t UserUid() const { return userUid_; }
    const std::string& User() const { return user_; }
    const std::string& Log() const { return log_; }

  private:
    std::string dir_;
    std::string log_;
    pid_t pid_ = -1;
    int silentFd_ = -1;
    std::string user_;
    bool createdUser_ = false;
    bool shellLogin_ = false;
    uid_t userUid_ = 0;
};

}  // namespace kvtest
