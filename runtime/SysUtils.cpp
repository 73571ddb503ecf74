/*
 * Supplies the local date, text formatting and system error helpers. Date() asks a replaceable
 * clock, and the error functions combine Format and SysErrorMessage into an EOSError.
 */
#include "runtime/SysUtils.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

namespace kv {

namespace {

std::atomic<detail::DateProc> g_dateProc{nullptr};

TDate SystemDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    return TDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

}  // namespace

TDate Date() {
    // Loaded once, so the null test and the call see the same pointer even if another thread swaps
    // it.
    const detail::DateProc proc = g_dateProc.load();
    return proc != nullptr ? proc() : SystemDate();
}

TDate IncDay(const TDate& date, int days) {
    using namespace std::chrono;
    // Goes through a day count, so month ends and leap years come out right: 2024-02-28 plus 2
    // gives 2024-03-01.
    const sys_days day = year_month_day{year{date.Year}, month{static_cast<unsigned>(date.Month)},
                                        std::chrono::day{static_cast<unsigned>(date.Day)}};
    const year_month_day result{day + std::chrono::days{days}};
    return TDate{static_cast<int>(result.year()), static_cast<int>(unsigned(result.month())),
                 static_cast<int>(unsigned(result.day()))};
}

namespace detail {
void SetDateProc(DateProc proc) {
    g_dateProc.store(proc);
}
}  // namespace detail

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The first pass only measures, but it uses up its argument list, so it gets a copy and args
    // stays fresh for the second.
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string result;
    // Empty output or a formatting error leaves the result empty.
    if (needed > 0) {
        std::vector<char> buffer(static_cast<size_t>(needed) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        result.assign(buffer.data(), static_cast<size_t>(needed));
    }
    va_end(args);
    return result;
}

std::string SysErrorMessage(DWORD errorCode) {
    char buffer[256];
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY,
        nullptr, errorCode, 0, buffer, sizeof buffer, nullptr);
    // Trims from the end, so "Access is denied." with its line break becomes "Access is denied". A
    // failed lookup has length 0 and skips the loop.
    while (length > 0 &&
           (static_cast<unsigned char>(buffer[length - 1]) <= ' ' || buffer[length - 1] == '.')) {
        --length;
    }
    return std::string(buffer, length);
}

void RaiseLastOSError(DWORD errorCode) {
    if (errorCode == 0) {
        throw EOSError("A Win32 API function failed", 0);
    }
    throw EOSError(Format("Win32 Error.  Code: %d.\n%s", static_cast<int>(errorCode),
                          SysErrorMessage(errorCode).c_str()),
                   errorCode);
}

void RaiseLastOSError() {
    // The code is read before any text is built, as later system calls could overwrite it.
    RaiseLastOSError(GetLastError());
}

}  // namespace kv
