/*
 * Runs the Win32 file calls against real files in a temporary directory and compares both the
 * results and the last-error codes. The tests reach files through backslash paths given to
 * CreateFileA, DeleteFileA and FindFirstFileA, then look at the same directory through
 * std::filesystem, so a name or byte that the calls got wrong shows on disk. Each failure check
 * reads GetLastError straight after the failing call, because a later call could replace the code.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "tests/support/TestSupport.h"
#include "win32/win32.h"

namespace {

class Files : public testing::Test {
  protected:
    // The directory in Windows spelling, with backslashes.
    std::string WinPath(const std::string& name) const { return dir_.Str() + "\\" + name; }

    // Binary mode keeps \r\n as it is on disk, so the tests can compare exact bytes. A file that
    // cannot be opened gives an empty string, not an error.
    static std::string ReadAll(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static void AppendAtEnd(HANDLE file, const std::string& text) {
        // Both offset words set to all ones ask WriteFile to append at the current end of the
        // file, wherever the handle's own position stands.
        OVERLAPPED atEnd{};
        atEnd.Offset = 0xFFFFFFFF;
        atEnd.OffsetHigh = 0xFFFFFFFF;
        DWORD written = 0;
        // ASSERT_TRUE leaves only this helper when it fails; the calling test goes on.
        ASSERT_TRUE(
            WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, &atEnd));
        EXPECT_EQ(written, text.size());
    }

    kvtest::TempDir dir_;
};

TEST_F(Files, OpenAlwaysCreatesOnceAndFindsOtherLetterCase) {
    const HANDLE first =
        CreateFileA(WinPath("Day.LOG").c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // OPEN_ALWAYS succeeds either way, so the last error is the only sign of what happened:
    // ERROR_SUCCESS for a new file, ERROR_ALREADY_EXISTS for one that was found.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    const HANDLE second =
        CreateFileA(WinPath("day.log").c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    // Two handles, each at position 0: appends at the end never overwrite each other.
    AppendAtEnd(first, "one\r\n");
    AppendAtEnd(second, "two\r\n");
    AppendAtEnd(first, "three\r\n");
    EXPECT_TRUE(FlushFileBuffers(first));
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_EQ(ReadAll(dir_.Path() / "Day.LOG"), "one\r\ntwo\r\nthree\r\n");
    // On a file system that tells letter case apart, a second file here would mean that the second
    // open had created its own instead of finding Day.LOG.
    EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "day.log"));
}

TEST_F(Files, OtherLetterCaseCoversTheWindows1252Letters) {
    // CAFÉ.LOG and café.log in Windows-1252 bytes: one file, as the registry and the
    // service manager would also take them for one name.
    const HANDLE first = CreateFileA(WinPath("CAF\xC9.LOG").c_str(), GENERIC_WRITE, 0, nullptr,
                                     CREATE_NEW, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(first));
    // 0xC9 and 0xE9 are the two cases of one letter, so folding only A to Z would miss the file.
    // OPEN_EXISTING cannot create it, which makes a valid handle proof of the match.
    const HANDLE second = CreateFileA(WinPath("caf\xE9.log").c_str(), GENERIC_READ, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(second);
    EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "caf\xE9.log"));
}

TEST_F(Files, FailuresGiveTheWindowsCodes) {
    const auto open = [&](const std::string& path, DWORD access, DWORD disposition) {
        return CreateFileA(path.c_str(), access, 0, nullptr, disposition, 0, nullptr);
    };
    struct Case {
        const char* what;
        // The call is stored, not made, while the table is built. Each one then runs inside the
        // loop, directly before its own error code is read.
        std::function<HANDLE()> call;
        DWORD error;
    } cases[] = {
        {"missing file", [&] { return open(WinPath("none"), GENERIC_READ, OPEN_EXISTING); },
         ERROR_FILE_NOT_FOUND},
        {"missing directory", [&] { return open(WinPath("no\\file"), GENERIC_WRITE, OPEN_ALWAYS); },
         ERROR_PATH_NOT_FOUND},
        {"bad disposition", [&] { return open(WinPath("x"), GENERIC_WRITE, 9); },
         ERROR_INVALID_PARAMETER},
        {"directory", [&] { return open(dir_.Str(), GENERIC_READ, OPEN_EXISTING); },
         ERROR_ACCESS_DENIED},
    };
    // No handle needs closing here, since each case is expected to fail. OPEN_ALWAYS may create a
    // file but not its directory, hence ERROR_PATH_NOT_FOUND for no\file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_FALSE(DeleteFileA(WinPath("none").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(DeleteFileA(dir_.Str().c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // The missing right belongs to the handle: the file is new and was opened with GENERIC_READ
    // alone, so the write below must be refused.
    const HANDLE readOnly =
        CreateFileA(WinPath("ro").c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_FALSE(WriteFile(readOnly, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(CreateFileA(WinPath("RO").c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_TRUE(CloseHandle(readOnly));
    // The closed handle is used on purpose. No other handle is opened in between, so its value
    // cannot have been given out again.
    EXPECT_FALSE(WriteFile(readOnly, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(FlushFileBuffers(readOnly));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Files, SearchMatchesWildcardsWithoutRegardToCaseAndDeletes) {
    // Only the first two files fit the pattern below: the third has one-digit fields, the fourth
    // goes on after .log, and the fifth begins differently.
    for (const char* name : {"Kvetto 2001-01-02.log", "KVETTO 2001-01-03.LOG",
                             "Kvetto 2001-1-3.log", "Kvetto 2001-01-04.log.bak", "other.log"}) {
        kvtest::WriteFile(dir_.Path() / name, "x");
    }
    std::filesystem::create_directory(dir_.Path() / "Kvetto abcd-ef-gh.log");

    std::set<std::string> found;
    std::set<std::string> directories;
    WIN32_FIND_DATAA data;
    const HANDLE search = FindFirstFileA(WinPath("kvetto ????"
                                                 "-??"
                                                 "-??.log")
                                             .c_str(),
                                         &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // FindFirstFileA has already filled in the first match, so the body must run before
    // FindNextFileA overwrites it. Sets make the result independent of the order in which the
    // directory is listed.
    do {
        ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? directories : found)
            .insert(data.cFileName);
    } while (FindNextFileA(search, &data));
    // This code tells the normal end of the search from a search that broke off.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(search));
    EXPECT_EQ(found, (std::set<std::string>{"KVETTO 2001-01-03.LOG", "Kvetto 2001-01-02.log"}));
    // A question mark takes any character, not just digits, and directories are reported too; a
    // caller has to filter by attribute.
    EXPECT_EQ(directories, std::set<std::string>{"Kvetto abcd-ef-gh.log"});
    EXPECT_FALSE(FindClose(search));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    EXPECT_EQ(FindFirstFileA(WinPath("*.none").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(FindFirstFileA(WinPath("missing\\*").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    EXPECT_TRUE(DeleteFileA(WinPath("kvetto 2001-01-02.LOG").c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "Kvetto 2001-01-02.log"));
}

}  // namespace
