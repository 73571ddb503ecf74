// The process heap over the C library's allocator. Each block carries a 16-byte header with
// the size asked for (what HeapSize reports) and a mark that tells a block of this heap
// from any other pointer; blocks stay 16-byte aligned, as on 64-bit Windows.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "win32/kernel/internal.h"

namespace {

constexpr uint64_t kMark = 0x4B76486561704231ULL;  // live block
constexpr uint64_t kFreed = 0x4B76486561704230ULL;

struct alignas(16) BlockHeader {
    uint64_t size;
    uint64_t mark;
};
static_assert(sizeof(BlockHeader) == 16);

char g_processHeap;  // its address is the heap's handle

bool IsProcessHeap(HANDLE heap) {
    if (heap != static_cast<HANDLE>(&g_processHeap)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

BlockHeader* HeaderOf(LPCVOID memory) {
    auto* header = const_cast<BlockHeader*>(static_cast<const BlockHeader*>(memory) - 1);
    if (header->mark != kMark) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return header;
}

bool TooLarge(SIZE_T bytes) {
    return bytes > SIZE_MAX / 2 - sizeof(BlockHeader);
}

}  // namespace

HANDLE WINAPI GetProcessHeap() {
    return static_cast<HANDLE>(&g_processHeap);
}

LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    if (!IsProcessHeap(hHeap) || TooLarge(dwBytes)) {
        return nullptr;
    }
    const size_t total = sizeof(BlockHeader) + dwBytes;
    void* block = (dwFlags & HEAP_ZERO_MEMORY) != 0 ? std::calloc(1, total) : std::malloc(total);
    if (block == nullptr) {
        return nullptr;
    }
    auto* header = static_cast<BlockHeader*>(block);
    header->size = dwBytes;
    header->mark = kMark;
    return header + 1;
}

LPVOID WINAPI HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes) {
    if (!IsProcessHeap(hHeap)) {
        return nullptr;
    }
    if (lpMem == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    BlockHeader* header = HeaderOf(lpMem);
    if (header == nullptr || TooLarge(dwBytes)) {
        return nullptr;
    }
    const size_t old = header->size;
    if ((dwFlags & HEAP_REALLOC_IN_PLACE_ONLY) != 0) {
        // A block shrinks where it lies; it never grows where it lies.
        if (dwBytes > old) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        header->size = dwBytes;
        return lpMem;
    }
    auto* moved = static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + dwBytes));
    if (moved == nullptr) {
        return nullptr;  // the old block is left as it was
    }
    moved->size = dwBytes;
    if ((dwFlags & HEAP_ZERO_MEMORY) != 0 && dwBytes > old) {
        std::memset(reinterpret_cast<char*>(moved + 1) + old, 0, dwBytes - old);
    }
    return moved + 1;
}

BOOL WINAPI HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
    if (!IsProcessHeap(hHeap)) {
        return FALSE;
    }
    if (lpMem == nullptr) {
        return TRUE;
    }
    BlockHeader* header = HeaderOf(lpMem);
    if (header == nullptr) {
        return FALSE;
    }
    header->mark = kFreed;
    std::free(header);
    return TRUE;
}

SIZE_T WINAPI HeapSize(HANDLE hHeap, DWORD, LPCVOID lpMem) {
    if (!IsProcessHeap(hHeap) || lpMem == nullptr) {
        return static_cast<SIZE_T>(-1);
    }
    const BlockHeader* header = HeaderOf(lpMem);
    return header == nullptr ? static_cast<SIZE_T>(-1) : header->size;
}
