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

// One day log record as the event log writes it.
inline std::string DayLogRecord(const std::string& kind, int category, int id,
                                const std::string& message) {
    return "-------------------------\r\nType = " + kind +
           "\r\nCategory = " + std::to_string(category) + "\r\nID = " + std::to_string(id) +
           "\r\nMessage = " + message + "\r\n\r\n\r\n";
}

// The number of records in a day log text.
inline size_t RecordCount(const std::string& dayLog) {
    size_t count = 0;
    for (size_t at = dayLog.find("-------------------------\r\n"); at != std::string::npos;
         at = dayLog.find("-------------------------\r\n", at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace kvtest
