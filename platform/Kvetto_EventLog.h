// Kvetto_EventLog: the framework's diagnostic entries. On NT they go to the system event
// log under an event source name; elsewhere they are appended as text records to a day
// log file in the Windows directory, and the unit's start-up deletes day log files more
// than seven days old.
#pragma once

#include <mutex>
#include <string>

#include "runtime/SysUtils.h"
#include "runtime/System.h"
#include "win32/win32.h"

namespace kv {

enum TEventLogType { etError, etWarning, etInformation, etAuditSuccess, etAuditFailure };

// One log object per writer. The path (event log or day file) is chosen by IsWinNT when
// the object is created. Every object may be written from several threads: a lock keeps
// its opening on first use and each entry whole.
class TNTEventLog {
  public:
    explicit TNTEventLog(std::string name);
    ~TNTEventLog();
    TNTEventLog(const TNTEventLog&) = delete;
    TNTEventLog& operator=(const TNTEventLog&) = delete;

    const std::string& SourceName() const { return sourceName_; }
    // Opens on first use: the event source on NT, today's day log file elsewhere. Null
    // (NT) or INVALID_HANDLE_VALUE (day file) when that failed; the next entry tries again.
    HANDLE Handle();
    // Writes one entry. When the log cannot be opened or written, the entry and the reason
    // go to standard error instead, so that the failure is not silent.
    void LogMessage(const std::string& message, TEventLogType eventType = etError, int category = 0,
                    int id = 0);

  private:
    HANDLE OpenLocked();

    std::mutex mutex_;
    const std::string sourceName_;
    const bool nt_;
    HANDLE handle_;
};

// "Kvetto yyyy-mm-dd.log".
std::string LogFileName(const TDate& date);

// Deletes the day log files in the Windows directory whose date is more than seven days
// before today (Date()). Reads the Windows directory first.
void PurgeOldLogs();

// The Windows directory as the unit read it at start-up off NT; empty on NT.
const std::string& EventLogWindowsDir();

namespace detail {
using WindowsDirectoryProc = UINT(WINAPI*)(LPSTR buffer, UINT size);
// The Windows directory as `get` (GetWindowsDirectoryA's contract) gives it, however long:
// when the buffer is too small the answer is the size needed, and the read is tried again
// with that size. Empty when `get` fails.
std::string ReadWindowsDirectory(WindowsDirectoryProc get);
}  // namespace detail

// Start-up (off NT): reads the Windows directory and purges old day log files.
// Finalisation: forgets the Windows directory. Needs Kvetto_WinVer.
extern const UnitInfo Kvetto_EventLog_Unit;

}  // namespace kv
