/*
 * Exercises the per-thread last error, the texts FormatMessageA gives for system codes, the insert
 * formatting of kvwin32::FormatMessageStrings, and thread ids. Tests that need only a system text
 * go through SystemText, which turns a failed call into a string holding the error code, so one
 * string comparison covers success and failure. Tests that bring their own buffer size, arguments
 * or allocation call FormatMessageA directly. The tests share nothing but the calling thread's
 * last error, which has to be read before another call can replace it.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "win32/eventlog.h"
#include "win32/win32.h"

namespace {

TEST(LastError, IsKeptPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    // Starts at 1 so that the 0 expected below must come from the new thread's own fresh slot, not
    // from the initial value.
    DWORD seenByOther = 1;
    std::thread other([&] {
        seenByOther = GetLastError();
        SetLastError(ERROR_INVALID_HANDLE);
    });
    // The join makes seenByOther readable here without a race and ensures the other thread's
    // SetLastError has already happened when this thread's value is checked.
    other.join();
    EXPECT_EQ(seenByOther, 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Inserts are ignored by default, so a text containing %1 comes back with it in place instead of
// failing for want of arguments. The result is built from the returned length, which does not
// count the terminating null.
std::string SystemText(DWORD code, DWORD flags = 0) {
    char buffer[512];
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | flags, nullptr,
                       code, 0, buffer, sizeof buffer, nullptr);
    return n == 0 ? "<failed " + std::to_string(GetLastError()) + ">" : std::string(buffer, n);
}

TEST(FormatMessage, GivesTheWindowsWordingWithItsLineBreak) {
    struct Case {
        DWORD code;
        const char* text;
    };
    const Case cases[] = {
        {0, "The operation completed successfully."},
        {2, "The system cannot find the file specified."},
        {5, "Access is denied."},
        {87, "The parameter is incorrect."},
        {120, "This function is not supported on this system."},
        {1060, "The specified service does not exist as an installed service."},
        {1063, "The service process could not connect to the service controller."},
        {1444, "Invalid thread identifier."},
        {1816, "Not enough quota is available to process this command."},
        {2250, "This network connection does not exist."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SystemText(c.code), std::string(c.text) + "\r\n") << c.code;
    }
}

TEST(FormatMessage, KnowsEveryCodeTheSystemRaisesOrLogs) {
    std::vector<DWORD> codes = {0,   2,   3,   5,    6,    8,    13,   31,  50,
                                87,  120, 121, 122,  123,  126,  127,  183, 206,
                                234, 288, 298, 1078, 1400, 1444, 1816, 2250};
    // Both ends are included, which adds 23 consecutive codes to the list.
    for (DWORD c = 1051; c <= 1073; ++c) {
        codes.push_back(c);
    }
    for (DWORD code : codes) {
        const std::string text = SystemText(code);
        // EXPECT_GT does not stop the test, and a failure string such as "<failed 317>" is long
        // enough to pass it; the check of the ending below is what catches an unknown code.
        EXPECT_GT(text.size(), 4u) << code;
        EXPECT_EQ(text.substr(text.size() - 3), ".\r\n") << code << ": " << text;
    }
}

TEST(FormatMessage, FailsForAnUnknownCodeAndATooSmallBuffer) {
    EXPECT_EQ(SystemText(0x2FFFFFFF), "<failed 317>");  // ERROR_MR_MID_NOT_FOUND
    // Eight bytes cannot hold "Access is denied." with its line break and null.
    char small[8];
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 5,
                             0, small, sizeof small, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The width mask drops the trailing line break that the other system texts keep.
    EXPECT_EQ(SystemText(5, FORMAT_MESSAGE_MAX_WIDTH_MASK), "Access is denied.");
}

TEST(FormatMessage, InsertsComeFromAnArgumentArrayOrStayWhenIgnored) {
    EXPECT_EQ(SystemText(ERROR_BAD_EXE_FORMAT), "%1 is not a valid Win32 application.\r\n");
    const char* name = "kvettosvc.dll";
    // With the ARGUMENT_ARRAY flag the last parameter is read as an array of pointer-sized values,
    // so the string's address is stored as an integer and %1 takes element 0.
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(name)};
    char buffer[128];
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                   nullptr, ERROR_BAD_EXE_FORMAT, 0, buffer, sizeof buffer, args);
    EXPECT_EQ(std::string(buffer, n), "kvettosvc.dll is not a valid Win32 application.\r\n");
    // Without arguments a text with inserts cannot be formed.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_BAD_EXE_FORMAT, 0, buffer,
                             sizeof buffer, nullptr),
              0u);
}

// An event's strings in a message table's text: the inserts, their printf forms and the
// escapes as FormatMessageA forms them.
TEST(FormatMessage, FormsAMessageDefinitionWithAnEventsStrings) {
    // Inserts count from 1, so %5 is "abcdef". In %5!*.*s! the width is %6 (6) and the precision
    // %7 (2), giving "ab" after four spaces. There is no %8, so %6!*.*s! gets only its width of 2.
    const std::vector<std::string> strings = {"disk", "42", "0x1F", "-7", "abcdef", "6", "2"};
    const struct {
        const char* definition;
        const char* text;
    } rows[] = {
        {"Cannot open %1 (%2 tries).", "Cannot open disk (42 tries)."},
        {"%1!s! and %2%1", "disk and 42disk"},
        {"[%1!-6s!] [%1!6s!] [%5!.3s!]", "[disk  ] [  disk] [abc]"},
        {"%2!d! %2!04d! %2!x! %3!d! %4!d! %4!u! %2!c!", "42 0042 2a 31 -7 18446744073709551609 *"},
        // A numeric form of a string that is no number shows the string.
        {"%1!d! %5!5x!", "disk abcdef"},
        // '*' takes the width, then the precision, from the next inserts; a negative width
        // left-aligns; a '*' whose insert is no number or missing gives no width.
        {"[%5!*.*s!] [%3!*s!] [%4!*s!] [%6!*.*s!]", "[    ab] [0x1F   ] [-7] [ 6]"},
        {"a%nb%rc%td%%e%.f%!g%bh%qi", "a\r\nb\rc\td%e.f!g hqi"},
        {"first line\nsecond%0 never shown", "first line\nsecond"},
        // What the entry lacks stays as written.
        {"%8 and %9!d! and %99", "%8 and %9!d! and %99"},
        // Not printf forms: an unknown conversion and a form without its closing '!'.
        {"%1!5.2f! %1!q! %1!s", "disk disk disk!s"},
        {"100%", "100%"},
    };
    for (const auto& row : rows) {
        std::string text;
        EXPECT_TRUE(kvwin32::FormatMessageStrings(row.definition, strings, text)) << row.definition;
        EXPECT_EQ(text, row.text) << row.definition;
    }

    // No message passes 64 KiB, however its inserts repeat or widen.
    const std::vector<std::string> big = {std::string(30000, 'x')};
    // The starting text shows that a failed call empties the output: three inserts of 30000
    // characters make 90000, over the limit of 65536.
    std::string text = "unchanged";
    EXPECT_FALSE(kvwin32::FormatMessageStrings("%1%1%1", big, text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(kvwin32::FormatMessageStrings("%1!99999999999s!", strings, text));
    // A large width is accepted while the result fits: "disk" is padded with 59996 spaces.
    EXPECT_TRUE(kvwin32::FormatMessageStrings("%1!60000s!", strings, text));
    EXPECT_EQ(text.size(), 60000u);
}

TEST(FormatMessage, AllocatesTheBufferWhenAsked) {
    // With ALLOCATE_BUFFER the buffer argument is the address of this pointer, hence the cast, and
    // the size of 0 is only a minimum. The caller owns the block and releases it with LocalFree.
    char* text = nullptr;
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, 6, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, n), "The handle is invalid.\r\n");
    LocalFree(reinterpret_cast<HLOCAL>(text));
}

TEST(Threads, IdsAreLinuxThreadIds) {
    const DWORD mine = GetCurrentThreadId();
    // Starting equal to mine makes the inequality below fail unless the thread really stored a
    // different id.
    DWORD other = mine;
    std::thread t([&] { other = GetCurrentThreadId(); });
    t.join();
    EXPECT_NE(mine, other);
    EXPECT_EQ(GetCurrentProcessId(), mine);  // the main thread's id is the process id
}

}  // namespace
