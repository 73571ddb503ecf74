// Which event log entries a reader shows: `kvetto-sc log` with its filters and the services
// window's log pane about one service make the same selection, read the same way, so that
// the two never show different entries about a service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "win32/eventlog.h"
#include "win32/win32.h"

namespace kvsc {

// True for the service's own entries (its source) and for the manager's entries about it,
// under either of the manager's sources: those carry the service's key name as their data.
// Names compare as the manager compares them. The manager's entries written before it named
// the service in its own entries name none, and so are about no service.
bool EventIsAbout(const kvwin32::EventLogRecord& record, const std::string& service);

struct EventSelection {
    static constexpr WORD kAnyType = 0xFFFF;

    std::string machine;  // whose log: as OpenSCManagerA takes it; empty: this machine's
    std::string source;   // only this source (without regard to case); empty: all
    std::string service;  // only the entries about this service (EventIsAbout); empty: all
    WORD type = kAnyType;
    int64_t since = 0;  // only entries written at or after this (seconds since 1970)

    // Whether an entry passes the filters (the source is left to the read).
    bool Matches(const kvwin32::EventLogRecord& record) const;
};

struct SelectedEvents {
    std::vector<kvwin32::EventLogRecord> newestFirst;
    int64_t newestRecord = 0;  // the newest record of the source read, selected or not: where
                               // following the log goes on from
};

// The newest `count` entries of the selection, newest first. The log is read from its newest
// entry back a page at a time until `count` entries match, the entries get older than
// `since`, or `scanLimit` entries (0: no limit) have been looked at. ERROR_SUCCESS, or the
// code and message of kvwin32::ReadEventLog.
DWORD ReadSelectedEvents(const EventSelection& selection, size_t count, size_t scanLimit,
                         SelectedEvents& selected, std::string& error);

}  // namespace kvsc
