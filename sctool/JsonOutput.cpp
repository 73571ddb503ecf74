/*
 * Turns service and event log data into JSON text. The exported functions build a tree of
 * nlohmann::json values, with the helpers above them supplying lists, names and times, and pass it
 * to Dump, which fixes the text form for them all. Event builds the object of one log entry for
 * both EventsJson and EventJson, so an entry has the same fields in an array and on a line of its
 * own. nlohmann::json keeps object keys sorted, so the order in which fields are set here does not
 * show in the output.
 */
#include "sctool/JsonOutput.h"

#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "sctool/EventMessages.h"
#include "sctool/ScText.h"

namespace kvsc {

namespace {

using nlohmann::json;

// Stored text may hold any bytes: what is not UTF-8 is written as U+FFFD rather than
// making the writer throw. Non-ASCII text stays as it is (UTF-8, not \u escapes).
std::string Dump(const json& value, int indent) {
    // An indent of -1 puts the whole value on one line, and line breaks inside strings are
    // escaped, so the newline added here is the sole one in that form. A reader can therefore
    // split a stream of entries at newlines.
    return value.dump(indent, ' ', false, json::error_handler_t::replace) + "\n";
}

// A double-NUL-ended list (dependencies, environment) as an array of its strings.
json StringList(const char* list) {
    json out = json::array();
    // Each step skips one string and its NUL, and an empty string ends the list: "A\0B\0\0" gives
    // ["A","B"]. A null list gives [], not null.
    for (const char* s = list; s != nullptr && *s != '\0'; s += std::strlen(s) + 1) {
        out.push_back(s);
    }
    return out;
}

// Lists the accepted controls by name, in the order of the table. STOP (1) and SHUTDOWN (4)
// together are 5 and give ["STOP","SHUTDOWN"]; a bit that the table lacks leaves no trace in the
// output.
json ControlWords(DWORD accepted) {
    constexpr std::pair<DWORD, const char*> kControls[] = {
        {SERVICE_ACCEPT_STOP, "STOP"},
        {SERVICE_ACCEPT_PAUSE_CONTINUE, "PAUSE_CONTINUE"},
        {SERVICE_ACCEPT_SHUTDOWN, "SHUTDOWN"},
        {SERVICE_ACCEPT_PARAMCHANGE, "PARAMCHANGE"},
        {SERVICE_ACCEPT_NETBINDCHANGE, "NETBINDCHANGE"},
        {SERVICE_ACCEPT_PRESHUTDOWN, "PRESHUTDOWN"},
    };
    json words = json::array();
    for (const auto& [flag, word] : kControls) {
        if ((accepted & flag) != 0) {
            words.push_back(word);
        }
    }
    return words;
}

const char* ActionName(SC_ACTION_TYPE type) {
    switch (type) {
        case SC_ACTION_NONE:
            return "NONE";
        case SC_ACTION_RESTART:
            return "RESTART";
        case SC_ACTION_REBOOT:
            return "REBOOT";
        case SC_ACTION_RUN_COMMAND:
            return "RUN_COMMAND";
    }
    // Reached for a stored number outside the four cases, so the field still holds a string.
    return "?";
}

// Formats seconds since 1970 as UTC, whatever the local time zone: 1700000000 gives
// "2023-11-14T22:13:20Z".
std::string Utc(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Builds one entry's object. The message field is present even when the entry has no strings;
// formatted_message and data are left out when there is nothing to put in them, so a script has to
// test for those two.
json Event(const kvwin32::EventLogRecord& r, EventMessages* messages) {
    json entry = {
        {"record_number", r.recordNumber},
        {"time", Utc(r.timeWritten)},
        {"type", kvwin32::EventTypeName(r.eventType)},
        {"source", r.source},
        {"uid", r.userId},
        {"event_id", r.eventId},
    };
    std::string message;
    for (size_t i = 0; i < r.strings.size(); ++i) {
        // Strings are joined with single spaces, and the first gets none before it.
        message += (i == 0 ? "" : " ") + r.strings[i];
    }
    entry["message"] = message;
    if (messages != nullptr) {
        if (const std::optional<std::string> formatted = messages->Format(r)) {
            entry["formatted_message"] = *formatted;
        }
    }
    if (!r.data.empty()) {
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        for (const char c : r.data) {
            // Plain char may be signed, and a byte such as 0xAF would then give a negative index.
            // As unsigned char it splits into 10 and 15, written "af".
            const auto byte = static_cast<unsigned char>(c);
            hex += kHex[byte >> 4];
            hex += kHex[byte & 15];
        }
        entry["data"] = hex;
    }
    return entry;
}

}  // namespace

std::string StatusesJson(const std::vector<StatusEntry>& entries, bool ex) {
    json out = json::array();
    for (const StatusEntry& e : entries) {
        const SERVICE_STATUS_PROCESS& s = e.status;
        json item = {{"name", e.name}};
        // Without a known display name the key is absent rather than an empty string.
        if (e.hasDisplayName) {
            item["display_name"] = e.displayName;
        }
        item["type"] = TypeName(s.dwServiceType);
        item["state"] = StateName(s.dwCurrentState);
        item["controls_accepted"] = ControlWords(s.dwControlsAccepted);
        item["win32_exit_code"] = s.dwWin32ExitCode;
        item["service_exit_code"] = s.dwServiceSpecificExitCode;
        item["checkpoint"] = s.dwCheckPoint;
        item["wait_hint"] = s.dwWaitHint;
        if (ex) {
            item["pid"] = s.dwProcessId;
            item["flags"] = s.dwServiceFlags;
        }
        out.push_back(std::move(item));
    }
    return Dump(out, 2);
}

std::string ConfigJson(const std::string& name, const QUERY_SERVICE_CONFIGA& c, bool delayed,
                       const char* environment) {
    // Indexed by the error control value itself, 0 to 3, so the order of the names matters. The
    // check below keeps a larger number from reading past the end and shows it as "?".
    static const char* errors[] = {"IGNORE", "NORMAL", "SEVERE", "CRITICAL"};
    // Constructing a std::string from a null pointer is undefined, so an unset field becomes "".
    const auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
    const json out = {
        {"name", name},
        {"type", TypeName(c.dwServiceType)},
        {"start_type", StartTypeName(c.dwStartType)},
        {"delayed", delayed},
        {"error_control", c.dwErrorControl <= 3 ? errors[c.dwErrorControl] : "?"},
        {"binary_path_name", text(c.lpBinaryPathName)},
        {"load_order_group", text(c.lpLoadOrderGroup)},
        {"tag", c.dwTagId},
        {"display_name", text(c.lpDisplayName)},
        {"dependencies", StringList(c.lpDependencies)},
        {"service_start_name", text(c.lpServiceStartName)},
        {"environment", StringList(environment)},
    };
    return Dump(out, 2);
}

std::string FailureActionsJson(const std::string& name, const SERVICE_FAILURE_ACTIONSA& info) {
    json actions = json::array();
    // The count bounds the loop, so with no actions the pointer is not touched and the array stays
    // empty.
    for (DWORD i = 0; i < info.cActions; ++i) {
        actions.push_back(
            {{"type", ActionName(info.lpsaActions[i].Type)}, {"delay", info.lpsaActions[i].Delay}});
    }
    const auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
    const json out = {
        {"name", name},
        // INFINITE as null: no reset.
        {"reset_period", info.dwResetPeriod == INFINITE ? json(nullptr) : json(info.dwResetPeriod)},
        {"reboot_message", text(info.lpRebootMsg)},
        {"command", text(info.lpCommand)},
        {"actions", std::move(actions)},
    };
    return Dump(out, 2);
}

std::string DescriptionJson(const std::string& name, const char* description) {
    return Dump({{"name", name}, {"description", description != nullptr ? description : ""}}, 2);
}

std::string EventsJson(const std::vector<kvwin32::EventLogRecord>& oldestFirst,
                       EventMessages* messages) {
    json out = json::array();
    for (const auto& r : oldestFirst) {
        // The order of the input is kept, and one EventMessages object serves the whole array.
        out.push_back(Event(r, messages));
    }
    return Dump(out, 2);
}

std::string EventJson(const kvwin32::EventLogRecord& record, EventMessages* messages) {
    return Dump(Event(record, messages), -1);
}

}  // namespace kvsc
