// Networking: Linux has no redirected drive letters, so no path has a universal name.
#include "win32/win32.h"

DWORD WINAPI WNetGetUniversalNameA(LPCSTR lpLocalPath, DWORD dwInfoLevel, LPVOID,
                                   LPDWORD lpBufferSize) {
    if (lpLocalPath == nullptr || lpBufferSize == nullptr ||
        dwInfoLevel != UNIVERSAL_NAME_INFO_LEVEL) {
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_NOT_CONNECTED;
}
