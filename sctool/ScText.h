// The words of the service manager's tools: error texts, state and start-type names, and
// how event log entries are shown. kvetto-sc and the services window both show
// them, so that the two never disagree.
#pragma once

#include <string>
#include <string_view>

#include "win32/eventlog.h"
#include "win32/win32.h"

namespace kvsc {

class EventMessages;

// FormatMessageA's text for a Windows error code without its line end, "Unknown error"
// when the system has none.
std::string ErrorText(DWORD code);

// A service state as kvetto-sc prints it ("RUNNING", "STOP_PENDING") and as a window shows
// it ("Running", "Stopping"); "?" for a number that is no state.
const char* StateName(DWORD state);
const char* StateTitle(DWORD state);

// A start type as kvetto-sc prints it ("AUTO_START") and as a window shows it ("Automatic",
// "Automatic (Delayed Start)" with the delayed flag, which means nothing for other types).
const char* StartTypeName(DWORD startType);
const char* StartTypeTitle(DWORD startType, bool delayed);

// WIN32_SHARE_PROCESS or WIN32_OWN_PROCESS.
const char* TypeName(DWORD serviceType);

// The controls a status accepts in words, as the STATE line's second line shows them:
// "(STOPPABLE, PAUSABLE, ACCEPTS_SHUTDOWN)", the three always named, then any of
// ACCEPTS_PARAMCHANGE, ACCEPTS_NETBINDCHANGE and ACCEPTS_PRESHUTDOWN that it accepts.
std::string ControlsText(DWORD controlsAccepted);

// Stored text made fit to show: control characters escaped (\n, \x1b, ...), so that no
// entry or registration can forge lines or send sequences to a terminal. What is stored
// stays as it is; only what is shown changes.
std::string Printable(std::string_view text);

// An entry's text as shown, escaped: its message from its source's message files when
// `messages` has one (EventMessages::Format), else its strings joined by spaces.
std::string EventMessage(const kvwin32::EventLogRecord& record, EventMessages* messages = nullptr);
// An entry's source as shown, escaped, after the uid of its writer when that is not root:
// anyone may pick a source name, and the label comes first so that nothing in the entry
// can move or hide it ("(uid 65534) Intruder").
std::string EventSourceLabel(const kvwin32::EventLogRecord& record);

}  // namespace kvsc
