#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "win32/eventlog.h"
#include "win32/win32.h"

namespace {

kvwin32::EventLogQuery Query(int64_t afterRecord, const char* source, size_t last) {
    kvwin32::EventLogQuery query;
    query.afterRecord = afterRecord;
    query.source = source;
    query.last = last;
    return query;
}

std::vector<kvwin32::EventLogRecord> Read(const kvwin32::EventLogQuery& query = {}) {
    std::vector<kvwin32::EventLogRecord> records;
    std::string error;
    EXPECT_EQ(kvwin32::ReadEventLog(query, records, error), ERROR_SUCCESS) << error;
    return records;
}

// Each test gets a platform root of its own, so that it sees only its own entries.
class EventLog : public testing::Test {
  protected:
    void SetUp() override { ::setenv("KVETTO_ROOT", root_.Str().c_str(), 1); }
    void TearDown() override { ::setenv("KVETTO_ROOT", saved_.c_str(), 1); }

    std::string saved_ = std::getenv("KVETTO_ROOT");
    kvtest::TempDir root_;
};

TEST_F(EventLog, EntriesAreStoredWithEveryField) {
    EXPECT_TRUE(Read().empty());  // no store yet: an empty log
    const HANDLE source = RegisterEventSourceA(nullptr, "ToneSvcA");
    ASSERT_NE(source, nullptr);
    LPCSTR strings[] = {"first line\r\nsecond line", "two"};
    const char raw[] = {1, 0, 2};
    const time_t before = ::time(nullptr);
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0xFFFF, 1, nullptr, 2, sizeof raw,
                             strings, const_cast<char*>(raw)));
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_WARNING_TYPE, 3, 0xFFFFFFFF, nullptr, 0, 0, nullptr,
                             nullptr));
    EXPECT_TRUE(DeregisterEventSource(source));

    const auto records = Read();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].source, "ToneSvcA");
    EXPECT_EQ(records[0].eventType, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(records[0].category, 0xFFFF);
    EXPECT_EQ(records[0].eventId, 1u);
    EXPECT_EQ(records[0].strings, (std::vector<std::string>{"first line\r\nsecond line", "two"}));
    EXPECT_EQ(records[0].data, std::string(raw, sizeof raw));
    EXPECT_EQ(records[0].processId, static_cast<DWORD>(::getpid()));
    EXPECT_GE(records[0].timeWritten, before);
    EXPECT_EQ(records[1].recordNumber, records[0].recordNumber + 1);
    EXPECT_EQ(records[1].eventId, 0xFFFFFFFFu);
    EXPECT_TRUE(records[1].strings.empty());
}

TEST_F(EventLog, TheOldestEntriesMakeRoomFirstAndTheReaderFilters) {
    kvtest::WritePlatformIni("[EventLog]\nMaxEntries=5\n");
    const HANDLE a = RegisterEventSourceA(nullptr, "A");
    const HANDLE b = RegisterEventSourceA("", "B");
    for (int i = 1; i <= 8; ++i) {
        const std::string text = std::to_string(i);
        LPCSTR strings[] = {text.c_str()};
        ASSERT_TRUE(ReportEventA(i % 2 == 0 ? a : b, EVENTLOG_INFORMATION_TYPE, 0, i, nullptr, 1, 0,
                                 strings, nullptr));
    }
    std::vector<DWORD> ids;
    for (const auto& record : Read()) {
        ids.push_back(record.eventId);
    }
    EXPECT_EQ(ids, (std::vector<DWORD>{4, 5, 6, 7, 8}));

    ids.clear();
    for (const auto& record : Read(Query(0, "a", 0))) {
        ids.push_back(record.eventId);
    }
    EXPECT_EQ(ids, (std::vector<DWORD>{4, 6, 8}));
    const auto last = Read(Query(0, "", 2));
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].eventId, 7u);
    EXPECT_TRUE(Read(Query(last[1].recordNumber, "", 0)).empty());
    DeregisterEventSource(a);
    DeregisterEventSource(b);
}

TEST_F(EventLog, BadCallsFailWithTheWindowsCodes) {
    LPCSTR strings[] = {"x"};
    EXPECT_FALSE(ReportEventA(nullptr, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(RegisterEventSourceA(nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    const HANDLE source = RegisterEventSourceA(nullptr, "S");
    EXPECT_FALSE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    const std::string tooLong(40000, 'x');
    LPCSTR longStrings[] = {tooLong.c_str()};
    EXPECT_FALSE(
        ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, longStrings, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(DeregisterEventSource(source));
    EXPECT_FALSE(DeregisterEventSource(source));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(Read().empty());
}

TEST_F(EventLog, ADamagedStoreFailsTheEntryAndStaysAsItWas) {
    const std::string garbage(4096, '\x42');
    kvtest::WriteFile(root_.Path() / "eventlog.db", garbage);
    const HANDLE source = RegisterEventSourceA(nullptr, "S");
    LPCSTR strings[] = {"x"};
    EXPECT_FALSE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BADDB));
    std::vector<kvwin32::EventLogRecord> records;
    std::string error;
    EXPECT_EQ(kvwin32::ReadEventLog({}, records, error), static_cast<DWORD>(ERROR_BADDB));
    EXPECT_NE(error.find(kvwin32::EventLogPath()), std::string::npos) << error;
    std::ifstream in(root_.Path() / "eventlog.db", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
    DeregisterEventSource(source);
}

// A store of the version before the uid of each writer was kept: its entries stay, taken
// as the owner's, and new entries go in beside them.
TEST_F(EventLog, AStoreOfTheFirstVersionIsUpgradedWithEveryEntry) {
    const std::string db = (root_.Path() / "eventlog.db").string();
    const std::string create =
        "CREATE TABLE events(record INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER NOT NULL, "
        "source TEXT NOT NULL, type INTEGER NOT NULL, category INTEGER NOT NULL, "
        "event_id INTEGER NOT NULL, pid INTEGER NOT NULL, strings BLOB NOT NULL, "
        "data BLOB NOT NULL); INSERT INTO events(time, source, type, category, event_id, pid, "
        "strings, data) VALUES(1, 'Old', 4, 0, 41, 7, 'kept' || char(0), ''); "
        "PRAGMA user_version=1;";
    ASSERT_EQ(std::system(("sqlite3 '" + db + "' \"" + create + "\"").c_str()), 0);
    const HANDLE source = RegisterEventSourceA(nullptr, "New");
    LPCSTR strings[] = {"added"};
    ASSERT_TRUE(
        ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 42, nullptr, 1, 0, strings, nullptr));
    DeregisterEventSource(source);
    const auto records = Read();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].source, "Old");
    EXPECT_EQ(records[0].strings, std::vector<std::string>{"kept"});
    EXPECT_EQ(records[0].userId, 0u);
    EXPECT_EQ(records[1].eventId, 42u);
    EXPECT_EQ(records[1].userId, static_cast<DWORD>(::geteuid()));
}

}  // namespace
