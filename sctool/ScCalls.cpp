#include "sctool/ScCalls.h"

#include <algorithm>

namespace kvsc {

bool QueryConfig(SC_HANDLE service, std::vector<BYTE>& buffer) {
    DWORD needed = 0;
    if (!QueryServiceConfigA(service, nullptr, 0, &needed) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return false;
    }
    buffer.assign(std::max<DWORD>(needed, sizeof(QUERY_SERVICE_CONFIGA)), 0);
    return QueryServiceConfigA(service, reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data()),
                               static_cast<DWORD>(buffer.size()), &needed) != FALSE;
}

bool QueryConfig2(SC_HANDLE service, DWORD level, std::vector<BYTE>& buffer) {
    DWORD needed = 0;
    if (QueryServiceConfig2A(service, level, nullptr, 0, &needed) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return false;
    }
    buffer.assign(needed, 0);
    return QueryServiceConfig2A(service, level, buffer.data(), needed, &needed) != FALSE;
}

}  // namespace kvsc
