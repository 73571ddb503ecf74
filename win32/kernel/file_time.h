// FILETIME and Unix time, one pair of conversions: a FILETIME counts 100-nanosecond
// intervals since 1 January 1601, 11,644,473,600 seconds before the Unix epoch.
#pragma once

#include <cstdint>

#include "win32/win32.h"

namespace kvwin32 {

constexpr uint64_t kFileTimeTicksPerSecond = 10000000ull;
constexpr uint64_t kSecondsFrom1601To1970 = 11644473600ull;

constexpr FILETIME FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds = 0) {
    const uint64_t ticks =
        (static_cast<uint64_t>(seconds) + kSecondsFrom1601To1970) * kFileTimeTicksPerSecond +
        nanoseconds / 100;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

constexpr int64_t UnixSecondsFromFileTime(const FILETIME& time) {
    const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<int64_t>(ticks / kFileTimeTicksPerSecond) -
           static_cast<int64_t>(kSecondsFrom1601To1970);
}

static_assert(UnixSecondsFromFileTime(FileTimeFromUnix(1700000000, 999)) == 1700000000);

}  // namespace kvwin32
