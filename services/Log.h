// The manager's log: the event log (and so the journal) and, in the foreground, standard
// error. Writing never blocks the caller on the store: lines are handed to a thread of
// their own. Every entry is charged to a share of the event log (see AppendEventAs): the
// manager's own and those of operations a caller asked for to root's, the entries a user
// causes (a host's state changes, complaints about a peer) to that user's.
#pragma once

#include <sys/types.h>

#include <string>

#include "win32/eventlog.h"
#include "win32/win32.h"

namespace kvscm {

void LogEvent(WORD type, const std::string& text);
// One of the manager's own entries about a service (a host it cannot run, one that never
// connects, a restart after a failure): source kvetto-scm with the service's key name as the
// entry's data, so that readers select the entries about a service by name, not by text.
void LogEventAbout(WORD type, const std::string& service, const std::string& text);
// An entry about something user `charge` did, charged to that user's share.
void LogEventCharged(uid_t charge, WORD type, const std::string& text);

// What the manager logs about a service, as Windows does: source "Service Control
// Manager", the event id and the message, with the service's key name as the entry's
// data (which the journal gets as KVETTO_SERVICE).
constexpr const char* kServiceEventSource = kvwin32::kServiceManagerSource;
constexpr DWORD kEventStateChange = 7036;          // entered the ... state
constexpr DWORD kEventTerminatedWithError = 7023;  // stopped with an exit code
constexpr DWORD kEventCrashedWithAction = 7031;    // terminated unexpectedly; action follows
constexpr DWORD kEventCrashed = 7034;              // terminated unexpectedly; no action
void LogServiceEvent(WORD type, DWORD eventId, const std::string& service, const std::string& text);

// What a service's host caused without being asked (its own state changes), charged to
// `charge` (the host's account) and held per service to a burst of kHostBurst entries and
// then one per kHostEntryInterval; what goes beyond is counted and written as one entry
// "N further state changes of <service> were not logged" when the service's rate allows.
constexpr int kHostBurst = 10;
constexpr int kHostEntryIntervalSeconds = 6;
void LogHostEvent(uid_t charge, WORD type, DWORD eventId, const std::string& service,
                  const std::string& text);

// An entry under any source, charged to `charge`: for lines a host writes (its output),
// which carry the service's name as their source.
void LogEntryCharged(uid_t charge, const std::string& source, WORD type, DWORD eventId,
                     const std::string& text);

// A line that a service's host printed on its standard output or error: an entry of the
// service's own source (as a unit's output is under systemd), charged to `uid`, the host's
// account.
void LogHostOutput(const std::string& service, uid_t uid, const std::string& line);
void SetLogToStderr(bool enabled);
// Waits until every line handed over so far is written.
void FlushLog();

}  // namespace kvscm
