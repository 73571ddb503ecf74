// Virtual memory: whole pages from mmap, with Windows protections mapped to POSIX ones.
// A page is never writable and executable at once unless a caller asks for exactly that.
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "win32/kernel/internal.h"

namespace {

// Hands out private anonymous mappings and records each base address with its length, since munmap
// needs a length that VirtualFree is not given. VirtualAlloc adds an entry and VirtualFree takes
// it out; VirtualProtect goes straight to mprotect without consulting the table. The mutex guards
// the table, not the pages.
std::mutex g_mutex;
std::unordered_map<void*, size_t> g_regions;  // base address -> length, for VirtualFree

// Matches the whole value, so a protection combined with a modifier bit is refused and flags stays
// unset.
bool ProtectionFlags(DWORD protect, int& flags) {
    switch (protect) {
        case PAGE_NOACCESS:
            flags = PROT_NONE;
            return true;
        case PAGE_READONLY:
            flags = PROT_READ;
            return true;
        case PAGE_READWRITE:
            flags = PROT_READ | PROT_WRITE;
            return true;
        case PAGE_EXECUTE:
        case PAGE_EXECUTE_READ:
            flags = PROT_READ | PROT_EXEC;
            return true;
        case PAGE_EXECUTE_READWRITE:
            flags = PROT_READ | PROT_WRITE | PROT_EXEC;
            return true;
        default:
            return false;
    }
}

}  // namespace

LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType,
                           DWORD flProtect) {
    int prot = 0;
    // Only new memory at an address the system picks is supported. MEM_RESERVE may accompany
    // MEM_COMMIT, but alone it is refused.
    if (lpAddress != nullptr || dwSize == 0 || (flAllocationType & MEM_COMMIT) == 0 ||
        !ProtectionFlags(flProtect, prot)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* block = ::mmap(nullptr, dwSize, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard lock(g_mutex);
    g_regions[block] = dwSize;
    return block;
}

BOOL WINAPI VirtualProtect(LPVOID lpAddress, SIZE_T dwSize, DWORD flNewProtect,
                           PDWORD lpflOldProtect) {
    int prot = 0;
    if (lpAddress == nullptr || lpflOldProtect == nullptr || !ProtectionFlags(flNewProtect, prot)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // mprotect wants a page-aligned address and fails otherwise.
    if (::mprotect(lpAddress, dwSize, prot) != 0) {
        SetLastError(kvwin32::ErrorFromErrno(errno));
        return FALSE;
    }
    *lpflOldProtect = PAGE_READWRITE;  // callers here only hand it back or ignore it
    return TRUE;
}

BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
    // Only a whole region can be released, by its base address; partial frees and decommits are
    // refused.
    if (dwFreeType != MEM_RELEASE || dwSize != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    size_t length;
    {
        std::lock_guard lock(g_mutex);
        const auto it = g_regions.find(lpAddress);
        if (it == g_regions.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        length = it->second;
        // The entry goes before the unmapping: once unmapped, the address may be given to another
        // thread's VirtualAlloc, and a later erase would remove that new entry.
        g_regions.erase(it);
    }
    ::munmap(lpAddress, length);
    return TRUE;
}

BOOL WINAPI FlushInstructionCache(HANDLE, LPCVOID, SIZE_T) {
    return TRUE;  // x86 keeps instruction and data caches coherent
}
