/* The kernel operations of the Windows API: last error and message texts, processes,
   threads and time, modules, virtual memory, console control, version, strings, profile
   files, files, the event log, and the synchronisation objects.
   Declared by Kvetto for its Linux layer (libkvwin32); see windows.h. */
#pragma once

#include <string.h>

#include "windef.h"
#include "winerror.h"

// ---- Memory blocks ---------------------------------------------------------------------

#define ZeroMemory(Destination, Length) memset((Destination), 0, (Length))
// Length comes before the fill value here but after it in memset, so the macro swaps them:
// FillMemory(p, 16, 0xFF) is memset(p, 0xFF, 16).
#define FillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
// The two blocks must not overlap, as with any memcpy; use MoveMemory when they may.
#define CopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define MoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
// Not removed by the optimiser as a memset before the end of a buffer's life may be.
static inline PVOID SecureZeroMemory(PVOID ptr, SIZE_T cnt) {
    // Writes through a volatile pointer count as observable behaviour, so the compiler has to keep
    // each one even if the buffer is not read again.
    volatile char* bytes = (volatile char*)ptr;
    // The test uses the count before it is lowered: 2 gives two writes and 0 gives none. The
    // unsigned count wraps after the last test, but it is not read again.
    while (cnt-- > 0) {
        *bytes++ = 0;
    }
    // The original pointer is returned, since bytes has moved past the end.
    return ptr;
}

// ---- System message texts ----------------------------------------------------------------

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
// The low byte of dwFlags is a line width rather than a set of flags, which is why the flags above
// start at 0x100.
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

// With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is really the address of an LPSTR, cast to LPSTR;
// the text stored there is released with LocalFree. A result of 0 means failure.
KVWIN32_API DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                                        DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize,
                                        void* Arguments);
// By the Windows contract the result is null on success and the handle itself on failure. HLOCAL
// is a pointer type of its own, so a text pointer needs a cast.
KVWIN32_API HLOCAL WINAPI LocalFree(HLOCAL hMem);

// ---- Processes, threads, time ------------------------------------------------------------

KVWIN32_API BOOL WINAPI CloseHandle(HANDLE hObject);
KVWIN32_API DWORD WINAPI GetCurrentThreadId();
KVWIN32_API DWORD WINAPI GetCurrentProcessId();
// Ends the process with `uExitCode` at once: the other threads never run again and the
// program's exit handlers and static destructors are not run; what stdio buffers is
// written out first.
KVWIN32_API __attribute__((noreturn)) void WINAPI ExitProcess(UINT uExitCode);
KVWIN32_API void WINAPI Sleep(DWORD dwMilliseconds);
// Milliseconds in 32 bits wrap after about 49.7 days. Subtract as DWORD to measure a span across
// the wrap: from 0xFFFFFFF0 to 0x00000010 gives 0x20, or 32 ms.
KVWIN32_API DWORD WINAPI GetTickCount();

// ---- Sound ----------------------------------------------------------------------------------

// A square wave of dwFreq hertz (37 to 32767) for dwDuration milliseconds on the output that
// the platform root's settings name ([Sound] in platform.ini); returns when it has played.
KVWIN32_API BOOL WINAPI Beep(DWORD dwFreq, DWORD dwDuration);

// ---- Modules and libraries ---------------------------------------------------------------

KVWIN32_API DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
// On Windows this takes no reference on the module, so its result is not paired with FreeLibrary;
// a LoadLibraryA result is.
KVWIN32_API HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
KVWIN32_API HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
// The result must be cast to the function's real signature before the call, and it is not to be
// used once the library has been unloaded.
KVWIN32_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
KVWIN32_API BOOL WINAPI FreeLibrary(HMODULE hLibModule);

// ---- Virtual memory --------------------------------------------------------------------------

#define MEM_COMMIT 0x00001000
// MEM_RESERVE and MEM_COMMIT may be joined in one VirtualAlloc call, as 0x3000.
#define MEM_RESERVE 0x00002000
// On Windows a release takes the base address that VirtualAlloc returned and a size of 0; the
// whole region goes at once.
#define MEM_RELEASE 0x00008000
// The protections are alternatives, not bits to combine: reading with writing has its own value,
// 0x04.
#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_EXECUTE 0x10
#define PAGE_EXECUTE_READ 0x20
#define PAGE_EXECUTE_READWRITE 0x40

