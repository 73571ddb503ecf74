// The manager's log: the event log (and so syslog) and, in the foreground, standard error.
// Writing never blocks the caller on the store: lines are handed to a thread of their own.
#pragma once

#include <sys/types.h>

#include <string>

#include "win32/win32.h"

namespace kvscm {

void LogEvent(WORD type, const std::string& text);

// What the manager logs about a service, as Windows does: source "Service Control
// Manager", the event id and the message, with the service's key name as the entry's
// data (which the journal gets as KVETTO_SERVICE).
constexpr const char* kServiceEventSource = "Service Control Manager";
constexpr DWORD kEventStateChange = 7036;          // entered the ... state
constexpr DWORD kEventTerminatedWithError = 7023;  // stopped with an exit code
constexpr DWORD kEventCrashedWithAction = 7031;    // terminated unexpectedly; action follows
constexpr DWORD kEventCrashed = 7034;              // terminated unexpectedly; no action
void LogServiceEvent(WORD type, DWORD eventId, const std::string& service, const std::string& text);
// A line that a service's host printed on its standard output or error: an entry of the
// service's own source (as a unit's output is under systemd), with the service's name as
// its data. `uid` is the host's account, the one its entries are charged to.
void LogHostOutput(const std::string& service, uid_t uid, const std::string& line);
void SetLogToStderr(bool enabled);
// Waits until every line handed over so far is written.
void FlushLog();

}  // namespace kvscm
