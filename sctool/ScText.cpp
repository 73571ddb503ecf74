/*
 * Turns the service manager's numbers and stored text into words to print or show. The state and
 * start-type functions look a number up in constant tables, where a row's position is its number,
 * and give "?" past the end; the pointers they return are to string literals, so a caller may keep
 * them. Event text passes through Printable on its way out, whether it comes from a formatted
 * message, the record's strings or its source.
 */
#include "sctool/ScText.h"

#include <optional>
#include <utility>

#include "sctool/EventMessages.h"

namespace kvsc {

namespace {

// One row holds both wordings, so a new state or start type gets its two words together.
struct StateText {
    const char* name;
    const char* title;
};

// Indexed by the state number; 0 is no state.
constexpr StateText kStates[] = {
    {"?", "?"},
    {"STOPPED", "Stopped"},
    {"START_PENDING", "Starting"},
    {"STOP_PENDING", "Stopping"},
    {"RUNNING", "Running"},
    {"CONTINUE_PENDING", "Continuing"},
    {"PAUSE_PENDING", "Pausing"},
    {"PAUSED", "Paused"},
};
// Taken from the table, so a row added at its end widens the range the lookups accept; 8 rows mean
// numbers 0 to 7.
constexpr DWORD kStateCount = sizeof kStates / sizeof kStates[0];

// Indexed by the start type.
constexpr StateText kStartTypes[] = {
    {"BOOT_START", "Boot"},     {"SYSTEM_START", "System"}, {"AUTO_START", "Automatic"},
    {"DEMAND_START", "Manual"}, {"DISABLED", "Disabled"},
};
constexpr DWORD kStartTypeCount = sizeof kStartTypes / sizeof kStartTypes[0];

}  // namespace

std::string ErrorText(DWORD code) {
    char buffer[512] = {};
    // Inserts are ignored because no arguments are passed for a %1 in a system text.
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       buffer, sizeof buffer, nullptr) == 0) {
        return "Unknown error";
    }
    std::string text = buffer;
    // System texts end in a line break: "Access is denied.\r\n" becomes "Access is denied.".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

const char* StateName(DWORD state) {
    return state < kStateCount ? kStates[state].name : "?";
}

const char* StateTitle(DWORD state) {
    return state < kStateCount ? kStates[state].title : "?";
}

const char* StartTypeName(DWORD startType) {
    return startType < kStartTypeCount ? kStartTypes[startType].name : "?";
}

const char* StartTypeTitle(DWORD startType, bool delayed) {
    if (startType == SERVICE_AUTO_START && delayed) {
        return "Automatic (Delayed Start)";
    }
    return startType < kStartTypeCount ? kStartTypes[startType].title : "?";
}

const char* TypeName(DWORD serviceType) {
    // Only the share bit is tested, so other bits set beside it do not change the answer.
    return (serviceType & SERVICE_WIN32_SHARE_PROCESS) != 0 ? "WIN32_SHARE_PROCESS"
                                                            : "WIN32_OWN_PROCESS";
}

std::string ControlsText(DWORD accepted) {
    std::string text = "(";
    text += (accepted & SERVICE_ACCEPT_STOP) != 0 ? "STOPPABLE" : "NOT_STOPPABLE";
    text += (accepted & SERVICE_ACCEPT_PAUSE_CONTINUE) != 0 ? ", PAUSABLE" : ", NOT_PAUSABLE";
    text += (accepted & SERVICE_ACCEPT_SHUTDOWN) != 0 ? ", ACCEPTS_SHUTDOWN" : ", IGNORES_SHUTDOWN";
    constexpr std::pair<DWORD, const char*> kOthers[] = {
        {SERVICE_ACCEPT_PARAMCHANGE, ", ACCEPTS_PARAMCHANGE"},
        {SERVICE_ACCEPT_NETBINDCHANGE, ", ACCEPTS_NETBINDCHANGE"},
        {SERVICE_ACCEPT_PRESHUTDOWN, ", ACCEPTS_PRESHUTDOWN"},
    };
    // Each word brings its own comma; with nothing accepted the text is "(NOT_STOPPABLE,
    // NOT_PAUSABLE, IGNORES_SHUTDOWN)".
    for (const auto& [flag, word] : kOthers) {
        if ((accepted & flag) != 0) {
            text += word;
        }
    }
    return text + ")";
}

std::string Printable(std::string_view text) {
    return kvwin32::EscapeControlCharacters(text);
}

std::string EventMessage(const kvwin32::EventLogRecord& record, EventMessages* messages) {
    if (messages != nullptr) {
        if (const std::optional<std::string> message = messages->Format(record)) {
            return Printable(*message);
        }
    }
    std::string text;
    for (size_t i = 0; i < record.strings.size(); ++i) {
        // A record without strings gives an empty text.
        text += (i == 0 ? "" : " ") + Printable(record.strings[i]);
    }
    return text;
}

std::string EventSourceLabel(const kvwin32::EventLogRecord& record) {
    const std::string source = Printable(record.source);
    return record.userId != 0 ? "(uid " + std::to_string(record.userId) + ") " + source : source;
}

}  // namespace kvsc