// Failure is a null pointer here, whereas CreateFileA reports it as INVALID_HANDLE_VALUE.
KVWIN32_API LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType,
                                       DWORD flProtect);
// The earlier protection is stored through lpflOldProtect, so a caller can put it back with a
// second call.
KVWIN32_API BOOL WINAPI VirtualProtect(LPVOID lpAddress, SIZE_T dwSize, DWORD flNewProtect,
                                       PDWORD lpflOldProtect);
KVWIN32_API BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);
// Belongs after code has been written to memory and before it is run, so that stale instructions
// are not executed.
KVWIN32_API BOOL WINAPI FlushInstructionCache(HANDLE hProcess, LPCVOID lpBaseAddress,
                                              SIZE_T dwSize);

// ---- Thread handles, suspend and resume -----------------------------------------------------

#define DUPLICATE_CLOSE_SOURCE 0x00000001
// With this option dwDesiredAccess is ignored and the copy gets the source handle's access.
#define DUPLICATE_SAME_ACCESS 0x00000002
#define THREAD_SUSPEND_RESUME 0x0002
#define THREAD_ALL_ACCESS 0x001FFFFF

// On Windows this is a pseudo-handle that means whichever thread uses it. To let another thread
// refer to this one, turn it into a real handle with DuplicateHandle and close that afterwards.
KVWIN32_API HANDLE WINAPI GetCurrentThread();
KVWIN32_API HANDLE WINAPI GetCurrentProcess();
KVWIN32_API BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                                        HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle,
                                        DWORD dwDesiredAccess, BOOL bInheritHandle,
                                        DWORD dwOptions);
// Suspensions are counted: the result is the count before the call, or (DWORD)-1 on failure, and a
// thread suspended twice needs two ResumeThread calls to run again.
KVWIN32_API DWORD WINAPI SuspendThread(HANDLE hThread);
KVWIN32_API DWORD WINAPI ResumeThread(HANDLE hThread);

// ---- Console control ------------------------------------------------------------------------

#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
// The event numbers jump from 2 to 5, so a table indexed by them needs seven slots.
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6

// By the Windows contract, TRUE means the event was handled and FALSE passes it to the next
// handler.
typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD CtrlType);

KVWIN32_API BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

// ---- Version ------------------------------------------------------------------------------

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

typedef struct _OSVERSIONINFOA {
    // The caller sets this to sizeof(OSVERSIONINFOA) before calling GetVersionExA: five DWORDs and
    // 128 characters make 148.
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFOA, *POSVERSIONINFOA, *LPOSVERSIONINFOA;

KVWIN32_API BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);

// ---- Strings --------------------------------------------------------------------------------

#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_USER_DEFAULT 0x0400
#define NORM_IGNORECASE 0x00000001
// Zero is left free to mean failure, so subtract 2 from a valid result to get the sign that strcmp
// would give: 1 becomes -1, 2 becomes 0, 3 becomes 1.
#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3

// A negative count says that the string ends at its NUL; otherwise the count is its length in
// chars.
KVWIN32_API int WINAPI CompareStringA(LCID Locale, DWORD dwCmpFlags, LPCSTR lpString1,
                                      int cchCount1, LPCSTR lpString2, int cchCount2);

// ---- Profile files --------------------------------------------------------------------------

KVWIN32_API UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);

// The result counts the characters copied without the NUL. A value that does not fit is cut: with
// nSize 10, a result of 9 may mean truncation.
KVWIN32_API DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName,
                                                  LPCSTR lpDefault, LPSTR lpReturnedString,
                                                  DWORD nSize, LPCSTR lpFileName);
// The default is signed but the result is not, so a default of -1 comes back as 0xFFFFFFFF; cast
// to INT before testing the sign.
KVWIN32_API UINT WINAPI GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault,
                                              LPCSTR lpFileName);
// A null lpString removes the key, and a null lpKeyName removes the whole section.
KVWIN32_API BOOL WINAPI WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName,
                                                   LPCSTR lpString, LPCSTR lpFileName);

