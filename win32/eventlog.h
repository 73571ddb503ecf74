// Reading the system event log of the Linux layer: what RegisterEventSourceA and
// ReportEventA wrote to the store in the platform root. The service manager's tool shows
// it; nothing on Windows corresponds to this header.
#pragma once

#if !defined(_WIN32)

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win32/win32.h"

namespace kvwin32 {

// The source of the entries the service manager writes about services.
inline constexpr char kServiceManagerSource[] = "Service Control Manager";
// The source of the manager's own entries (its start, its complaints, a host it cannot run).
inline constexpr char kManagerOwnSource[] = "kvetto-scm";

// The service an entry of the manager is about: the key name that the manager stores as the
// data of its entries about one service, under either of its two sources. Empty for any
// other entry, and for the manager's entries about no service in particular (or written
// before it named the service of its own entries).
inline std::string_view ManagerEntryService(std::string_view source, std::string_view data) {
    return source == kServiceManagerSource || source == kManagerOwnSource ? data
                                                                          : std::string_view();
}

struct EventLogRecord {
    int64_t recordNumber = 0;  // grows by one for every entry ever written
    int64_t timeWritten = 0;   // seconds since 1970-01-01 UTC
    std::string source;
    WORD eventType = 0;  // EVENTLOG_ERROR_TYPE, ...
    WORD category = 0;
    DWORD eventId = 0;
    DWORD processId = 0;
    DWORD userId = 0;  // the uid of the process that wrote the entry
    std::vector<std::string> strings;
    std::string data;  // the raw data, if any
};

struct EventLogQuery {
    int64_t afterRecord = 0;   // only entries with a higher record number
    std::string source;        // only this source (without regard to case); empty: all
    size_t last = 0;           // only the newest `last` entries; 0: all
    int64_t beforeRecord = 0;  // only entries with a lower record number; 0: no bound
    // The machine whose log is read, named as OpenSCManagerA takes it ("\\host" or "host");
    // empty or this machine's own name: this machine.
    std::string machine;
};

// The entries that match, oldest first. ERROR_SUCCESS, or a Windows error code with a
// message in `error` that names the store's file. A store that does not exist yet is an
// empty log. Another machine's log is read through the store broker of its manager over
// ssh, as the SSH login there: RPC_S_SERVER_UNAVAILABLE when it cannot be reached,
// ERROR_ACCESS_DENIED when the login is refused (ssh's reason is then in `error` and in
// LastRemoteManagerDiagnostic()), ERROR_INVALID_NAME for a name that is no host name. The
// connection is kept for the next read of the same machine by the same thread, so that
// following a log does not log in again for every look.
KVWIN32_CXX_API DWORD ReadEventLog(const EventLogQuery& query, std::vector<EventLogRecord>& records,
                                   std::string& error);

// The most an entry's strings and data may take. Each string at most 31,839 characters, as
// on Windows; and the whole entry (source, strings and raw data, which travels as twice its
// size) within one reply of a read, a little under 256 KiB, which keeps it inside the record
// that Windows allows (261,991 bytes of data at most). ReportEventA refuses a larger entry
// with ERROR_INVALID_PARAMETER.
constexpr size_t kMaxEventStringLength = 31839;
KVWIN32_CXX_API bool EventEntryAllowed(const std::string& source,
                                       const std::vector<std::string>& strings, size_t dataBytes);

// What one page of a read may hold: the bytes and frame strings of its entries as a reply
// carries them. A page holds at least one entry whatever its size.
struct EventPageBudget {
    size_t bytes = 0;
    size_t strings = 0;
};

// One page of this machine's store, newest first, for a reader that answers others and
// must bound what a read costs it (the service manager's store broker): at most
// `query.last` entries (0: no count), within `budget`; `more` when entries that match
// remain below the page. `query.machine` is not looked at.
KVWIN32_CXX_API DWORD ReadEventLogPage(const EventLogQuery& query, const EventPageBudget& budget,
                                       std::vector<EventLogRecord>& newestFirst, bool& more,
                                       std::string& error);

// Text of an entry made fit to print: backslash, control characters (\n, \r, \t, \x1b,
// the C1 controls, DEL) escaped; everything else, UTF-8 and 8-bit text, as it is. Every place
// that shows stored text uses it, so an entry cannot forge lines or steer a terminal.
KVWIN32_CXX_API std::string EscapeControlCharacters(std::string_view text);

// A message definition (the text of a message table's entry) with an event log entry's
// strings as its inserts, formed as FormatMessageA forms a message with its inserts (one
// formatter for both): %1..%99, each optionally in a printf form (%1!s!, %2!-8s!, %3!d!,
// %4!*.*s! whose width and precision are the next inserts), %0 (the message ends there), %n
// (a line break, CR LF), %r, %t, %b and %% %. %! for the character itself. The strings are
// text: a numeric form formats a string that spells a number (decimal or 0x hex) and shows
// any other as it is. An insert the entry does not have stays as written ("%3"), as a
// reader of the log wants to see what is missing. False (and `out` empty) when the message
// would pass 64 KiB, the most FormatMessageA gives.
KVWIN32_CXX_API bool FormatMessageStrings(std::string_view definition,
                                          const std::vector<std::string>& strings,
                                          std::string& out);

// Ends the connection this thread keeps for reading another machine's log (and its ssh
// child), if there is one.
KVWIN32_CXX_API void CloseRemoteEventLog();

// Stores an entry for the service manager: one written by another process (its store
// broker; `uid` and `pid` are those of the writer's connection) or its own. `share` is the
// uid whose share holds the entry and pays for it: the writer's, or the user who caused an
// entry of the manager. A share other than root's (or the platform root's owner's) is
// bounded in bytes ([EventLog] MaxBytesPerUser) and may not use the file system's last
// [EventLog] ReserveBytes (ERROR_DISK_FULL); every share keeps at most MaxEntries; a full
// share loses its own oldest entries, never another's. ERROR_INVALID_PARAMETER for an
// empty source or an entry that is too large, else the code of the store. The entry goes
// to the journal (or syslog) from here, as every stored entry does from the process that
// stores it.
KVWIN32_CXX_API DWORD AppendEventAs(uid_t uid, pid_t pid, uid_t share, const std::string& source,
                                    WORD type, WORD category, DWORD eventId,
                                    const std::vector<std::string>& strings, std::string_view data);

// The file of the store: eventlog.db in the platform root.
KVWIN32_CXX_API std::string EventLogPath();

// The text of an event type ("Error", "Warning", "Information", "Audit Success",
// "Audit Failure", else "Success" for 0 and the number otherwise).
KVWIN32_CXX_API std::string EventTypeName(WORD eventType);

}  // namespace kvwin32

#endif
