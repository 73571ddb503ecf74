#include "platform/Kvetto_WinVer.h"

#include "runtime/SysUtils.h"

namespace kv {

namespace {

// Written once during start-up, before any other thread exists; only read afterwards.
OSVERSIONINFOA g_versionInfo{};

void Initialize() {
    g_versionInfo = OSVERSIONINFOA{};
    g_versionInfo.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    if (GetVersionExA(&g_versionInfo) == 0) {
        RaiseLastOSError();
    }
}

}  // namespace

static_assert(sizeof(OSVERSIONINFOA) == 148, "the version record is 148 bytes");

const OSVERSIONINFOA& WinVersionInfo() {
    return g_versionInfo;
}

bool IsWinNT() {
    return g_versionInfo.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

const UnitInfo Kvetto_WinVer_Unit{"Kvetto_WinVer", Initialize, nullptr};

}  // namespace kv
