// Critical sections: a recursive lock that lives entirely in the caller's CRITICAL_SECTION,
// so one that is never deleted (as static ones seldom are) leaks nothing.
//
// LockCount is a futex word: 0 free, 1 taken, 2 taken with sleepers (the classic three-state
// lock: only a release that finds 2 issues a wake). OwningThread holds the owner's thread id,
// read by others only to learn that they are not the owner; RecursionCount belongs to the
// owner.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "win32/kernel/internal.h"
#include "win32/kernel/waitables.h"

namespace {

// Windows keeps a flag in the spin count's top bit (allocate the event at once); it means
// nothing here.
constexpr DWORD kSpinMask = 0x00FFFFFF;

HANDLE OwnerValue(DWORD id) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(id));
}

bool IsOwner(LPCRITICAL_SECTION cs, DWORD self) {
    return __atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED) == OwnerValue(self);
}

bool TryTake(LPCRITICAL_SECTION cs) {
    LONG expected = 0;
    return __atomic_compare_exchange_n(&cs->LockCount, &expected, 1, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

void Take(LPCRITICAL_SECTION cs) {
    if (TryTake(cs)) {
        return;
    }
    const ULONG_PTR spins = __atomic_load_n(&cs->SpinCount, __ATOMIC_RELAXED);
    for (ULONG_PTR i = 0; i < spins; ++i) {
        if (__atomic_load_n(&cs->LockCount, __ATOMIC_RELAXED) == 0 && TryTake(cs)) {
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    // Mark the lock as having sleepers and sleep until a release finds it free.
    while (__atomic_exchange_n(&cs->LockCount, 2, __ATOMIC_ACQUIRE) != 0) {
        ::syscall(SYS_futex, &cs->LockCount, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 2, nullptr, nullptr,
                  0);
    }
}

void Own(LPCRITICAL_SECTION cs, DWORD self) {
    __atomic_store_n(&cs->OwningThread, OwnerValue(self), __ATOMIC_RELAXED);
    cs->RecursionCount = 1;
}

}  // namespace

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    InitializeCriticalSectionAndSpinCount(lpCriticalSection, 0);
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection,
                                                  DWORD dwSpinCount) {
    *lpCriticalSection = RTL_CRITICAL_SECTION{};
    lpCriticalSection->SpinCount = dwSpinCount & kSpinMask;
    return TRUE;
}

DWORD WINAPI SetCriticalSectionSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
    return static_cast<DWORD>(__atomic_exchange_n(
        &lpCriticalSection->SpinCount, ULONG_PTR{dwSpinCount & kSpinMask}, __ATOMIC_RELAXED));
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    const DWORD self = kvwin32::CurrentThreadState().id;
    if (IsOwner(lpCriticalSection, self)) {
        ++lpCriticalSection->RecursionCount;
        return;
    }
    Take(lpCriticalSection);
    Own(lpCriticalSection, self);
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    const DWORD self = kvwin32::CurrentThreadState().id;
    if (IsOwner(lpCriticalSection, self)) {
        ++lpCriticalSection->RecursionCount;
        return TRUE;
    }
    if (!TryTake(lpCriticalSection)) {
        return FALSE;
    }
    Own(lpCriticalSection, self);
    return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    if (--lpCriticalSection->RecursionCount > 0) {
        return;
    }
    __atomic_store_n(&lpCriticalSection->OwningThread, nullptr, __ATOMIC_RELAXED);
    if (__atomic_exchange_n(&lpCriticalSection->LockCount, 0, __ATOMIC_RELEASE) == 2) {
        ::syscall(SYS_futex, &lpCriticalSection->LockCount, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1,
                  nullptr, nullptr, 0);
    }
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    *lpCriticalSection = RTL_CRITICAL_SECTION{};
}
