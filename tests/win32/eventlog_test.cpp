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
    const std::string tooLong(31840, 'x');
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

// What ReportEventA takes: each string up to 31,839 characters, and the whole entry within
// one reply of a read; more is refused at the call.
TEST_F(EventLog, AnEntryLargerThanOneReplyIsRefusedAtTheCall) {
    struct Case {
        const char* what;
        size_t strings;
        size_t stringLength;
        size_t dataBytes;
        bool taken;
    };
    const Case cases[] = {
        {"one longest string", 1, 31839, 0, true},
        {"one string too long", 1, 31840, 0, false},
        {"8 longest strings (about 250 KiB)", 8, 31839, 0, true},
        {"9 longest strings", 9, 31839, 0, false},
        {"250 KiB of data", 0, 0, 250 * 1024, true},
        {"260 KiB of data", 0, 0, 260 * 1024, false},
        {"many empty strings", 20000, 0, 0, false},
    };
    const HANDLE source = RegisterEventSourceA(nullptr, "Big");
    for (const Case& c : cases) {
        const std::vector<std::string> texts(c.strings, std::string(c.stringLength, 's'));
        std::vector<LPCSTR> pointers;
        for (const std::string& t : texts) {
            pointers.push_back(t.c_str());
        }
        std::string data(c.dataBytes, '\x01');
        SetLastError(0);
        EXPECT_EQ(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr,
                               static_cast<WORD>(pointers.size()), static_cast<DWORD>(data.size()),
                               pointers.data(), data.empty() ? nullptr : data.data()) != FALSE,
                  c.taken)
            << c.what;
        if (!c.taken) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.what;
        }
    }
    DeregisterEventSource(source);
    EXPECT_EQ(Read().size(), 3u);
}

