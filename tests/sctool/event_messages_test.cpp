// The messages of event sources that `kvetto-sc log` and the services window show: the
// message tables of the message compiler, read as outside input, and the registrations
// that name them, read as a reader of the log reads them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "sctool/EventMessages.h"
#include "sctool/MessageTable.h"
#include "sctool/ScText.h"
#include "tests/support/MessageTables.h"
#include "tests/support/TestSupport.h"
#include "win32/eventlog.h"

namespace kvtest {
namespace {

std::optional<kvsc::MessageTable> Parsed(const std::string& bytes) {
    std::string error;
    auto table = kvsc::MessageTable::Parse(bytes, error);
    EXPECT_EQ(table.has_value(), error.empty()) << error;
    return table;
}

TEST(MessageTable, ReadsTheCompilersTable) {
    SCOPED_TRACE(TestMessageTableFromCompiler() ? "windmc's table" : "the table built alike");
    const auto table = Parsed(TestMessageTable());
    ASSERT_TRUE(table);
    EXPECT_EQ(table->Size(), 3u);
    EXPECT_EQ(table->Find(kMsgStarted), "The %1 service started with %2 workers.\n");
    EXPECT_EQ(table->Find(kMsgCannotOpen), "Cannot open %1!s!:%n%2%t(code %3!04d!)%0\n");
    EXPECT_EQ(table->Find(kMsgProgress), "100%% of %1 done,\n%2 left\n");
    for (const uint32_t absent : {0u, 1u, 99u, 101u, 0x40000000u, 0x40000002u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(table->Find(absent)) << absent;
    }
}

TEST(MessageTable, ReadsEightBitAndUtf16Entries) {
    const auto table = Parsed(BuildMessageTable({
        {1, "plain 8-bit \xE9t\xE9", false},
        {2, "UTF-16: \xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xB5", true},
        {7, "", false},
        {0xFFFFFFFF, "the highest id", true},
    }));
    ASSERT_TRUE(table);
    EXPECT_EQ(table->Find(1), "plain 8-bit \xE9t\xE9");  // as it is, whatever its code page
    EXPECT_EQ(table->Find(2), "UTF-16: \xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xB5");
    EXPECT_EQ(table->Find(7), "");
    EXPECT_EQ(table->Find(0xFFFFFFFF), "the highest id");

    // A lone surrogate becomes U+FFFD; the text ends at its NUL, whatever padding follows.
    std::string bytes = BuildMessageTable({{5, "ab", true}});
    const size_t text = 4 + 12 + 4;
    bytes[text] = '\x00';
    bytes[text + 1] = '\xD8';  // 'a' -> a high surrogate without its low one
    const auto broken = Parsed(bytes);
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->Find(5),
              "\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(Parsed(std::string(4, '\0'))->Size(), 0u);  // no blocks: an empty table
}

// Every offset, length and count of a table is checked before it is used: a table that is
// not whole is refused, never read out of bounds (ASan would say so) or looped over.
TEST(MessageTable, RefusesATableThatIsNotWhole) {
    const std::string good = BuildMessageTable({{10, "ten", false}, {11, "eleven", false}});
    // The layout of `good`: count 1; block {10, 11, 16}; entry 10 at 16, entry 11 after it.
    const auto with = [&good](size_t at, std::initializer_list<uint8_t> patch) {
        std::string bytes = good;
        for (const uint8_t b : patch) {
            bytes[at++] = static_cast<char>(b);
        }
        return bytes;
    };
    const std::string twoBlocks = BuildMessageTable({{1, "a", false}, {3, "b", false}});
    const struct {
        const char* what;
        std::string bytes;
    } rows[] = {
        {"empty", ""},
        {"shorter than its block count", std::string("\x01\x00\x00", 3)},
        {"a block count past the end", with(0, {2})},
        {"a block count that overflows", with(0, {0xFF, 0xFF, 0xFF, 0x7F})},
        {"a block that ends before it starts", with(4, {12})},
        {"entries inside the block array", with(12, {8})},
        {"entries at the very end", with(12, {static_cast<uint8_t>(good.size())})},
        {"entries far past the end", with(12, {0xFF, 0xFF, 0xFF, 0xFF})},
        {"more ids than the file can hold", with(8, {0xFF, 0xFF, 0xFF, 0xFF})},
        {"an entry of length 0", with(16, {0, 0})},
        {"an entry shorter than its header", with(16, {3, 0})},
        {"an entry past the end", with(16, {0xFF, 0x7F})},
        {"the last entry past the end", good.substr(0, good.size() - 1)},
        {"flags that are neither 8-bit nor UTF-16", with(18, {2, 0})},
        {"blocks that overlap",
         [&] {
             std::string bytes = twoBlocks;
             bytes[8] = 3;  // the first block becomes 1..3, the second is 3..3
             return bytes;
         }()},
        {"one block given twice",
         [&] {
             std::string bytes = twoBlocks;
             bytes[16] = 1;  // the second block's ids (at 16 and 20) become 1..1, as the first
             bytes[20] = 1;
             return bytes;
         }()},
        {"larger than 16 MiB", std::string(kvsc::MessageTable::kMaxBytes + 1, '\0')},
    };
    ASSERT_TRUE(Parsed(good));
    ASSERT_TRUE(Parsed(twoBlocks));
    for (const auto& row : rows) {
        std::string error;
        EXPECT_FALSE(kvsc::MessageTable::Parse(row.bytes, error)) << row.what;
        EXPECT_FALSE(error.empty()) << row.what;
    }
}

TEST(MessageFilePaths, SplitsExpandsAndLeavesOutRelativeNames) {
    ASSERT_EQ(::setenv("KVTEST_MESSAGES", "/opt/tone", 1), 0);
    std::vector<std::string> skipped;
    EXPECT_EQ(kvsc::MessageFilePaths(" /a/one.bin ;;%KVTEST_MESSAGES%/two.bin;%kvtest_messages%/"
                                     "three.bin; relative.bin;%NO_SUCH_VARIABLE%/x.bin;C:\\w.dll",
                                     true, &skipped),
              (std::vector<std::string>{"/a/one.bin", "/opt/tone/two.bin", "/opt/tone/three.bin"}));
    EXPECT_EQ(skipped,
              (std::vector<std::string>{"relative.bin", "%NO_SUCH_VARIABLE%/x.bin", "C:\\w.dll"}));
    // REG_SZ: the name as it is.
    EXPECT_EQ(kvsc::MessageFilePaths("%KVTEST_MESSAGES%/two.bin;/b.bin", false),
              (std::vector<std::string>{"/b.bin"}));
    ::unsetenv("KVTEST_MESSAGES");
}

// A source's registration as its installer writes it.
void Register(const std::string& log, const std::string& source, DWORD type,
              const std::string& value) {
    HKEY key = nullptr;
    const std::string path =
        "SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + log + "\\" + source;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD types = 7;
    RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                   sizeof types);
    if (type == REG_DWORD) {
        RegSetValueExA(key, "EventMessageFile", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                       sizeof types);
    } else if (type != REG_NONE) {
        ASSERT_EQ(RegSetValueExA(key, "EventMessageFile", 0, type,
                                 reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>(value.size() + 1)),
                  ERROR_SUCCESS);
    }
    RegCloseKey(key);
}

kvwin32::EventLogRecord Entry(std::string source, DWORD id, std::vector<std::string> strings) {
    kvwin32::EventLogRecord record;
    record.source = std::move(source);
    record.eventId = id;
    record.strings = std::move(strings);
    return record;
}

// Which registrations and files give an entry its message, and that everything else leaves
// it its strings, as before.
TEST(EventMessages, AnEntryShowsItsSourcesMessageOrElseItsStrings) {
    TempDir dir;
    const std::string tones = (dir.Path() / "MSG00409.bin").string();
    const std::string other = (dir.Path() / "other.bin").string();
    const std::string bad = (dir.Path() / "bad.bin").string();
    WriteFile(tones, TestMessageTable());
    WriteFile(other,
              BuildMessageTable({{kMsgStarted, "other's %1", false}, {5, "five: %1", false}}));
    WriteFile(bad, TestMessageTable().substr(0, 30));
    // A program that names itself, as a Windows installer does, with its table beside it.
    const std::string program = (dir.Path() / "ToneService").string();
    WriteFile(program,
              "\x7f"
              "ELF not a message table");
    WriteFile(program + ".msgtable", TestMessageTable());
    ASSERT_EQ(::setenv("KVTEST_MESSAGE_DIR", dir.Str().c_str(), 1), 0);

    Register("Application", "Tone", REG_SZ, tones);
    Register("Application", "Expanded", REG_EXPAND_SZ, "%KVTEST_MESSAGE_DIR%/MSG00409.bin");
    Register("Application", "Several", REG_SZ,
             (dir.Path() / "missing.bin").string() + ";" + bad + "; " + tones + ";" + other);
    Register("System", "InSystem", REG_SZ, tones);
    Register("Application", "Relative", REG_SZ, "MSG00409.bin");
    Register("Application", "Missing", REG_SZ, (dir.Path() / "missing.bin").string());
    Register("Application", "Malformed", REG_SZ, bad);
    Register("Application", "Directory", REG_SZ, dir.Str());
    Register("Application", "NoValue", REG_NONE, "");
    Register("Application", "Number", REG_DWORD, "");
    Register("Application", "Unexpanded", REG_SZ, "%KVTEST_MESSAGE_DIR%/MSG00409.bin");
    Register("Application", "Program", REG_EXPAND_SZ, program);

    const std::vector<std::string> strings = {"Tone", "4"};
    const std::string started = "The Tone service started with 4 workers.";
    const struct {
        const char* source;
        DWORD id;
        std::optional<std::string> message;
    } rows[] = {
        {"Tone", kMsgStarted, started},
        {"tone", kMsgStarted, started},  // sources compare without regard to case
        {"Tone", kMsgProgress, "100% of Tone done,\n4 left"},
        {"Expanded", kMsgStarted, started},
        {"InSystem", kMsgStarted, started},
        // The first file that has the id, past one missing and one malformed.
        {"Several", kMsgStarted, started},
        {"Several", 5, "five: Tone"},
        {"Tone", 5, std::nullopt},          // an id the table lacks
        {"Program", kMsgStarted, started},  // PROGRAM.msgtable beside it
        {"Relative", kMsgStarted, std::nullopt},
        {"Missing", kMsgStarted, std::nullopt},
        {"Malformed", kMsgStarted, std::nullopt},
        {"Directory", kMsgStarted, std::nullopt},
        {"NoValue", kMsgStarted, std::nullopt},
        {"Number", kMsgStarted, std::nullopt},
        {"Unexpanded", kMsgStarted, std::nullopt},  // REG_SZ: no variables
        {"Unregistered", kMsgStarted, std::nullopt},
        {"Application\\Tone", kMsgStarted, std::nullopt},  // no key below another's
        {"", kMsgStarted, std::nullopt},
    };
    std::vector<std::string> notes;
    kvsc::EventMessages messages;
    messages.SetNotes([&notes](const std::string& note) { notes.push_back(note); });
    for (const auto& row : rows) {
        EXPECT_EQ(messages.Format(Entry(row.source, row.id, strings)), row.message)
            << row.source << " " << row.id;
    }
    // Why a registration was of no use is said, each reason once.
    const auto noted = [&notes](const std::string& part) {
        size_t count = 0;
        for (const std::string& note : notes) {
            count += note.find(part) != std::string::npos ? 1 : 0;
        }
        return count;
    };
    EXPECT_EQ(noted("missing.bin not used: No such file or directory"), 2u);
    EXPECT_EQ(noted("bad.bin not used: "), 2u);
    EXPECT_EQ(noted("message file MSG00409.bin not used: not an absolute path"), 1u);
    EXPECT_EQ(noted("Directory (log Application): message file"), 1u);
    EXPECT_EQ(noted("NoValue (log Application) has no EventMessageFile"), 1u);
    EXPECT_EQ(noted("have no message 5"), 1u);
    EXPECT_EQ(noted("Unregistered"), 0u);

    // What the tools show: the message escaped, else the strings as before; another
    // machine's entries are never looked up here.
    EXPECT_EQ(
        kvsc::EventMessage(Entry("Tone", kMsgCannotOpen, {"/srv/a", "denied", "5"}), &messages),
        "Cannot open /srv/a:\\r\\ndenied\\t(code 0005)");
    EXPECT_EQ(kvsc::EventMessage(Entry("Missing", kMsgStarted, {"a\nb", "c"}), &messages),
              "a\\nb c");
    EXPECT_EQ(kvsc::EventMessage(Entry("Tone", kMsgStarted, strings)), "Tone 4");
    kvsc::EventMessages remote("\\\\elsewhere");
    EXPECT_EQ(remote.Format(Entry("Tone", kMsgStarted, strings)), std::nullopt);
    ::unsetenv("KVTEST_MESSAGE_DIR");
}

// A table is read once while its file stays the same, and again once it changes; a source
// is looked up again by the next reader.
TEST(EventMessages, ATableIsReadOnceUntilItsFileChanges) {
    TempDir dir;
    const std::string path = (dir.Path() / "MSG00409.bin").string();
    const auto write = [&path](const char* text) {
        WriteFile(path, BuildMessageTable({{1, text, false}}));
        const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    write("first %1");
    Register("Application", "Cached", REG_SZ, path);
    const auto format = [] {
        kvsc::EventMessages messages;
        return messages.Format(Entry("Cached", 1, {"x"}));
    };
    EXPECT_EQ(format(), "first x");
    // The same size and time: the table read before is used (this proves the cache).
    write("other %1");
    EXPECT_EQ(format(), "first x");
    // A new time: read again.
    WriteFile(path, BuildMessageTable({{1, "third %1", false}}));
    EXPECT_EQ(format(), "third x");
    // A source registered anew, to another file, is seen by the next reader.
    const std::string moved = (dir.Path() / "moved.bin").string();
    WriteFile(moved, BuildMessageTable({{1, "moved %1", false}}));
    kvsc::EventMessages reader;
    EXPECT_EQ(reader.Format(Entry("Cached", 1, {"x"})), "third x");
    Register("Application", "Cached", REG_SZ, moved);
    EXPECT_EQ(reader.Format(Entry("Cached", 1, {"x"})), "third x");  // looked up once
    EXPECT_EQ(format(), "moved x");
}

}  // namespace
}  // namespace kvtest
