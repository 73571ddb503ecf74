// The store broker of the service manager: serves the store requests (operations 400 and
// up, store_broker_protocol.h) of processes that may not open the platform root's
// registry and event log themselves. Every caller may read HKEY_LOCAL_MACHINE and the
// event log and write entries of its own; nothing here changes the registry. An entry is
// stored under the uid and pid of the connection, never under what the caller claims,
// and entries of one uid beyond a steady rate are refused, so that nobody can bury root's
// log or keep its writer busy.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "win32/advapi/scm_protocol.h"

namespace kvscm {

// The reply to one store request from the peer `uid`/`pid`: ERROR_INVALID_PARAMETER for a
// request that does not decode.
Message ServeStoreRequest(std::string_view payload, uid_t uid, pid_t pid);

}  // namespace kvscm
