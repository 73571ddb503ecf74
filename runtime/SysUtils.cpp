#include "runtime/SysUtils.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace kv {

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string result;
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
    RaiseLastOSError(GetLastError());
}

}  // namespace kv
