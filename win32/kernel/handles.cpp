#include "win32/kernel/handles.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace kvwin32 {

namespace {

std::mutex g_mutex;
std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> g_table;
// Handle values are multiples of four, as on Windows, and never reused, so a stale
// handle is always recognised as invalid.
uintptr_t g_next = 0x1000;

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<KernelObject> object) {
    std::lock_guard lock(g_mutex);
    const uintptr_t value = g_next;
    g_next += 4;
    g_table.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    std::lock_guard lock(g_mutex);
    const auto it = g_table.find(reinterpret_cast<uintptr_t>(handle));
    return it == g_table.end() ? nullptr : it->second;
}

bool ReleaseHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> released;  // destroyed outside the lock
    std::lock_guard lock(g_mutex);
    const auto it = g_table.find(reinterpret_cast<uintptr_t>(handle));
    if (it == g_table.end()) {
        return false;
    }
    released = std::move(it->second);
    g_table.erase(it);
    return true;
}

}  // namespace kvwin32

BOOL WINAPI CloseHandle(HANDLE hObject) {
    // GetCurrentProcess() and GetCurrentThread(): nothing to close, and no error.
    if (hObject == GetCurrentProcess() || hObject == GetCurrentThread()) {
        return TRUE;
    }
    if (!kvwin32::ReleaseHandle(hObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
