// The process's kernel handle table. Every kind of kernel object (threads, files, event
// sources, ...) derives from KernelObject and is reached through an opaque HANDLE value;
// CloseHandle releases any of them.
#pragma once

#include <memory>

#include "win32/win32.h"

namespace kvwin32 {

class KernelObject {
  public:
    virtual ~KernelObject() = default;
};

// Gives a new handle for the object; the table keeps a reference until it is closed.
HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);

// The object behind a handle, or null for a handle that is not open.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

// The object behind a handle when it is of the given kind, else null.
template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// Removes a handle from the table; false when it was not open.
bool ReleaseHandle(HANDLE handle);

}  // namespace kvwin32
