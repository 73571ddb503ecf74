/* Waitable objects, threads, the thread pool, critical sections, interlocked operations,
 * the process heap, the lstr functions, wsprintfA and OutputDebugStringA, as the Linux
 * layer declares them; winbase.h includes it, as Windows' does. C11 and C++.
 *
 * What the layer does not do: asynchronous procedure calls come only from QueueUserAPC (no
 * I/O completes with one); object names are known within
 * the process only ("Local\" names the bare name's object, "Global\" a namespace of its own,
 * as in a user's session); access rights asked of Open* are not checked. */
#ifndef KVWIN32_INCLUDE_SYNCHAPI_H
#define KVWIN32_INCLUDE_SYNCHAPI_H

#include "winbase.h"

#include <stdarg.h>

/* ---- Results of the wait functions and the errors of this part --------------------------- */

#ifndef WAIT_OBJECT_0
#define WAIT_OBJECT_0 ((DWORD)0x00000000L)
#endif
#ifndef WAIT_ABANDONED
#define WAIT_ABANDONED ((DWORD)0x00000080L)
#endif
#ifndef WAIT_ABANDONED_0
#define WAIT_ABANDONED_0 ((DWORD)0x00000080L)
#endif
#ifndef WAIT_IO_COMPLETION
#define WAIT_IO_COMPLETION ((DWORD)0x000000C0L)
#endif
#ifndef WAIT_TIMEOUT
#define WAIT_TIMEOUT 258L
#endif
#ifndef WAIT_FAILED
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
#endif
#ifndef MAXIMUM_WAIT_OBJECTS
#define MAXIMUM_WAIT_OBJECTS 64
#endif
#ifndef STILL_ACTIVE
#define STILL_ACTIVE 259
#endif

#ifndef ERROR_GEN_FAILURE
#define ERROR_GEN_FAILURE 31L
#endif
#ifndef ERROR_SEM_TIMEOUT
#define ERROR_SEM_TIMEOUT 121L
#endif
#ifndef ERROR_FILENAME_EXCED_RANGE
#define ERROR_FILENAME_EXCED_RANGE 206L
#endif
#ifndef ERROR_NOT_OWNER
#define ERROR_NOT_OWNER 288L
#endif
#ifndef ERROR_TOO_MANY_POSTS
#define ERROR_TOO_MANY_POSTS 298L
#endif

/* ---- Access rights (accepted, not checked) ------------------------------------------------ */

#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000L
#endif
#ifndef EVENT_MODIFY_STATE
#define EVENT_MODIFY_STATE 0x0002
#endif
#ifndef EVENT_ALL_ACCESS
#define EVENT_ALL_ACCESS 0x001F0003
#endif
#ifndef MUTEX_MODIFY_STATE
#define MUTEX_MODIFY_STATE 0x0001
#endif
#ifndef MUTEX_ALL_ACCESS
#define MUTEX_ALL_ACCESS 0x001F0001
#endif
#ifndef SEMAPHORE_MODIFY_STATE
#define SEMAPHORE_MODIFY_STATE 0x0002
#endif
#ifndef SEMAPHORE_ALL_ACCESS
#define SEMAPHORE_ALL_ACCESS 0x001F0003
#endif
#ifndef THREAD_QUERY_INFORMATION
#define THREAD_QUERY_INFORMATION 0x0040
#endif

/* ---- Events, mutexes, semaphores ---------------------------------------------------------- */

/* A name given to a second Create of the same kind gives a handle to the existing object
 * and ERROR_ALREADY_EXISTS; a name held by an object of another kind gives NULL and
 * ERROR_INVALID_HANDLE; Open* of a name nobody holds gives ERROR_FILE_NOT_FOUND. */
KVWIN32_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                       BOOL bInitialState, LPCSTR lpName);
KVWIN32_API HANDLE WINAPI OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
KVWIN32_API BOOL WINAPI SetEvent(HANDLE hEvent);
KVWIN32_API BOOL WINAPI ResetEvent(HANDLE hEvent);
/* Releases the threads waiting at the moment (every one for a manual-reset event, one for an
 * auto-reset event) and leaves the event not signalled. */
KVWIN32_API BOOL WINAPI PulseEvent(HANDLE hEvent);

/* Owned by one thread at a time, recursively; a mutex whose owner ends is abandoned: the next
 * wait that takes it returns WAIT_ABANDONED (WAIT_ABANDONED_0 + index). */
