// The manager's log: the event log (and so syslog) and, in the foreground, standard error.
// Writing never blocks the caller on the store: lines are handed to a thread of their own.
#pragma once

#include <string>

#include "win32/win32.h"

namespace kvscm {

void LogEvent(WORD type, const std::string& text);
void SetLogToStderr(bool enabled);
// Waits until every line handed over so far is written.
void FlushLog();

}  // namespace kvscm
