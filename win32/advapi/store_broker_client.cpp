#include "win32/advapi/store_broker_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "win32/kernel/internal.h"

namespace kvwin32 {

namespace {

class BrokerConnection {
  public:
    std::optional<kvscm::Message> Call(const kvstore::StoreRequest& request, DWORD& error) {
        const kvscm::Message message = kvstore::EncodeRequest(request);
        if (kvscm::PayloadSize(message) > kvscm::kMaxPayload) {
            error = ERROR_NOT_ENOUGH_QUOTA;  // too large for one request
            return std::nullopt;
        }
        std::lock_guard lock(mutex_);
        // A manager that restarted since the last request closed the old connection: one
        // new attempt. Reads and entries are whole requests, so a retry repeats nothing
        // that was done.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!Connect(error)) {
                return std::nullopt;
            }
            if (kvscm::WriteFrame(fd_, message)) {
                if (const auto payload = kvscm::ReadFrame(fd_)) {
                    auto reply = kvscm::DecodePayload(*payload);
                    if (reply && kvscm::ReplyError(*reply)) {
                        return reply;
                    }
                    Close();
                    error = ERROR_INVALID_DATA;
                    return std::nullopt;
                }
            }
            Close();
        }
        error = ERROR_NOT_CONNECTED;
        return std::nullopt;
    }

  private:
    bool Connect(DWORD& error) {
        const std::string path = kvscm::SocketPath(PlatformRoot());
        if (fd_ >= 0 && pid_ == ::getpid() && path == path_) {
            return true;
        }
        Close();  // after a fork this closes only the child's copy of the parent's socket
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) {
            error = ERROR_BAD_PATHNAME;
            return false;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = ErrorFromErrno(errno);
            return false;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const int err = errno;
            ::close(fd);
            // No manager runs for the root: the machine's stores cannot be reached.
            error = err == EACCES ? ERROR_ACCESS_DENIED : ERROR_DATABASE_DOES_NOT_EXIST;
            return false;
        }
        fd_ = fd;
        pid_ = ::getpid();
        path_ = path;
        return true;
    }

    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    std::mutex mutex_;
    int fd_ = -1;
    pid_t pid_ = 0;
    std::string path_;
};

}  // namespace

std::optional<kvscm::Message> CallStoreBroker(const kvstore::StoreRequest& request, DWORD& error) {
    static BrokerConnection* connection = new BrokerConnection;  // lives past static destructors
    return connection->Call(request, error);
}

}  // namespace kvwin32