KVWIN32_API HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                       LPCSTR lpName);
KVWIN32_API HANDLE WINAPI OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
KVWIN32_API BOOL WINAPI ReleaseMutex(HANDLE hMutex);

KVWIN32_API HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes,
                                           LONG lInitialCount, LONG lMaximumCount, LPCSTR lpName);
KVWIN32_API HANDLE WINAPI OpenSemaphoreA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
KVWIN32_API BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount,
                                         LONG* lpPreviousCount);

#ifndef KVWIN32_NO_GENERIC_NAMES
#define CreateEvent CreateEventA
#define OpenEvent OpenEventA
#define CreateMutex CreateMutexA
#define OpenMutex OpenMutexA
#define CreateSemaphore CreateSemaphoreA
#define OpenSemaphore OpenSemaphoreA
#endif

/* ---- Waits -------------------------------------------------------------------------------- */

/* Events, mutexes, semaphores and threads can be waited on; GetCurrentProcess() never is
 * signalled while the caller runs. Wait-all takes every object at once, never some of them
 * while it sleeps. An alertable wait (bAlertable) that its objects do not satisfy at once
 * runs the thread's queued APCs, queued before or during the wait, and returns
 * WAIT_IO_COMPLETION. */
KVWIN32_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
KVWIN32_API DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds,
                                               BOOL bAlertable);
KVWIN32_API DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles,
                                                BOOL bWaitAll, DWORD dwMilliseconds);
KVWIN32_API DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles,
                                                  BOOL bWaitAll, DWORD dwMilliseconds,
                                                  BOOL bAlertable);
/* Returns 0 when the time has passed, WAIT_IO_COMPLETION when an alertable sleep ran APCs. */
KVWIN32_API DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable);

/* ---- Threads ------------------------------------------------------------------------------ */

#ifndef CREATE_SUSPENDED
#define CREATE_SUSPENDED 0x00000004
#endif
#ifndef STACK_SIZE_PARAM_IS_A_RESERVATION
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000
#endif

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

/* The handle is signalled when the thread has ended; GetExitCodeThread gives STILL_ACTIVE
 * until then, the routine's result or ExitThread's code after. */
KVWIN32_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                       LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                       DWORD dwCreationFlags, LPDWORD lpThreadId);
/* Ends the calling thread: its stack is unwound (C++ destructors run) and its thread-local
 * objects are destroyed. */
KVWIN32_API __attribute__((noreturn)) void WINAPI ExitThread(DWORD dwExitCode);
KVWIN32_API BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
KVWIN32_API DWORD WINAPI GetThreadId(HANDLE Thread);

typedef void(WINAPI* PAPCFUNC)(ULONG_PTR Parameter);

/* Queues Function(Data) for the thread: it runs at the thread's next alertable wait that
 * blocks (or before its start routine, for a thread made suspended). 0 with
 * ERROR_GEN_FAILURE for a thread that has ended. */
KVWIN32_API DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData);

/* ---- The thread pool ---------------------------------------------------------------------- */

#ifndef WT_EXECUTEDEFAULT
#define WT_EXECUTEDEFAULT 0x00000000
#define WT_EXECUTEINIOTHREAD 0x00000001
#define WT_EXECUTELONGFUNCTION 0x00000010
#define WT_EXECUTEINPERSISTENTTHREAD 0x00000080
#define WT_TRANSFER_IMPERSONATION 0x00000100
#endif

/* Runs Function(Context) on a worker thread of the process's pool. The pool grows while
 * every worker is busy, so an item that runs long (WT_EXECUTELONGFUNCTION or not) never
 * holds up the items queued after it; the flags are accepted. */
KVWIN32_API BOOL WINAPI QueueUserWorkItem(LPTHREAD_START_ROUTINE Function, LPVOID Context,
                                          ULONG Flags);

/* ---- Critical sections -------------------------------------------------------------------- */

/* The layout is the layer's own (the size is Windows' x64 one); only the functions below
 * may touch it. OwningThread holds the owner's thread id while it is entered. */
typedef struct _RTL_CRITICAL_SECTION {
    void* DebugInfo;
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
} RTL_CRITICAL_SECTION, *PRTL_CRITICAL_SECTION;
typedef RTL_CRITICAL_SECTION CRITICAL_SECTION;
typedef PRTL_CRITICAL_SECTION PCRITICAL_SECTION;
typedef PRTL_CRITICAL_SECTION LPCRITICAL_SECTION;

KVWIN32_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
KVWIN32_API BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection,
                                                              DWORD dwSpinCount);
