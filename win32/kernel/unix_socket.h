// Unix sockets named by a path: the address, and a socket connected to or listening on
// it. Header-only so that the manager, the layer and the tests build the address one way
// (the length counts the path and its NUL; a path that does not fit is refused, never cut).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace kvwin32 {

// False when `path` is empty or too long for an address.
inline bool UnixAddress(std::string_view path, sockaddr_un& address, socklen_t& length) {
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return false;
    }
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// A socket of `type` (SOCK_CLOEXEC is added) connected to `path`; -1 with errno when it
// could not be (ENAMETOOLONG for a path that does not fit).
inline int ConnectUnix(std::string_view path, int type) {
    sockaddr_un address;
    socklen_t length;
    if (!UnixAddress(path, address, length)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// A socket of `type` (SOCK_CLOEXEC is added) bound to `path` and listening; -1 with errno.
// A name already there is left alone: removing a stale one is the caller's decision.
inline int ListenUnix(std::string_view path, int type, int backlog) {
    sockaddr_un address;
    socklen_t length;
    if (!UnixAddress(path, address, length)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd, backlog) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace kvwin32
