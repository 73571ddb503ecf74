// Writing to the system event log from inside the layer (the registry reports a damaged
// database there). Internal to the layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win32/win32.h"

namespace kvwin32 {

// Stores one entry (through the manager when this process may not open the store); gives
// the Windows error code of the store.
DWORD WriteEvent(const std::string& source, WORD type, WORD category, DWORD eventId,
                 const std::vector<std::string>& strings, std::string_view data);

}  // namespace kvwin32
