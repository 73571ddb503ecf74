// The one selection of event log entries that `kvetto-sc log` and the services window's log
// pane share: which entries are about a service, and the newest of them read page by page
// from this machine's store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sctool/LogSelection.h"
#include "win32/eventlog.h"

namespace kvtest {
namespace {

kvwin32::EventLogRecord Entry(std::string source, std::string text, std::string data = {},
                              WORD type = EVENTLOG_INFORMATION_TYPE, int64_t time = 1000) {
    kvwin32::EventLogRecord record;
    record.source = std::move(source);
    record.strings = {std::move(text)};
    record.data = std::move(data);
    record.eventType = type;
    record.timeWritten = time;
    return record;
}

TEST(LogSelection, AnEntryIsAboutAServiceByItsSourceOrTheNameTheManagerStored) {
    const struct {
        const char* what;
        kvwin32::EventLogRecord record;
        bool about;
    } rows[] = {
        {"its own source, in other letter case", Entry("svca", "started"), true},
        {"the manager's state change", Entry("Service Control Manager", "...", "SvcA"), true},
        {"the manager's own entry",
         Entry("kvetto-scm", "Cannot run /x for the SvcA service", "svca"), true},
        {"the manager's own entry about no service (or older than the name)",
         Entry("kvetto-scm", "The SvcA service did not connect to the manager in time"), false},
        {"the manager's own entry about another service whose name starts alike",
         Entry("kvetto-scm", "The SvcAB service was restarted after its failure", "SvcAB"), false},
        {"the manager's own entry about another service that names this one",
         Entry("kvetto-scm", "SvcA and SvcB share a name", "SvcB"), false},
        {"any other source naming the service in its data", Entry("Intruder", "...", "SvcA"),
         false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(kvsc::EventIsAbout(row.record, "SvcA"), row.about) << row.what;
    }

    kvsc::EventSelection selection;
    selection.service = "SvcA";
    selection.type = EVENTLOG_ERROR_TYPE;
    selection.since = 1000;
    EXPECT_TRUE(selection.Matches(Entry("kvetto-scm", "...", "SvcA", EVENTLOG_ERROR_TYPE, 1000)));
    EXPECT_FALSE(selection.Matches(Entry("kvetto-scm", "...", "SvcA", EVENTLOG_WARNING_TYPE)));
    EXPECT_FALSE(selection.Matches(Entry("kvetto-scm", "...", "SvcA", EVENTLOG_ERROR_TYPE, 999)));
    EXPECT_TRUE(kvsc::EventSelection{}.Matches(Entry("Anything", "...")));
}

bool Write(const char* source, const char* text, const std::string& data = {}) {
    HANDLE handle = RegisterEventSourceA(nullptr, source);
    if (handle == nullptr) {
        return false;
    }
    const BOOL ok = ReportEventA(handle, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1,
                                 static_cast<DWORD>(data.size()), &text,
                                 data.empty() ? nullptr : const_cast<char*>(data.data()));
    DeregisterEventSource(handle);
    return ok == TRUE;
}

std::vector<std::string> Texts(const kvsc::SelectedEvents& selected) {
    std::vector<std::string> texts;
    for (const auto& r : selected.newestFirst) {
        texts.push_back(r.strings.empty() ? "" : r.strings[0]);
    }
    return texts;
}

// Entries about the service far apart: the read pages back past the first page, stops at the
// count, and stops at the scan limit.
TEST(LogSelection, TheNewestEntriesAboutAServiceAreReadPageByPage) {
    ASSERT_TRUE(Write("kvetto-scm", "oldest, about SvcA", "SvcA"));
    for (int i = 0; i < 600; ++i) {
        ASSERT_TRUE(Write("Other", "unrelated"));
    }
    ASSERT_TRUE(Write("Service Control Manager", "about SvcA", "SvcA"));
    ASSERT_TRUE(Write("kvetto-scm", "about SvcB", "SvcB"));
    ASSERT_TRUE(Write("SvcA", "SvcA's own"));

    kvsc::EventSelection selection;
    selection.service = "SvcA";
    kvsc::SelectedEvents selected;
    std::string error;
    ASSERT_EQ(kvsc::ReadSelectedEvents(selection, 10, 0, selected, error), ERROR_SUCCESS) << error;
    EXPECT_EQ(Texts(selected),
              (std::vector<std::string>{"SvcA's own", "about SvcA", "oldest, about SvcA"}));
    EXPECT_EQ(selected.newestRecord, 604);

    ASSERT_EQ(kvsc::ReadSelectedEvents(selection, 2, 0, selected, error), ERROR_SUCCESS);
    EXPECT_EQ(Texts(selected), (std::vector<std::string>{"SvcA's own", "about SvcA"}));

    // The first page (the newest 500) is as far as a read limited to 500 goes.
    ASSERT_EQ(kvsc::ReadSelectedEvents(selection, 10, 500, selected, error), ERROR_SUCCESS);
    EXPECT_EQ(Texts(selected), (std::vector<std::string>{"SvcA's own", "about SvcA"}));

    // No filter: the newest entries whatever they are, of the source asked for.
    selection = {};
    selection.source = "KVETTO-SCM";
    ASSERT_EQ(kvsc::ReadSelectedEvents(selection, 5, 0, selected, error), ERROR_SUCCESS);
    EXPECT_EQ(Texts(selected), (std::vector<std::string>{"about SvcB", "oldest, about SvcA"}));
}

}  // namespace
}  // namespace kvtest
