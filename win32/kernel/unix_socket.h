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

namespace unix_socket_detail {

// A socket of `type` (SOCK_CLOEXEC is added) and the address of `path`; -1 with errno
// (ENAMETOOLONG for a path that does not fit).
inline int SocketFor(std::string_view path, int type, sockaddr_un& address, socklen_t& length) {
    if (!UnixAddress(path, address, length)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
}

// Closes `fd` after a failure, keeping the failure's errno; gives -1.
inline int CloseAfterFailure(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

}  // namespace unix_socket_detail

// A socket of `type` (SOCK_CLOEXEC is added) connected to `path`; -1 with errno when it
// could not be (ENAMETOOLONG for a path that does not fit).
inline int ConnectUnix(std::string_view path, int type) {
    sockaddr_un address;
    socklen_t length;
    const int fd = unix_socket_detail::SocketFor(path, type, address, length);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        return unix_socket_detail::CloseAfterFailure(fd);
    }
    return fd;
}

// A socket of `type` (SOCK_CLOEXEC is added) bound to `path` and listening; -1 with errno.
// A name already there is left alone: removing a stale one is the caller's decision.
inline int ListenUnix(std::string_view path, int type, int backlog) {
    sockaddr_un address;
    socklen_t length;
    const int fd = unix_socket_detail::SocketFor(path, type, address, length);
    if (fd >= 0 && (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
                    ::listen(fd, backlog) != 0)) {
        return unix_socket_detail::CloseAfterFailure(fd);
    }
    return fd;
}

}  // namespace kvwin32
