// log: the newest entries of the event log that match, and with -f those written after
// them. The log is read directly or through the manager (kvwin32::ReadEventLog decides);
// nothing here opens the manager, so reading the log never starts one.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sctool/EventMessages.h"
#include "sctool/JsonOutput.h"
#include "sctool/LogSelection.h"
#include "sctool/Output.h"
#include "sctool/ScText.h"
#include "sctool/VerbHandlers.h"
#include "win32/eventlog.h"

namespace kvsc {

namespace {

// What `log` shows: its selection and how many entries.
struct LogFilter {
    EventSelection selection;
    size_t last = 20;
    bool follow = false;
    bool json = false;
    bool verbose = false;  // say why a source's message files are not used
};

// Accepts plain digits from 1 to 1000000 and leaves `out` untouched otherwise. strtoll alone would
// take " 5" or "+5", so the first character must itself be a digit. "5x" fails because `end` stops
// at the x, and a number too large for long long is clamped by strtoll and fails the range check.
bool ParseCount(const std::string& text, size_t& out) {
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || !std::isdigit(static_cast<unsigned char>(text[0])) ||
        n < 1 || n > 1000000) {
        return false;
    }
    out = static_cast<size_t>(n);
    return true;
}

// A time in local time: "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]", "HH:MM[:SS]" (today),
// "today", "yesterday", or a span back from now such as "-30s", "-10m", "-2h", "-1d".
bool ParseSince(const std::string& text, int64_t& out) {
    const std::time_t now = std::time(nullptr);
    // A leading dash marks a span back from now, so this is settled before the calendar forms are
    // tried. The shortest span has three characters, such as "-5m".
    if (text.size() >= 3 && text[0] == '-') {
        char* end = nullptr;
        const long long n = std::strtoll(text.c_str() + 1, &end, 10);
        static const std::map<std::string, long long> units = {
            {"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}};
        // What follows the digits must be exactly one of the units: "-2h" leaves "h" and gives now
        // - 7200, while "-20" leaves nothing and "-2hr" leaves "hr", and both are refused.
        const auto unit = units.find(end);
        if (end == text.c_str() + 1 || n < 0 || n > 100000 || unit == units.end()) {
            return false;
        }
        out = static_cast<int64_t>(now) - n * unit->second;
        return true;
    }
    // The current local date fills in what the text leaves out: "08:15" keeps today's year, month
    // and day.
    std::tm tm{};
    ::localtime_r(&now, &tm);
    tm.tm_sec = 0;
    // Has mktime work out whether daylight saving time holds at the resulting moment, which can
    // differ from whether it holds now.
    tm.tm_isdst = -1;
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // Catches trailing text. The patterns below end in %c, so a match of the whole text converts
    // one field fewer than the pattern has: "12:30" gives 2 for "%2d:%2d%c", but "12:30x" gives 3
    // and is refused. Fields that a shorter form omits are zeroed before it is tried.
    char extra = 0;
    if (text == "today" || text == "yesterday") {
        tm.tm_hour = tm.tm_min = 0;
        // On the first of a month this gives day 0, which mktime turns into the last day of the
        // month before.
        tm.tm_mday -= text == "yesterday" ? 1 : 0;
    } else if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &year, &month, &day, &hour,
                           &minute, &second, &extra) == 6 ||
               (second = 0, std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d%c", &year, &month, &day,
                                        &hour, &minute, &extra) == 5) ||
               (hour = minute = 0,
                std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &extra) == 3)) {
        if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
            second > 60 || hour < 0 || minute < 0 || second < 0 || year < 1970) {
            return false;
        }
        // struct tm counts years from 1900 and months from 0, so 2024-03-05 is stored as 124, 2
        // and 5.
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
    } else if (std::sscanf(text.c_str(), "%2d:%2d:%2d%c", &hour, &minute, &second, &extra) == 3 ||
               (second = 0, std::sscanf(text.c_str(), "%2d:%2d%c", &hour, &minute, &extra) == 2)) {
        // A second of 60 is let through, as in a leap second; mktime carries it into the next
        // minute.
        if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) {
            return false;
        }
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
    } else {
        return false;
    }
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) {
        return false;
    }
    out = static_cast<int64_t>(t);
    return true;
}

