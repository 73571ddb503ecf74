// Today's day log file of the framework's event log, as text (empty when there is none).
#pragma once

#include <string>

#include "platform/Kvetto_EventLog.h"

namespace kvtest {

inline std::string DayLog() {
    const std::string path = kv::EventLogWindowsDir() + "\\" + kv::LogFileName(kv::Date());
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    std::string text;
    if (file == INVALID_HANDLE_VALUE) {
        return text;
    }
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        text.append(buffer, n);
    }
    CloseHandle(file);
    return text;
}

}  // namespace kvtest
