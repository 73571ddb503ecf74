#include "services/StdioRelay.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "win32/advapi/scm_protocol.h"
#include "win32/win32.h"

namespace kvscm {

namespace {

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Moves what `from` has to `to`; false once `from` has closed or `to` no longer takes it.
bool Pass(int from, int to) {
    char buffer[64 * 1024];
    ssize_t n = 0;
    do {
        n = ::read(from, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    return n > 0 && WriteAll(to, buffer, static_cast<size_t>(n));
}

}  // namespace

int RunStdioRelay() {
    // A closed ssh channel shows as a failed write, not as a signal.
    ::signal(SIGPIPE, SIG_IGN);
    DWORD error = ERROR_SUCCESS;
    const int manager = kvwin32::ConnectLocalManager(error);
    const std::string greeting =
        std::string(kRelayGreeting) + std::to_string(manager < 0 ? error : 0) + "\n";
    if (!WriteAll(STDOUT_FILENO, greeting.data(), greeting.size()) || manager < 0) {
        return 1;
    }
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {manager, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0 && !Pass(STDIN_FILENO, manager)) {
            break;
        }
        if (fds[1].revents != 0 && !Pass(manager, STDOUT_FILENO)) {
            break;
        }
    }
    ::close(manager);
    return 0;
}

}  // namespace kvscm
