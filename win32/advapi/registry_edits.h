// Several changes of the registry in one transaction: all of them or none, and a read of
// a key's subkeys with their values at once. For the service manager, whose registrations
// must never be half saved; nothing on Windows corresponds to this header.
#pragma once

#if !defined(_WIN32)

#include <string>
#include <vector>

#include "win32/win32.h"
#include "win32/include/kvwin32_api.h"

namespace kvwin32 {

struct RegistryEdit {
    enum class Kind {
        kCreateKey,    // the key at `path`, with the keys above it
        kSetValue,     // `name` = (`type`, `data`) in the key at `path`, created if need be
        kDeleteValue,  // `name` in the key at `path`; nothing when either is missing
        kDeleteTree,   // the key at `path` with its subkeys and values; nothing when missing
    };
    Kind kind = Kind::kCreateKey;
    std::string path;  // below the base key, "a\b\c"
    std::string name;
    DWORD type = REG_NONE;
    std::string data;
};

// Applies the edits in order in one write transaction of the registry below `base`
// (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER or an open key with write access). ERROR_SUCCESS
// when all were made; otherwise the error of the first that failed (ERROR_DISK_FULL,
// ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER, ...) and none of them was made.
KVWIN32_CXX_API LSTATUS RegApplyEdits(HKEY base, const std::vector<RegistryEdit>& edits);

// A value as stored.
struct RegistryValue {
    std::string name;
    DWORD type = REG_NONE;
    std::string data;
};

// A key's values, in the order they were first set.
struct RegistrySubkey {
    std::string name;
    std::vector<RegistryValue> values;
};

// Every subkey of the key at `path` below `base` with its values, in one read (the
// service manager reads its registrations so at start-up). ERROR_SUCCESS (an empty list
// when the key does not exist), or the registry's error.
KVWIN32_CXX_API LSTATUS RegReadSubkeys(HKEY base, const std::string& path,
                                       std::vector<RegistrySubkey>& subkeys);

}  // namespace kvwin32

#endif
