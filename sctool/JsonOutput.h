// kvetto-sc's --json: what query, queryex, qc, qfailure, qdescription and log show, as JSON
// for scripts. Strings are the stored text as it is (the JSON writer escapes what JSON must;
// invalid UTF-8 comes out as U+FFFD), not the terminal-safe form the text output shows. The
// field names are listed in docs/sc-reference.md.
#pragma once

#include <string>
#include <vector>

#include "win32/eventlog.h"
#include "win32/win32.h"

namespace kvsc {

class EventMessages;

// A service's status as query (without pid and flags) and queryex show it.
struct StatusEntry {
    std::string name;
    std::string displayName;  // shown when `hasDisplayName`
    bool hasDisplayName = false;
    SERVICE_STATUS_PROCESS status{};
};

// An array of one object per service; `ex` adds pid and flags.
std::string StatusesJson(const std::vector<StatusEntry>& entries, bool ex);

// qc: one object of the registration; `environment` is the double-NUL-ended list or nullptr.
std::string ConfigJson(const std::string& name, const QUERY_SERVICE_CONFIGA& config, bool delayed,
                       const char* environment);

// qfailure: one object of the failure actions.
std::string FailureActionsJson(const std::string& name, const SERVICE_FAILURE_ACTIONSA& actions);

// qdescription: {name, description}.
std::string DescriptionJson(const std::string& name, const char* description);

// log: an array of entries, oldest first, indented; EventJson gives one entry on one line
// (what log -f prints as entries come). An entry whose source's message files give it a
// message (`messages`, when given) has it as formatted_message beside the joined strings.
std::string EventsJson(const std::vector<kvwin32::EventLogRecord>& oldestFirst,
                       EventMessages* messages = nullptr);
std::string EventJson(const kvwin32::EventLogRecord& record, EventMessages* messages = nullptr);

}  // namespace kvsc