// log's options; false with `error` set for a bad one.
bool ParseLogOptions(const std::vector<std::string>& args, LogFilter& filter, std::string& error) {
    // Takes the next argument as the option's value and moves the caller's index past it. The
    // value's first character is not looked at, so "--since -2h" gets "-2h" as its value instead
    // of failing on an unknown option.
    auto value = [&](size_t& i, const std::string& option, std::string& out) {
        if (i + 1 >= args.size()) {
            error = option + " needs a value";
            return false;
        }
        out = args[++i];
        return true;
    };
    // Set once -n or a bare number has given the count. A further bare number is then an
    // unexpected argument, so "log 50 60" is refused, but a later -n still replaces the count:
    // "log 50 -n 5" shows 5.
    bool countGiven = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string v;
        if (arg == "-f" || arg == "--follow") {
            filter.follow = true;
        } else if (arg == "-v" || arg == "--verbose") {
            filter.verbose = true;
        } else if (arg == "-n" || arg == "--lines") {
            if (!value(i, arg, v)) {
                return false;
            }
            if (!ParseCount(v, filter.last)) {
                error = "bad value '" + v + "' for " + arg + " (a number from 1 to 1000000)";
                return false;
            }
            countGiven = true;
        } else if (arg == "--since") {
            if (!value(i, arg, v)) {
                return false;
            }
            if (!ParseSince(v, filter.selection.since)) {
                error = "bad value '" + v +
                        "' for --since (YYYY-MM-DD [HH:MM[:SS]], HH:MM[:SS], today, "
                        "yesterday, or -30s/-10m/-2h/-1d)";
                return false;
            }
        } else if (arg == "--service") {
            if (!value(i, arg, v)) {
                return false;
            }
            // An empty name would switch the service filter off in EventSelection and show the
            // whole log where one service was asked for.
            if (v.empty()) {
                error = "--service needs a service name";
                return false;
            }
            filter.selection.service = v;
        } else if (arg == "--source") {
            if (!value(i, arg, v)) {
                return false;
            }
            filter.selection.source = v;
        } else if (arg == "--type") {
            if (!value(i, arg, v)) {
                return false;
            }
            const std::string lower = Lower(v);
            static const std::map<std::string, WORD> types = {
                {"error", EVENTLOG_ERROR_TYPE},
                {"warning", EVENTLOG_WARNING_TYPE},
                {"info", EVENTLOG_INFORMATION_TYPE},
                {"information", EVENTLOG_INFORMATION_TYPE}};
            const auto found = types.find(lower);
            if (found == types.end()) {
                error = "bad value '" + v + "' for --type (error, warning or info)";
                return false;
            }
            // The selection holds a single type, so a repeated --type replaces the one before it.
            filter.selection.type = found->second;
        } else if (!countGiven && !arg.empty() &&
                   std::isdigit(static_cast<unsigned char>(arg[0]))) {
            // The count alone, as before: log 50.
            if (!ParseCount(arg, filter.last)) {
                error = "bad count '" + arg + "' (a number from 1 to 1000000)";
                return false;
            }
            countGiven = true;
        } else {
            error = "unexpected argument '" + arg +
                    "' for log (--source, --service, --type, "
                    "--since, -n, -f, --verbose)";
            return false;
        }
    }
    return true;
}

void PrintRecord(const kvwin32::EventLogRecord& r, bool json, EventMessages& messages) {
    if (json) {
        // EventJson already ends with a newline, and fputs, unlike puts, adds no second one.
        std::fputs(EventJson(r, &messages).c_str(), stdout);
        return;
    }
    char when[32];
    // The text form shows local time, the zone ParseSince reads, so a time copied from the output
    // can be given to --since. The JSON form has UTC instead.
    const std::time_t t = static_cast<std::time_t>(r.timeWritten);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    std::printf("%lld %s %-11s %s [%u] %s\n", static_cast<long long>(r.recordNumber), when,
                kvwin32::EventTypeName(r.eventType).c_str(), EventSourceLabel(r).c_str(), r.eventId,
                EventMessage(r, &messages).c_str());
}

