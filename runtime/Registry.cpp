/*
 * Keeps at most one registry key open and resolves names against it, or against the root key while
 * none is open. Opening another key replaces the current one only after the new open succeeds, so
 * a failed attempt leaves the handle and path as they were. Key operations and existence tests
 * report failure as false, while value reads and writes throw ERegistryException. The object owns
 * the opened handle and closes it, but it does not close the root handle.
 */
#include "runtime/Registry.h"

#include <vector>

namespace kv {

namespace {

[[noreturn]] void RaiseGetDataFailed(const std::string& name, LONG error) {
    throw ERegistryException(Format("Failed to get data for '%s'", name.c_str()), error);
}

[[noreturn]] void RaiseInvalidType(const std::string& name) {
    throw ERegistryException(Format("Invalid data type for '%s'", name.c_str()), ERROR_SUCCESS);
}

}  // namespace

// The open key goes first because its handle and path belong to the old root.
void TRegistry::SetRootKey(HKEY rootKey) {
    CloseKey();
    rootKey_ = rootKey;
}

void TRegistry::CloseKey() {
    if (currentKey_ != nullptr) {
        RegCloseKey(currentKey_);
        currentKey_ = nullptr;
    }
    currentPath_.clear();
}

bool TRegistry::Open(const std::string& key, bool canCreate, REGSAM access) {
    const bool absolute = !key.empty() && key.front() == '\\';
    const std::string relative = absolute ? key.substr(1) : key;
    const HKEY base = absolute ? rootKey_ : BaseKey();
    HKEY opened = nullptr;
    LONG result;
    // An empty name means the base key itself, so it is opened rather than created even when
    // creation is allowed.
    if (canCreate && !relative.empty()) {
        result = RegCreateKeyExA(base, relative.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 access, nullptr, &opened, nullptr);
    } else {
        result = RegOpenKeyExA(base, relative.c_str(), 0, access, &opened);
    }
    if (result != ERROR_SUCCESS) {
        return false;
    }
    // Built before CloseKey, which clears currentPath_. With "Software" open, "App" gives
    // "Software\App", "\Other" gives "Other" and an empty key keeps "Software".
    const std::string path = absolute || currentPath_.empty() ? relative
                             : relative.empty()               ? currentPath_
                                                              : currentPath_ + "\\" + relative;
    // The old key had to stay open until now, since it may have been the base of the open above.
    CloseKey();
    currentKey_ = opened;
    currentPath_ = path;
    return true;
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
    return Open(key, canCreate, access_);
}

bool TRegistry::OpenKeyReadOnly(const std::string& key) {
    return Open(key, false, KEY_READ);
}

// Probes with its own short-lived handle, so the open key and its path stay unchanged.
bool TRegistry::KeyExists(const std::string& key) {
    const bool absolute = !key.empty() && key.front() == '\\';
    HKEY probe = nullptr;
    if (RegOpenKeyExA(absolute ? rootKey_ : BaseKey(), absolute ? key.c_str() + 1 : key.c_str(), 0,
                      KEY_QUERY_VALUE, &probe) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(probe);
    return true;
}

bool TRegistry::DeleteKey(const std::string& key) {
    const bool absolute = !key.empty() && key.front() == '\\';
    return RegDeleteKeyA(absolute ? rootKey_ : BaseKey(),
                         absolute ? key.c_str() + 1 : key.c_str()) == ERROR_SUCCESS;
}

bool TRegistry::ValueExists(const std::string& name) {
    return RegQueryValueExA(BaseKey(), name.c_str(), nullptr, nullptr, nullptr, nullptr) ==
           ERROR_SUCCESS;
}

bool TRegistry::DeleteValue(const std::string& name) {
    return RegDeleteValueA(BaseKey(), name.c_str()) == ERROR_SUCCESS;
}

std::string TRegistry::ReadString(const std::string& name) {
    DWORD type = 0;
    DWORD size = 0;
    LONG result = RegQueryValueExA(BaseKey(), name.c_str(), nullptr, &type, nullptr, &size);
    if (result == ERROR_FILE_NOT_FOUND) {
        return std::string();
    }
    if (result != ERROR_SUCCESS) {
        RaiseGetDataFailed(name, result);
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        RaiseInvalidType(name);
    }
    // The value may change between the two calls: read again while it grows.
    std::vector<BYTE> buffer;
    do {
        // One extra byte keeps the buffer non-empty for a zero-length value. On ERROR_MORE_DATA
        // the call has put the needed size into size, so the next pass allocates enough.
        buffer.resize(size + 1);
        size = static_cast<DWORD>(buffer.size());
        result = RegQueryValueExA(BaseKey(), name.c_str(), nullptr, &type, buffer.data(), &size);
    } while (result == ERROR_MORE_DATA);
    if (result != ERROR_SUCCESS) {
        RaiseGetDataFailed(name, result);
    }
    // The type is tested again because the value may have been replaced since the first call.
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        RaiseInvalidType(name);
    }
    // The stored size normally counts the terminator: "abc" arrives as 4 bytes and loses the last
    // one. Data stored without a terminator is kept whole.
    std::string value(reinterpret_cast<const char*>(buffer.data()), size);
    while (!value.empty() && value.back() == '\0') {
        value.pop_back();
    }
    return value;
}

// Unlike ReadString, this throws for a missing value.
int TRegistry::ReadInteger(const std::string& name) {
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof data;
    const LONG result = RegQueryValueExA(BaseKey(), name.c_str(), nullptr, &type,
                                         reinterpret_cast<BYTE*>(&data), &size);
    // A string short enough to fit in four bytes reads successfully, so the type decides here.
    if (result == ERROR_SUCCESS && type != REG_DWORD) {
        RaiseInvalidType(name);
    }
    if (result == ERROR_MORE_DATA) {
        RaiseInvalidType(name);  // larger than a DWORD, so not one
    }
    if (result != ERROR_SUCCESS) {
        RaiseGetDataFailed(name, result);
    }
    // Rejects data that is marked REG_DWORD but is shorter than four bytes.
    if (size != sizeof data) {
        RaiseInvalidType(name);
    }
    return static_cast<int>(data);
}

void TRegistry::Write(const std::string& name, DWORD type, const void* data, DWORD size) {
    const LONG result =
        RegSetValueExA(BaseKey(), name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
    if (result != ERROR_SUCCESS) {
        throw ERegistryException(Format("Failed to set data for '%s'", name.c_str()), result);
    }
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
    // The byte count includes the terminator, as REG_SZ data requires.
    Write(name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

void TRegistry::WriteInteger(const std::string& name, int value) {
    const auto data = static_cast<DWORD>(value);
    Write(name, REG_DWORD, &data, sizeof data);
}

}  // namespace kv
