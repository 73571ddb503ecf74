// The version record. The platform id comes from the platform root's settings, so that a
// test root can present a system outside the NT family.
#include <cstring>
#include <string>

#include "win32/kernel/internal.h"

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
    if (lpVersionInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    kvwin32::LastErrorGuard keep;
    const std::string ini = kvwin32::PlatformIniPath();
    OSVERSIONINFOA& v = *lpVersionInformation;
    v.dwMajorVersion = GetPrivateProfileIntA("Version", "Major", 6, ini.c_str());
    v.dwMinorVersion = GetPrivateProfileIntA("Version", "Minor", 2, ini.c_str());
    v.dwBuildNumber = GetPrivateProfileIntA("Version", "Build", 9200, ini.c_str());
    v.dwPlatformId =
        GetPrivateProfileIntA("Version", "PlatformId", VER_PLATFORM_WIN32_NT, ini.c_str());
    std::memset(v.szCSDVersion, 0, sizeof v.szCSDVersion);
    GetPrivateProfileStringA("Version", "CSDVersion", "", v.szCSDVersion, sizeof v.szCSDVersion,
                             ini.c_str());
    return TRUE;
}
