/*
 * Checks the event log in its two forms: a dated text file in the Windows directory when the
 * platform is not NT, and the system event log when it is. The file tests run in a temporary
 * platform root with a fixed date, start the version unit before the log unit, write through
 * TNTEventLog objects and compare the file byte for byte. The NT tests read the entries back from
 * the log's store, or from standard error when the store cannot be opened. Platform root, date and
 * started units are shared by the whole process, so they are put back after use.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Kvetto_EventLog.h"
#include "platform/Kvetto_WinVer.h"
#include "tests/support/TestSupport.h"

#if !defined(_WIN32)
#include "win32/eventlog.h"
#endif

namespace {

// Month and day are padded to two digits: {2001, 3, 5} gives 2001-03-05.
TEST(LogFileName, IsTheDateWithHyphens) {
    EXPECT_EQ(kv::LogFileName({2001, 3, 5}), "Kvetto 2001-03-05.log");
    EXPECT_EQ(kv::LogFileName({1999, 12, 31}), "Kvetto 1999-12-31.log");
}

// ---- Reading the Windows directory --------------------------------------------------------

// Answers as GetWindowsDirectoryA does for g_fakeDir: the length when the buffer holds the
// text and its zero, else the size needed with the zero, leaving the buffer alone.
std::string g_fakeDir;
// The buffer size of each call in order, which shows how often the reader asked and with how much
// room.
std::vector<UINT> g_offered;

UINT WINAPI FakeWindowsDirectory(LPSTR buffer, UINT size) {
    g_offered.push_back(size);
    // The zero counts: 259 characters need 260 bytes and fit the first buffer, 260 need 261 and do
    // not.
    if (g_fakeDir.size() + 1 > size) {
        return static_cast<UINT>(g_fakeDir.size() + 1);
    }
    std::memcpy(buffer, g_fakeDir.c_str(), g_fakeDir.size() + 1);
    return static_cast<UINT>(g_fakeDir.size());
}

// Zero is how the system function reports failure; the reader must turn it into an empty string.
UINT WINAPI FailingWindowsDirectory(LPSTR, UINT) {
    return 0;
}

TEST(ReadWindowsDirectory, GrowsTheBufferToTheSizeThatTheSystemAsksFor) {
    const struct {
        size_t length;
        std::vector<UINT> offered;
    } cases[] = {
        {10, {260}},       {259, {260}},  // with its zero it just fits
        {260, {260, 261}},                // one character more: asked again with the size needed
        {300, {260, 301}}, {2000, {260, 2001}},
    };
    for (const auto& c : cases) {
        // The length includes the three characters of the drive prefix, so length 10 means 7
        // letters after it.
        g_fakeDir = "C:\\" + std::string(c.length - 3, 'w');
        g_offered.clear();
        EXPECT_EQ(kv::detail::ReadWindowsDirectory(FakeWindowsDirectory), g_fakeDir) << c.length;
        EXPECT_EQ(g_offered, c.offered) << c.length;
    }
    EXPECT_EQ(kv::detail::ReadWindowsDirectory(FailingWindowsDirectory), "");
}

#if !defined(_WIN32)
// Not a constant, because a test moves it to the next day; SetUp sets it back.
kv::TDate g_today{2001, 1, 10};
kv::TDate FixedToday() {
    return g_today;
}

// Builds the exact bytes expected for one record. Of the three line ends that close it, the first
// ends the message line and the other two leave blank lines, which also mark where a record stops.
std::string Record(const std::string& kind, int category, int id, const std::string& message) {
    return "-------------------------\r\nType = " + kind +
           "\r\nCategory = " + std::to_string(category) + "\r\nID = " + std::to_string(id) +
           "\r\nMessage = " + message + "\r\n\r\n\r\n";
}

// Off NT: a platform root whose platform.ini says "not NT", with the units started and
// a clock fixed on 10 January 2001.
class DayFile : public testing::Test {
  protected:
    // Leaves the units unstarted, so that a test can first put files in the directory or choose
    // another root before it calls Start.
    void SetUp() override {
        ::setenv("KVETTO_ROOT", root_.Str().c_str(), 1);
        kvtest::WritePlatformIni("[Version]\nPlatformId=1\n");
        kv::detail::SetDateProc(FixedToday);
        g_today = {2001, 1, 10};
        windows_ = root_.Path() / "windows";
        std::filesystem::create_directories(windows_);
    }
    // Stops the log unit while the fixed date and the temporary root still apply. A test may have
    // called Stop already, so finalizing twice must do no harm.
    void TearDown() override {
        Stop();
        kv::detail::SetDateProc(nullptr);
        ::setenv("KVETTO_ROOT", saved_.c_str(), 1);
    }
    // The version unit goes first, since the log unit's behaviour depends on the platform it
    // records. A failed ASSERT here leaves only Start; the test itself goes on.
    void Start() {
        kv::Kvetto_WinVer_Unit.initialize();
        ASSERT_FALSE(kv::IsWinNT());
        kv::Kvetto_EventLog_Unit.initialize();
    }
    void Stop() { kv::Kvetto_EventLog_Unit.finalize(); }
    // Binary mode keeps each \r\n as it was written. The name is fixed to 10 January whatever
    // g_today says, and a file that does not exist reads as "".
    std::string Today() const {
        std::ifstream in(windows_ / "Kvetto 2001-01-10.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Read while the fixture is constructed, before SetUp changes the variable. KVETTO_ROOT must
    // be set by then, as a std::string cannot be made from a null pointer.
    std::string saved_ = std::getenv("KVETTO_ROOT");
    kvtest::TempDir root_;
    std::filesystem::path windows_;
};

TEST_F(DayFile, RecordsAreWrittenByteForByteAndAppendedAcrossObjectsAndRuns) {
    Start();
    {
        kv::TNTEventLog log("ToneSvcA");
        // Constructing the object creates no file; the first message does.
        EXPECT_FALSE(std::filesystem::exists(windows_ / "Kvetto 2001-01-10.log"));
        log.LogMessage("boom", kv::etError, 0, 1);
        EXPECT_NE(log.Handle(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(Today(),
                  "-------------------------\r\nType = Error\r\nCategory = 0\r\nID = 1\r\n"
                  "Message = boom\r\n\r\n\r\n");
        // A second object writes while the first is still in use, and the first then writes again:
        // the three records must land in one file in call order.
        kv::TNTEventLog other("KvettoTone.exe");
        // The id is the smallest int, written as a subtraction because 2147483648 does not fit an
        // int. The line break inside the message must pass through unchanged.
        other.LogMessage("two\r\nlines", kv::etWarning, -5, -2147483647 - 1);
        log.LogMessage("third", kv::etAuditFailure, 7, 8);
    }
    Stop();
    Start();  // the host starts again on the same day
    kv::TNTEventLog again("ToneSvcA");
    // Category and id are left out here and are expected as 0.
    again.LogMessage("info", kv::etInformation);
    again.LogMessage("yes", kv::etAuditSuccess, 1, 2);
    // 9 is none of the known types and must be written as "Unknown".
    again.LogMessage("?", static_cast<kv::TEventLogType>(9), 0, 0);
    EXPECT_EQ(Today(), Record("Error", 0, 1, "boom") +
                           Record("Warning", -5, -2147483647 - 1, "two\r\nlines") +
                           Record("Audit failure", 7, 8, "third") +
                           Record("Information", 0, 0, "info") +
                           Record("Audit success", 1, 2, "yes") + Record("Unknown", 0, 0, "?"));
}

TEST_F(DayFile, TheDayIsFixedWhenTheFileOpens) {
    Start();
    kv::TNTEventLog log("S");
    log.LogMessage("first");
    // The object that already has its file open keeps writing to the 10 January file; only an
    // object that opens its file after the change gets the new name.
    g_today = {2001, 1, 11};
    log.LogMessage("still the old day");
    kv::TNTEventLog fresh("S");
    fresh.LogMessage("new day");
    EXPECT_EQ(Today(), Record("Error", 0, 0, "first") + Record("Error", 0, 0, "still the old day"));
    EXPECT_TRUE(std::filesystem::exists(windows_ / "Kvetto 2001-01-11.log"));
}

// With today at 10 January the limit falls on the 3rd: a file exactly seven days old stays, so of
// the ten dated files only those of the 1st and 2nd go.
TEST_F(DayFile, StartUpPurgesFilesMoreThanSevenDaysOld) {
    for (int day = 1; day <= 10; ++day) {
        kvtest::WriteFile(windows_ / kv::LogFileName({2001, 1, day}), "x");
    }
    // Names that must survive: a further extension after .LOG, letters where the date belongs, a
    // lower-case name that is recent enough, and an old date behind another prefix.
    const std::set<std::string> kept = {"Kvetto 2000-12-31.LOG.bak", "Kvetto abcd-ef-gh.log",
                                        "kvetto 2001-01-05.log", "Other 2000-01-01.log"};
    for (const std::string& name : kept) {
        kvtest::WriteFile(windows_ / name, "x");
    }
    kvtest::WriteFile(windows_ / "KVETTO 1999-01-01.LOG", "x");  // any letter case goes
    // A directory stays even though its name matches and its date is long past.
    std::filesystem::create_directory(windows_ / "Kvetto 1990-01-01.log");
    std::filesystem::permissions(windows_ / "Kvetto 2001-01-01.log",
                                 std::filesystem::perms::owner_read);  // read-only goes too

    Start();
    EXPECT_EQ(kv::EventLogWindowsDir(), windows_.string());
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(windows_)) {
        left.insert(entry.path().filename().string());
    }
    std::set<std::string> expected = kept;
    for (int day = 3; day <= 10; ++day) {
        expected.insert(kv::LogFileName({2001, 1, day}));
    }
    expected.insert("Kvetto 1990-01-01.log");
    EXPECT_EQ(left, expected);
    Stop();
    // Finalizing also forgets the directory, so a later start reads it afresh.
    EXPECT_EQ(kv::EventLogWindowsDir(), "");
}

TEST_F(DayFile, AWindowsDirectoryLongerThanAPathStillGetsTheRecords) {
    // Two long components: the Windows directory ends up well past 260 characters.
    const std::filesystem::path longRoot =
        root_.Path() / std::string(150, 'r') / std::string(150, 'o');
    std::filesystem::create_directories(longRoot);
    ::setenv("KVETTO_ROOT", longRoot.c_str(), 1);
    // The new root needs its own settings, or the platform id from SetUp would not apply to it.
    // TearDown restores the variable from saved_, which undoes this second change too.
    kvtest::WritePlatformIni("[Version]\nPlatformId=1\n");
    const std::filesystem::path longWindows = longRoot / "windows";
    ASSERT_GT(longWindows.string().size(), 300u);
    char small[MAX_PATH];
    // Confirms that a buffer of MAX_PATH is too small here: the call returns the size needed, zero
    // included, so the log unit has to ask again with a larger one.
    EXPECT_EQ(GetWindowsDirectoryA(small, sizeof small), longWindows.string().size() + 1);

    Start();
    EXPECT_EQ(kv::EventLogWindowsDir(), longWindows.string());
    // The temporary object is destroyed at the end of this statement, before the file is read.
    kv::TNTEventLog("ToneSvcA").LogMessage("far away", kv::etError, 0, 1);
    std::ifstream in(longWindows / "Kvetto 2001-01-10.log", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              Record("Error", 0, 1, "far away"));
}

// The application's log object is written from the main thread and the dispatcher thread.
TEST_F(DayFile, TwoThreadsOnOneObjectWriteWholeRecords) {
    Start();
    kv::TNTEventLog log("KvettoTone.exe");
    constexpr int kPerThread = 200;
    // Each text is unique, a0 to a199 and b0 to b199, so a lost record can be noticed.
    auto writer = [&](const char* who) {
        for (int i = 0; i < kPerThread; ++i) {
            log.LogMessage(std::string(who) + std::to_string(i));
        }
    };
    std::thread a(writer, "a");
    std::thread b(writer, "b");
    a.join();
    b.join();
    std::string content = Today();
    std::set<std::string> seen;
    // Walks the file record by record. The six bytes of the closing line ends mark the end of
    // each, which works because the messages hold no line breaks.
    for (size_t at = 0; at < content.size();) {
        const size_t end = content.find("\r\n\r\n\r\n", at);
        ASSERT_NE(end, std::string::npos);
        const std::string record = content.substr(at, end + 6 - at);
        // 10 is the length of "Message = "; the next line cuts the six closing bytes, leaving the
        // bare text.
        const std::string message = record.substr(record.find("Message = ") + 10);
        const std::string text = message.substr(0, message.size() - 6);
        // Rebuilding the record from its text and comparing the whole shows up bytes of the other
        // thread mixed in anywhere.
        EXPECT_EQ(record, Record("Error", 0, 0, text));
        seen.insert(text);
        at = end + 6;
    }
    // 2 * 200 = 400 different texts; a missing one makes the set smaller.
    EXPECT_EQ(seen.size(), 2u * kPerThread);
}
#endif

// On NT every entry goes to the system event log under the source name.
TEST(NtEventLog, EntriesReachTheSystemEventLog) {
    kv::Kvetto_WinVer_Unit.initialize();
    // The test relies on the platform root in force naming NT; under any other setting it stops
    // here.
    ASSERT_TRUE(kv::IsWinNT());
    kv::Kvetto_EventLog_Unit.initialize();
    EXPECT_EQ(kv::EventLogWindowsDir(), "");
    {
        kv::TNTEventLog log("KvettoEventLogTest");
        kv::TNTEventLog twoThreads("KvettoEventLogTest2");
        log.LogMessage("Service starting failed : \"boom\"", kv::etError, 0, 1);
        EXPECT_NE(log.Handle(), nullptr);
        std::thread other([&] { twoThreads.LogMessage("from a thread", kv::etWarning, -1, 2); });
        twoThreads.LogMessage("main", kv::etInformation, 3, 4);
        // The thread uses twoThreads by reference, so it must end before the block destroys that
        // object.
        other.join();
    }
    kv::Kvetto_EventLog_Unit.finalize();
#if !defined(_WIN32)
    std::vector<kvwin32::EventLogRecord> records;
    std::string error;
    ASSERT_EQ(kvwin32::ReadEventLog({}, records, error), ERROR_SUCCESS) << error;
    // An exact count, so the log of this root must be empty when the test begins.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].source, "KvettoEventLogTest");
    EXPECT_EQ(records[0].eventType, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(records[0].category, 0);
    EXPECT_EQ(records[0].eventId, 1u);
    EXPECT_EQ(records[0].strings, std::vector<std::string>{"Service starting failed : \"boom\""});
    // Either thread may write first, so the last two entries are compared as a set and not by
    // position.
    std::set<std::pair<WORD, WORD>> typesAndCategories;
    for (size_t i = 1; i < records.size(); ++i) {
        typesAndCategories.insert({records[i].eventType, records[i].category});
    }
    // Categories are stored as 16-bit words, so -1 comes back as 0xFFFF.
    EXPECT_EQ(typesAndCategories,
              (std::set<std::pair<WORD, WORD>>{{EVENTLOG_WARNING_TYPE, 0xFFFF},
                                               {EVENTLOG_INFORMATION_TYPE, 3}}));
#endif
}

#if !defined(_WIN32)
// An entry the event log cannot take (its store cannot be opened: here a directory stands
// where the store's file belongs) goes to standard error with the reason.
TEST(NtEventLog, AnEntryTheLogCannotTakeGoesToStandardError) {
    kvtest::TempDir brokenRoot;
    std::filesystem::create_directory(brokenRoot.Path() / "eventlog.db");
    // Copied into a string, since the pointer from getenv may not outlast the change of the
    // variable.
    const std::string savedRoot = std::getenv("KVETTO_ROOT");
    ::setenv("KVETTO_ROOT", brokenRoot.Str().c_str(), 1);
    kv::Kvetto_WinVer_Unit.initialize();
    kv::Kvetto_EventLog_Unit.initialize();
    testing::internal::CaptureStderr();
    {
        kv::TNTEventLog log("KvettoEventLogTest");
        log.LogMessage("Service stopping failed : \"no lock\"", kv::etError, 0, 1);
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    kv::Kvetto_EventLog_Unit.finalize();
    ::setenv("KVETTO_ROOT", savedRoot.c_str(), 1);
    // Stops before the error number, so the test does not depend on which code the store gives.
    EXPECT_NE(errors.find("KvettoEventLogTest: cannot write to the event log (error "),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("the entry: Error: Service stopping failed : \"no lock\""),
              std::string::npos)
        << errors;
}
#endif

}  // namespace
