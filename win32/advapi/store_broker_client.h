// The client side of the store broker: a process that may not open the platform root's
// stores itself sends its HKEY_LOCAL_MACHINE reads and its event-log entries and reads to
// the root's system manager. Internal to the layer.
#pragma once

#include <optional>

#include "win32/advapi/store_broker_protocol.h"

namespace kvwin32 {

// Sends one request to the manager of the platform root and gives the reply. Each call has
// a connection to itself for the time of its exchange (a kept one when one is free), so a
// manager slow to answer one thread holds up no other. Nullopt with `error` set when the
// manager cannot be reached (ERROR_DATABASE_DOES_NOT_EXIST: none runs), the connection was
// lost (ERROR_NOT_CONNECTED; see CallManager for when a request goes again), or the request
// is too large for a frame (ERROR_NOT_ENOUGH_QUOTA).
std::optional<kvscm::Message> CallStoreBroker(const kvstore::StoreRequest& request, DWORD& error);

}  // namespace kvwin32
