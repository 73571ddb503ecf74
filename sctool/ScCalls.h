// The service-manager calls that kvetto-sc and the services window make the same way: a
// handle that closes itself, and the two-step reads of a service's configuration.
#pragma once

#include <vector>

#include "win32/win32.h"

namespace kvsc {

// A manager or service handle, closed when it goes.
class ScHandle {
  public:
    explicit ScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
    ~ScHandle() {
        if (handle_ != nullptr) {
            CloseServiceHandle(handle_);
        }
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE Get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    SC_HANDLE handle_;
};

// QueryServiceConfigA's reply (a QUERY_SERVICE_CONFIGA and its strings) in a buffer of the
// size it asks for; false with the last error set.
bool QueryConfig(SC_HANDLE service, std::vector<BYTE>& buffer);

// QueryServiceConfig2A's reply at one level, the same way.
bool QueryConfig2(SC_HANDLE service, DWORD level, std::vector<BYTE>& buffer);

}  // namespace kvsc