KVWIN32_API DWORD WINAPI SetCriticalSectionSpinCount(LPCRITICAL_SECTION lpCriticalSection,
                                                     DWORD dwSpinCount);
KVWIN32_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
KVWIN32_API BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
KVWIN32_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
KVWIN32_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

/* ---- Interlocked operations --------------------------------------------------------------- */

/* Full barriers, as on Windows. Each returns what Windows documents: the new value for
 * Increment and Decrement, the previous value for the others. */
static inline LONG InterlockedIncrement(LONG volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedDecrement(LONG volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange,
                                              LONG Comperand) {
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, 0, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comperand; /* the value found, whether or not it was replaced */
}
static inline void* InterlockedExchangePointer(void* volatile* Target, void* Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
static inline void* InterlockedCompareExchangePointer(void* volatile* Destination, void* Exchange,
                                                      void* Comperand) {
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, 0, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comperand;
}
static inline long long InterlockedIncrement64(long long volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
static inline long long InterlockedDecrement64(long long volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
static inline long long InterlockedExchange64(long long volatile* Target, long long Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
static inline long long InterlockedExchangeAdd64(long long volatile* Addend, long long Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
static inline long long InterlockedCompareExchange64(long long volatile* Destination,
                                                     long long Exchange, long long Comperand) {
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, 0, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comperand;
}

/* ---- The process heap --------------------------------------------------------------------- */

#ifndef HEAP_NO_SERIALIZE
#define HEAP_NO_SERIALIZE 0x00000001
#define HEAP_GENERATE_EXCEPTIONS 0x00000004
#define HEAP_ZERO_MEMORY 0x00000008
#define HEAP_REALLOC_IN_PLACE_ONLY 0x00000010
#endif

/* Blocks are aligned to 16 bytes; HeapSize gives the size asked for. HEAP_NO_SERIALIZE and
 * HEAP_GENERATE_EXCEPTIONS are accepted (a failure returns NULL, never raises). */
KVWIN32_API HANDLE WINAPI GetProcessHeap(void);
KVWIN32_API LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
KVWIN32_API LPVOID WINAPI HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes);
KVWIN32_API BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
KVWIN32_API SIZE_T WINAPI HeapSize(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem);

/* ---- lstr functions, wsprintfA, OutputDebugStringA ---------------------------------------- */

#ifndef WINAPIV
#define WINAPIV
#endif

/* lstrcmpA and lstrcmpiA compare as CompareStringA does here: character by character in the
 * code page's order (case folded for lstrcmpiA), not by a language's sorting rules. */
KVWIN32_API int WINAPI lstrlenA(LPCSTR lpString);
KVWIN32_API LPSTR WINAPI lstrcpyA(LPSTR lpString1, LPCSTR lpString2);
KVWIN32_API LPSTR WINAPI lstrcpynA(LPSTR lpString1, LPCSTR lpString2, int iMaxLength);
KVWIN32_API LPSTR WINAPI lstrcatA(LPSTR lpString1, LPCSTR lpString2);
KVWIN32_API int WINAPI lstrcmpA(LPCSTR lpString1, LPCSTR lpString2);
KVWIN32_API int WINAPI lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2);

/* Windows' format subset: %[-][#][0][width][.precision][h|l|w|I|I32|I64]type with the types
 * c C d i u x X s S p and %%; no floating point. At most 1024 characters are written, the
 * terminating NUL included; a result cut short returns 1024. l means 32 bits, as Windows'
 * long; S, lc and ls take wchar_t text, written as '?' beyond Latin-1. */
KVWIN32_API int WINAPIV wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...);
KVWIN32_API int WINAPI wvsprintfA(LPSTR lpOut, LPCSTR lpFmt, va_list arglist);

/* Writes the text to standard error as one line: "OutputDebugString[<pid>]: <text>", with
 * its line ends dropped and its control characters escaped. */
KVWIN32_API void WINAPI OutputDebugStringA(LPCSTR lpOutputString);

#ifndef KVWIN32_NO_GENERIC_NAMES
#define lstrlen lstrlenA
#define lstrcpy lstrcpyA
#define lstrcpyn lstrcpynA
#define lstrcat lstrcatA
#define lstrcmp lstrcmpA
#define lstrcmpi lstrcmpiA
#define wsprintf wsprintfA
#define wvsprintf wvsprintfA
#define OutputDebugString OutputDebugStringA
#endif

#endif /* KVWIN32_INCLUDE_SYNCHAPI_H */
