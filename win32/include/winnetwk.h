/* Network names.
   Declared by Kvetto for its Linux layer (libkvwin32); see windows.h. */
#pragma once

#include "windef.h"

// ---- Networking -----------------------------------------------------------------------------

#define UNIVERSAL_NAME_INFO_LEVEL 0x00000001

typedef struct _UNIVERSAL_NAME_INFOA {
    LPSTR lpUniversalName;
} UNIVERSAL_NAME_INFOA, *LPUNIVERSAL_NAME_INFOA;

KVWIN32_API DWORD WINAPI WNetGetUniversalNameA(LPCSTR lpLocalPath, DWORD dwInfoLevel,
                                               LPVOID lpBuffer, LPDWORD lpBufferSize);

// ---- Generic names: without UNICODE, each is its A form ----------------------------------

#ifndef KVWIN32_NO_GENERIC_NAMES
typedef UNIVERSAL_NAME_INFOA UNIVERSAL_NAME_INFO;
typedef LPUNIVERSAL_NAME_INFOA LPUNIVERSAL_NAME_INFO;
#define WNetGetUniversalName WNetGetUniversalNameA
#endif
