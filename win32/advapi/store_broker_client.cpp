#include "win32/advapi/store_broker_client.h"

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "win32/advapi/manager_connection.h"
#include "win32/kernel/internal.h"

namespace kvwin32 {

namespace {

// The process's connections to the manager that no call is using. The lock guards the list
// only: connecting and every exchange happen outside it, on a connection that one call
// holds alone.
class BrokerConnections : public ConnectionSource {
  public:
    std::unique_ptr<ManagerConnection> Take(bool fresh, bool& kept, DWORD& error) override {
        const std::string path = kvscm::SocketPath(PlatformRoot());
        std::vector<std::unique_ptr<ManagerConnection>> stale;
        std::unique_ptr<ManagerConnection> taken;
        {
            std::lock_guard lock(mutex_);
            // Made before a fork, or for another root: of no use any more.
            std::erase_if(idle_, [&](auto& connection) {
                if (connection->Mine() && connection->Where() == path) {
                    return false;
                }
                stale.push_back(std::move(connection));
                return true;
            });
            if (!fresh && !idle_.empty()) {
                taken = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (taken) {
            kept = true;
            return taken;
        }
        kept = false;
        const int fd = ConnectLocalManager(error);
        return fd < 0 ? nullptr : std::make_unique<ManagerConnection>(fd, path);
    }

    void Give(std::unique_ptr<ManagerConnection> connection) override {
        std::lock_guard lock(mutex_);
        if (idle_.size() < kMaxIdle) {
            idle_.push_back(std::move(connection));
        }
    }  // one beyond the kept ones closes here, after the lock: closing never blocks

  private:
    // Enough for the threads of a program that log at the same moment; the manager caps one
    // user's connections at 32, so a program never keeps many.
    static constexpr size_t kMaxIdle = 4;
    std::mutex mutex_;
    std::vector<std::unique_ptr<ManagerConnection>> idle_;
};

}  // namespace

std::optional<kvscm::Message> CallStoreBroker(const kvstore::StoreRequest& request, DWORD& error) {
    static BrokerConnections* connections = new BrokerConnections;  // lives past static destructors
    kvscm::Message reply;
    error = CallManager(*connections, kvstore::EncodeRequest(request),
                        kvstore::IsRepeatable(request), reply);
    if (error == ERROR_INVALID_PARAMETER) {
        error = ERROR_NOT_ENOUGH_QUOTA;  // too large for one request
    }
    if (error != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return reply;
}

}  // namespace kvwin32
