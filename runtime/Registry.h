// TRegistry: one open key below a root key, with reads and writes of strings and
// integers, through the system's registry operations.
#pragma once

#include <string>

#include "runtime/SysUtils.h"

namespace kv {

// A failed read ("Failed to get data for '%s'"), a value of the wrong type ("Invalid data
// type for '%s'") or a failed write ("Failed to set data for '%s'"), naming the value.
class ERegistryException : public Exception {
  public:
    ERegistryException(std::string message, LONG errorCode)
        : Exception(std::move(message)), errorCode_(errorCode) {}
    // The registry's error code; ERROR_SUCCESS for a type error.
    LONG ErrorCode() const noexcept { return errorCode_; }

  private:
    LONG errorCode_;
};

class TRegistry {
  public:
    // Root key HKEY_CURRENT_USER; keys are opened with `access`.
    explicit TRegistry(REGSAM access = KEY_ALL_ACCESS) : access_(access) {}
    ~TRegistry() { CloseKey(); }
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    HKEY RootKey() const { return rootKey_; }
    // Closes the open key and changes the root.
    void SetRootKey(HKEY rootKey);
    // The open key; null when none is open (reads and writes then go to the root key).
    HKEY CurrentKey() const { return currentKey_; }
    const std::string& CurrentPath() const { return currentPath_; }
    REGSAM Access() const { return access_; }
    void SetAccess(REGSAM access) { access_ = access; }

    // Opens `key` below the open key, or below the root when it begins with a backslash
    // or no key is open; creates it when `canCreate` is set. False when it cannot.
    bool OpenKey(const std::string& key, bool canCreate);
    bool OpenKeyReadOnly(const std::string& key);
    void CloseKey();
    bool KeyExists(const std::string& key);
    bool DeleteKey(const std::string& key);

    bool ValueExists(const std::string& name);
    bool DeleteValue(const std::string& name);

    // A missing value reads as an empty string.
    std::string ReadString(const std::string& name);
    void WriteString(const std::string& name, const std::string& value);
    int ReadInteger(const std::string& name);
    void WriteInteger(const std::string& name, int value);

  private:
    HKEY BaseKey() const { return currentKey_ != nullptr ? currentKey_ : rootKey_; }
    bool Open(const std::string& key, bool canCreate, REGSAM access);
    void Write(const std::string& name, DWORD type, const void* data, DWORD size);

    HKEY rootKey_ = HKEY_CURRENT_USER;
    HKEY currentKey_ = nullptr;
    std::string currentPath_;
    REGSAM access_;
};

}  // namespace kv