// ---- Files ----------------------------------------------------------------------------------

#define GENERIC_READ 0x80000000
#define GENERIC_WRITE 0x40000000
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
// The dispositions are plain numbers of which exactly one is passed; CREATE_NEW | CREATE_ALWAYS
// would be 3, which is OPEN_EXISTING.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
// All bits are set, so a test for FILE_ATTRIBUTE_DIRECTORY would also succeed on it; compare with
// this value before testing single bits.
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Together the halves are one 64-bit count of 100-nanosecond steps since 1601. The struct is
// aligned only for DWORD, so join the halves through a ULARGE_INTEGER instead of casting its
// address to a 64-bit pointer.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

// Offset and OffsetHigh both 0xFFFFFFFF ask WriteFile to write at the end of the file.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    // The upper half of the file position: 5 GiB is 0x140000000, so OffsetHigh is 1 and Offset is
    // 0x40000000.
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    // Widen this to 64 bits before shifting it left by 32 and adding nFileSizeLow; a shift by 32
    // on a DWORD is undefined.
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    // Holds the entry's name without its directory, so the caller joins it to the searched path
    // before opening it.
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *PWIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

// Failure is INVALID_HANDLE_VALUE, not null, so a plain null test would miss it.
KVWIN32_API HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                      LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                      DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                      HANDLE hTemplateFile);
KVWIN32_API BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                  LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
// For a file, TRUE with a count of 0 bytes means the end has been reached; FALSE means an error.
KVWIN32_API BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                 LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
KVWIN32_API BOOL WINAPI FlushFileBuffers(HANDLE hFile);
KVWIN32_API BOOL WINAPI DeleteFileA(LPCSTR lpFileName);
// The first match is already in lpFindFileData on return, so a loop handles it before calling
// FindNextFileA. The handle is closed with FindClose, not CloseHandle.
KVWIN32_API HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);
// FALSE also marks the normal end of the search; the last error, ERROR_NO_MORE_FILES, tells it
// from a failure.
KVWIN32_API BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);
KVWIN32_API BOOL WINAPI FindClose(HANDLE hFindFile);

// ---- Event log ------------------------------------------------------------------------------

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

KVWIN32_API HANDLE WINAPI RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
KVWIN32_API BOOL WINAPI DeregisterEventSource(HANDLE hEventLog);
// wNumStrings counts the pointers in lpStrings, while dwDataSize is the number of bytes at
// lpRawData.
KVWIN32_API BOOL WINAPI ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID,
                                     PSID lpUserSid, WORD wNumStrings, DWORD dwDataSize,
                                     LPCSTR* lpStrings, LPVOID lpRawData);

// ---- Generic names: without UNICODE, each is its A form ----------------------------------

#ifndef KVWIN32_NO_GENERIC_NAMES
typedef OSVERSIONINFOA OSVERSIONINFO;
typedef POSVERSIONINFOA POSVERSIONINFO;
typedef LPOSVERSIONINFOA LPOSVERSIONINFO;
typedef WIN32_FIND_DATAA WIN32_FIND_DATA;
typedef PWIN32_FIND_DATAA PWIN32_FIND_DATA;
typedef LPWIN32_FIND_DATAA LPWIN32_FIND_DATA;
// Macros replace the bare word wherever it occurs, even as a member name in C++. A source that
// needs such a name itself defines KVWIN32_NO_GENERIC_NAMES before including this header.
#define FormatMessage FormatMessageA
#define GetModuleFileName GetModuleFileNameA
#define GetModuleHandle GetModuleHandleA
#define LoadLibrary LoadLibraryA
#define GetVersionEx GetVersionExA
#define CompareString CompareStringA
#define GetWindowsDirectory GetWindowsDirectoryA
#define GetPrivateProfileString GetPrivateProfileStringA
#define GetPrivateProfileInt GetPrivateProfileIntA
#define WritePrivateProfileString WritePrivateProfileStringA
#define CreateFile CreateFileA
#define DeleteFile DeleteFileA
#define FindFirstFile FindFirstFileA
#define FindNextFile FindNextFileA
#define RegisterEventSource RegisterEventSourceA
#define ReportEvent ReportEventA
#endif

#include "synchapi.h"