// A page holds what its budget allows and at least one entry, newest first, and says
// whether more remain; paging by record number walks the whole log once.
TEST_F(EventLog, PagesAreBoundedInBytesAndWalkTheLogOnce) {
    const HANDLE source = RegisterEventSourceA(nullptr, "Pages");
    const std::string big(30000, 'b');
    for (int i = 0; i < 12; ++i) {
        const std::string small = "entry " + std::to_string(i);
        LPCSTR strings[] = {i % 4 == 0 ? big.c_str() : small.c_str()};
        ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, static_cast<DWORD>(i),
                                 nullptr, 1, 0, strings, nullptr));
    }
    DeregisterEventSource(source);
    // A budget smaller than a big entry: that entry still comes, alone.
    const kvwin32::EventPageBudget budget{20000, 100};
    std::vector<DWORD> ids;
    std::vector<size_t> pageSizes;
    kvwin32::EventLogQuery query;
    for (int pages = 0; pages < 20; ++pages) {
        std::vector<kvwin32::EventLogRecord> page;
        bool more = false;
        std::string error;
        ASSERT_EQ(kvwin32::ReadEventLogPage(query, budget, page, more, error), ERROR_SUCCESS)
            << error;
        ASSERT_FALSE(page.empty());
        for (const auto& r : page) {
            ids.push_back(r.eventId);
        }
        pageSizes.push_back(page.size());
        if (!more) {
            break;
        }
        query.beforeRecord = page.back().recordNumber;
    }
    EXPECT_EQ(ids, (std::vector<DWORD>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
    // Each big entry (8, 4, 0) ends a page or stands alone: 11..9, 8, 7..5, 4, 3..1, 0.
    EXPECT_EQ(pageSizes, (std::vector<size_t>{3, 1, 3, 1, 3, 1}));

    // A count bound: exactly `last`, and `more` only when older entries remain.
    query = {};
    query.last = 12;
    std::vector<kvwin32::EventLogRecord> page;
    bool more = true;
    std::string error;
    ASSERT_EQ(kvwin32::ReadEventLogPage(query, {SIZE_MAX, SIZE_MAX}, page, more, error),
              ERROR_SUCCESS);
    EXPECT_EQ(page.size(), 12u);
    EXPECT_FALSE(more);
    query.last = 5;
    ASSERT_EQ(kvwin32::ReadEventLogPage(query, {SIZE_MAX, SIZE_MAX}, page, more, error),
              ERROR_SUCCESS);
    EXPECT_EQ(page.size(), 5u);
    EXPECT_TRUE(more);
}

// A share other than root's is held to its bytes: the newest of its own entries stay, its
// oldest go, and nobody else's entries (root's, or the manager's charged to root) move.
// The entries the manager writes because of a user count against that user's share.
TEST_F(EventLog, ASharesBytesAreBoundedAndOnlyItsOwnOldestGo) {
    kvtest::WritePlatformIni("[EventLog]\nMaxBytesPerUser=1048576\nReserveBytes=0\n");
    const std::string text(30000, 'u');
    const std::vector<std::string> strings{text, text, text};  // about 90 KB
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(kvwin32::AppendEventAs(0, 1, 0, "Root", EVENTLOG_INFORMATION_TYPE, 0,
                                         static_cast<DWORD>(i), strings, ""),
                  ERROR_SUCCESS);
    }
    constexpr uid_t kUser = 4321;
    for (int i = 0; i < 40; ++i) {
        // Every fourth is the manager's (uid 0) about the user, charged to the user.
        const bool managers = i % 4 == 3;
        ASSERT_EQ(kvwin32::AppendEventAs(
                      managers ? 0 : kUser, 2, kUser, managers ? "Service Control Manager" : "User",
                      EVENTLOG_INFORMATION_TYPE, 0, static_cast<DWORD>(100 + i), strings, ""),
                  ERROR_SUCCESS);
    }
    const auto records = Read();
    size_t roots = 0;
    std::vector<DWORD> charged;
    for (const auto& r : records) {
        if (r.source == "Root") {
            ++roots;
        } else {
            charged.push_back(r.eventId);
        }
    }
    EXPECT_EQ(roots, 5u);
    // About 1 MiB of 90 KB entries: the newest 11, in order, ending with the last written.
    ASSERT_GE(charged.size(), 10u);
    ASSERT_LE(charged.size(), 12u);
    EXPECT_EQ(charged.back(), 139u);
    for (size_t i = 1; i < charged.size(); ++i) {
        EXPECT_EQ(charged[i], charged[i - 1] + 1);
    }
    // Root's share is not held to the bytes.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(kvwin32::AppendEventAs(0, 1, 0, "Root", EVENTLOG_INFORMATION_TYPE, 0,
                                         static_cast<DWORD>(i), strings, ""),
                  ERROR_SUCCESS);
    }
    size_t rootsNow = 0;
    for (const auto& r : Read()) {
        rootsNow += r.source == "Root" ? 1 : 0;
    }
    EXPECT_EQ(rootsNow, 25u);
}

// The last free space of the file system is root's: another share's entry is refused with
// ERROR_DISK_FULL there, root's goes in.
TEST_F(EventLog, TheReserveIsRootsAlone) {
    kvtest::WritePlatformIni("[EventLog]\nReserveBytes=18446744073709551615\n");
    const std::vector<std::string> strings{"x"};
    EXPECT_EQ(
        kvwin32::AppendEventAs(4321, 2, 4321, "User", EVENTLOG_INFORMATION_TYPE, 0, 1, strings, ""),
        static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(kvwin32::AppendEventAs(0, 2, 4321, "Service Control Manager",
                                     EVENTLOG_INFORMATION_TYPE, 0, 2, strings, ""),
              static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(kvwin32::AppendEventAs(0, 1, 0, "Root", EVENTLOG_INFORMATION_TYPE, 0, 3, strings, ""),
              ERROR_SUCCESS);
    const auto records = Read();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].source, "Root");
}

// What a tool or the journal shows of stored text: control characters escaped, so that an
// entry can neither forge a line nor steer a terminal; other text as it is.
TEST(EscapeControlCharacters, EscapesWhatCouldForgeOrSteerAndNothingElse) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"two\nlines", "two\\nlines"},
        {"back\r\x1b[Kover", "back\\r\\x1b[Kover"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"tab\there", "tab\\there"},
        {"a \\n that is text", "a \\\\n that is text"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 passes
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\xc2\\x9b31m"},  // U+009B, a C1 control
        {"8-bit \x9b"
         "31m \xc4",
         "8-bit \\x9b31m \xc4"},  // a lone C1 byte; a letter
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(kvwin32::EscapeControlCharacters(in), out) << in;
    }
}

}  // namespace
