// A library that an attacker plants under the name of a library a program needs. Loaded
// into a process, it leaves a marker file where KVETTO_ATTACK_MARKER names one.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void LeaveMarker() {
    if (const char* path = std::getenv("KVETTO_ATTACK_MARKER"); path != nullptr) {
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

}  // namespace
