// The client side of the store broker: a process that may not open the platform root's
// stores itself sends its HKEY_LOCAL_MACHINE reads and its event-log entries and reads to
// the root's system manager. Internal to the layer.
#pragma once

#include <optional>

#include "win32/advapi/store_broker_protocol.h"

namespace kvwin32 {

// Sends one request over the process's connection to the manager of the platform root
// (made on first use, made again after a fork, a change of the root or a lost manager) and
// gives the reply. Nullopt with `error` set when the manager cannot be reached
// (ERROR_DATABASE_DOES_NOT_EXIST: none runs) or answers with something that is not a reply.
std::optional<kvscm::Message> CallStoreBroker(const kvstore::StoreRequest& request, DWORD& error);

}  // namespace kvwin32