// The messages of one read's entries: a source is looked up once a read, so that one
// registered while the log is followed is seen by the next read.
void StartMessages(std::unique_ptr<EventMessages>& messages, const LogFilter& filter) {
    // Replaces the object of the previous read along with what it had looked up, so the callback
    // for notes has to be set again on the new one.
    messages = std::make_unique<EventMessages>(filter.selection.machine);
    if (filter.verbose) {
        messages->SetNotes([](const std::string& note) {
            std::fprintf(stderr, "kvetto-sc: note: %s\n", note.c_str());
        });
    }
}

// The log of the filter's machine (empty: this machine's); another machine's is read over
// one ssh connection, kept while -f follows it.
int ShowLog(const LogFilter& filter) {
    std::string error;
    SelectedEvents selected;
    // A scan limit of 0 lets a rare match be searched for back to the start of the log.
    if (const DWORD code = ReadSelectedEvents(filter.selection, filter.last, 0, selected, error);
        code != ERROR_SUCCESS) {
        std::fprintf(stderr, "kvetto-sc: cannot read the event log: %s\n", error.c_str());
        return StatusOf(code);
    }
    std::unique_ptr<EventMessages> messages;
    StartMessages(messages, filter);
    // Without -f the result is complete, so it is written as one array, which is [] when nothing
    // matched. With -f there is no end at which an array could be closed, so entries go out one to
    // a line instead.
    if (filter.json && !filter.follow) {
        const std::vector<kvwin32::EventLogRecord> oldestFirst(selected.newestFirst.rbegin(),
                                                               selected.newestFirst.rend());
        std::fputs(EventsJson(oldestFirst, messages.get()).c_str(), stdout);
    }
    // The selection is newest first and is walked backwards, so the latest entry is printed last
    // and followed entries continue in order. The loop does nothing when the array above has been
    // written.
    for (auto r = selected.newestFirst.rbegin();
         (!filter.json || filter.follow) && r != selected.newestFirst.rend(); ++r) {
        PrintRecord(*r, filter.json, *messages);
    }
    if (!filter.follow) {
        return 0;
    }
    // New entries as they are written, until interrupted.
    int64_t seen = selected.newestRecord;
    std::vector<kvwin32::EventLogRecord> records;
    // Output to a pipe or file is buffered in full, and without this flush the first entries would
    // sit in the buffer while the loop below waits.
    std::fflush(stdout);
    for (;;) {
        // The log is polled, so a new entry shows up to about a quarter of a second late, plus the
        // time of the read.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        kvwin32::EventLogQuery next;
        next.machine = filter.selection.machine;
        next.source = filter.selection.source;
        // Starts from the newest record looked at, not the newest one shown. If the last match was
        // record 850 and the log had reached 900, reading goes on after 900, and 851 to 900 are
        // not tested again.
        next.afterRecord = seen;
        // A failed read ends the following with an error status instead of being tried again.
        if (const DWORD code = kvwin32::ReadEventLog(next, records, error); code != ERROR_SUCCESS) {
            std::fprintf(stderr, "kvetto-sc: cannot read the event log: %s\n", error.c_str());
            return StatusOf(code);
        }
        // Quiet polls keep the old object, so sources are looked up afresh just when there are
        // entries to print.
        if (!records.empty()) {
            StartMessages(messages, filter);
        }
        for (const auto& r : records) {
            // Advances for entries the filter rejects too; otherwise the next poll would fetch
            // them again.
            seen = std::max(seen, r.recordNumber);
            // The query carries the source alone, so type, time and service are tested here as
            // they were for the first entries.
            if (filter.selection.Matches(r)) {
                PrintRecord(r, filter.json, *messages);
            }
        }
        std::fflush(stdout);
    }
}

}  // namespace

// Checks the command line and leaves the reading to call.run. A bad option or combination is
// reported through Usage before the log is touched.
int HandleLog(const Invocation& invocation, Call& call) {
    LogFilter filter;
    if (std::string error; !ParseLogOptions(invocation.args, filter, error)) {
        return Usage(error);
    }
    // Following does not end by itself, so there would be no finished output to show machine by
    // machine.
    if (invocation.machines.size() > 1 && filter.follow) {
        return Usage("log -f follows the event log of one machine at a time");
    }
    filter.json = invocation.switches.json;
    filter.selection.machine = invocation.machines.empty() ? std::string() : invocation.machines[0];
    // The filter is captured by value because the local one is gone once this function returns.
    call.run = [filter](const Opened&) { return ShowLog(filter); };
    return 0;
}

}  // namespace kvsc
