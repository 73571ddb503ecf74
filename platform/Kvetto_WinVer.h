// Kvetto_WinVer: is the operating system of the NT family? Answered once, at start-up.
#pragma once

#include "runtime/System.h"
#include "win32/win32.h"

namespace kv {

// The version record, filled by the unit's start-up; only the platform id is read later.
const OSVERSIONINFOA& WinVersionInfo();

// True when the platform id of the version record is VER_PLATFORM_WIN32_NT. Makes no
// system call.
bool IsWinNT();

// Start-up: fills the version record; raises the last OS error when the system refuses.
extern const UnitInfo Kvetto_WinVer_Unit;

}  // namespace kv
