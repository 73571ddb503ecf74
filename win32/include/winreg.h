/* The registry.
   Declared by Kvetto for its Linux layer (libkvwin32); see windows.h. */
#pragma once

#include "windef.h"
#include "winerror.h"
#include "winbase.h"

// ---- Registry -------------------------------------------------------------------------------

typedef DWORD REGSAM;

// The LONG cast makes the value negative, so widening to a 64-bit pointer extends the sign and
// gives 0xFFFFFFFF80000001. These are fixed values, not handles that a call has opened.
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
// The sum of 0x20000 (READ_CONTROL), query value 0x1, enumerate 0x8 and notify 0x10.
#define KEY_READ 0x20019
// The sum of 0x20000, set value 0x2 and create subkey 0x4; it does not include the right to query
// values.
#define KEY_WRITE 0x20006
#define KEY_EXECUTE KEY_READ
// 0xF0000 plus the six rights from 0x0001 to 0x0020; the two WOW64 view bits are not in it.
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_OPTION_VOLATILE 0x00000001
#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
// Strings each with their NUL, then a final NUL: "a" and "b" take 5 bytes.
#define REG_MULTI_SZ 7
#define REG_QWORD 11

// The registry calls return their error code directly, 0 for success, so test the result and not
// the last error.
KVWIN32_API LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved,
                                           LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                                           const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                           PHKEY phkResult, LPDWORD lpdwDisposition);
KVWIN32_API LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions,
                                         REGSAM samDesired, PHKEY phkResult);
KVWIN32_API LSTATUS WINAPI RegCloseKey(HKEY hKey);
// lpcbData goes in as the buffer size and comes out as the data size; with a null lpData the call
// only reports the size.
KVWIN32_API LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved,
                                            LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// For text, cbData includes the NUL: "abc" is 4.
KVWIN32_API LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved,
                                          DWORD dwType, const BYTE* lpData, DWORD cbData);
KVWIN32_API LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
KVWIN32_API LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
// Count dwIndex up from 0 until ERROR_NO_MORE_ITEMS. Set lpcchName again before each call: it goes
// in as the room including the NUL and comes back as the length without it.
KVWIN32_API LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName,
                                         LPDWORD lpReserved, LPSTR lpClass, LPDWORD lpcchClass,
                                         PFILETIME lpftLastWriteTime);
KVWIN32_API LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName,
                                         LPDWORD lpcchValueName, LPDWORD lpReserved, LPDWORD lpType,
                                         LPBYTE lpData, LPDWORD lpcbData);

// ---- Generic names: without UNICODE, each is its A form ----------------------------------

#ifndef KVWIN32_NO_GENERIC_NAMES
#define RegCreateKeyEx RegCreateKeyExA
#define RegOpenKeyEx RegOpenKeyExA
#define RegQueryValueEx RegQueryValueExA
#define RegSetValueEx RegSetValueExA
#define RegDeleteValue RegDeleteValueA
#define RegDeleteKey RegDeleteKeyA
#define RegEnumKeyEx RegEnumKeyExA
#define RegEnumValue RegEnumValueA
#endif
