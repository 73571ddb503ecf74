// Message tables for the tests of event messages: the message compiler's table of
// test_messages.mc, and tables built byte by byte (well-formed or not).
#pragma once

#if !defined(_WIN32)

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

// The ids of test_messages.mc, with the severity bits the compiler puts in them.
constexpr uint32_t kMsgStarted = 0x40000001;     // "The %1 service started with %2 workers."
constexpr uint32_t kMsgCannotOpen = 0xC0000002;  // "Cannot open %1!s!:%n%2%t(code %3!04d!)%0"
constexpr uint32_t kMsgProgress = 100;           // "100%% of %1 done,\n%2 left"

struct TableEntry {
    uint32_t id;
    std::string text;  // as the table holds it, UTF-8 (converted for a UTF-16 entry)
    bool unicode = true;
};

// A table as the message compiler lays it out: the ids that follow each other in one
// block, each entry's text ended by a NUL and padded to four bytes.
std::string BuildMessageTable(const std::vector<TableEntry>& entries);

// The table of test_messages.mc: the file the message compiler made of it at build time,
// else (no compiler found) the same messages built by BuildMessageTable.
std::string TestMessageTable();
// Whether TestMessageTable() is the compiler's.
bool TestMessageTableFromCompiler();

}  // namespace kvtest

#endif
