// Reading the system event log of the Linux layer: what RegisterEventSourceA and
// ReportEventA wrote to the store in the platform root. The service manager's tool shows
// it; nothing on Windows corresponds to this header.
#pragma once

#if !defined(_WIN32)

#include <cstdint>
#include <string>
#include <vector>

#include "win32/win32.h"

namespace kvwin32 {

struct EventLogRecord {
    int64_t recordNumber = 0;  // grows by one for every entry ever written
    int64_t timeWritten = 0;   // seconds since 1970-01-01 UTC
    std::string source;
    WORD eventType = 0;  // EVENTLOG_ERROR_TYPE, ...
    WORD category = 0;
    DWORD eventId = 0;
    DWORD processId = 0;
    std::vector<std::string> strings;
    std::string data;  // the raw data, if any
};

struct EventLogQuery {
    int64_t afterRecord = 0;  // only entries with a higher record number
    std::string source;       // only this source (without regard to case); empty: all
    size_t last = 0;          // only the newest `last` entries; 0: all
};

// The entries that match, oldest first. ERROR_SUCCESS, or a Windows error code with a
// message in `error` that names the store's file. A store that does not exist yet is an
// empty log.
KVWIN32_CXX_API DWORD ReadEventLog(const EventLogQuery& query, std::vector<EventLogRecord>& records,
                                   std::string& error);

// The file of the store: eventlog.db in the platform root.
KVWIN32_CXX_API std::string EventLogPath();

// The text of an event type ("Error", "Warning", "Information", "Audit Success",
// "Audit Failure", else "Success" for 0 and the number otherwise).
KVWIN32_CXX_API std::string EventTypeName(WORD eventType);

}  // namespace kvwin32

#endif
