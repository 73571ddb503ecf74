/*
 * Picks the newest log entries that pass a set of filters. ReadSelectedEvents walks the log
 * backwards in pages, tests entries with EventSelection::Matches, which calls EventIsAbout when a
 * service is named, and stops at the first limit it meets.
 */
#include "sctool/LogSelection.h"

#include <algorithm>

namespace kvsc {

namespace {

// How many entries a filtered read asks for at a time: the matching ones may be few.
constexpr size_t kFilteredPage = 500;

}  // namespace

bool EventIsAbout(const kvwin32::EventLogRecord& record, const std::string& service) {
    const std::string wanted = kvwin32::FoldName(service);
    if (kvwin32::FoldName(record.source) == wanted) {
        return true;
    }
    // The source did not match, so the entry can still be one of the manager's about this service.
    // An empty name means it is about none.
    const std::string_view about = kvwin32::ManagerEntryService(record.source, record.data);
    return !about.empty() && kvwin32::FoldName(about) == wanted;
}

bool EventSelection::Matches(const kvwin32::EventLogRecord& record) const {
    return (type == kAnyType || record.eventType == type) && record.timeWritten >= since &&
           (service.empty() || EventIsAbout(record, service));
}

DWORD ReadSelectedEvents(const EventSelection& selection, size_t count, size_t scanLimit,
                         SelectedEvents& selected, std::string& error) {
    selected = SelectedEvents{};
    // The source does not count as a filter here, because the read itself applies it.
    const bool filtered = selection.type != EventSelection::kAnyType || selection.since != 0 ||
                          !selection.service.empty();
    kvwin32::EventLogQuery page;
    page.machine = selection.machine;
    page.source = selection.source;
    // With filters, 20 wanted entries are still looked for 500 at a time; without them, one page
    // of exactly `count` is enough.
    page.last = filtered ? std::max(count, kFilteredPage) : count;
    size_t scanned = 0;
    while (selected.newestFirst.size() < count) {
        std::vector<kvwin32::EventLogRecord> records;  // oldest first
        if (const DWORD code = kvwin32::ReadEventLog(page, records, error); code != ERROR_SUCCESS) {
            // A later page can fail after earlier ones matched; clearing keeps a partial result
            // from passing for a full one.
            selected.newestFirst.clear();
            return code;
        }
        if (records.empty()) {
            break;
        }
        selected.newestRecord = std::max(selected.newestRecord, records.back().recordNumber);
        const int64_t oldestRecord = records.front().recordNumber;
        const int64_t oldestTime = records.front().timeWritten;
        for (auto r = records.rbegin(); r != records.rend() && selected.newestFirst.size() < count;
             ++r) {
            if (selection.Matches(*r)) {
                selected.newestFirst.push_back(std::move(*r));
            }
        }
        scanned += records.size();
        // A short page means the log has no older entries. The scan limit is tested after whole
        // pages: with a limit of 600 and pages of 500, up to 1000 entries are looked at.
        if (records.size() < page.last || oldestTime < selection.since ||
            (scanLimit != 0 && scanned >= scanLimit)) {
            break;
        }
        page.beforeRecord = oldestRecord;
    }
    return ERROR_SUCCESS;
}

}  // namespace kvsc
