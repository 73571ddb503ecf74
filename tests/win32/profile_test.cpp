/*
 * Tests the INI file calls: how values, integers and lists of names are read, and how an update
 * changes the file. The Profile fixture writes one file full of awkward cases for the reading
 * tests, while the ProfileWrite tests build their own files and mostly compare whole contents or
 * read the values back. Paths are often given in other letter case than the file on disk, so
 * finding the right file is tested along the way.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/TestSupport.h"
#include "win32/win32.h"

namespace {

class Profile : public testing::Test {
  protected:
    void SetUp() override {
        // The text mixes \r\n with \n and repeats both a key and a section. Each later copy
        // carries a value that says it loses, so a wrong pick shows in the failure message.
        kvtest::WriteFile(dir_.Path() / "KvettoTone.INI",
                          "[Services]\r\n"
                          "  Count = 2 \r\n"
                          "Name1=ToneSvcA\r\n"
                          "Quoted=\"  padded  \"\r\n"
                          "Single='x'\r\n"
                          "Half=\"open\r\n"
                          "NoValue\r\n"
                          "name1=second key loses\r\n"
                          "[ services ]\r\n"
                          "Extra=second section loses\r\n"
                          "[Numbers]\n"
                          "Hex=0x1F\n"
                          "Negative=-5\n"
                          "Junk=abc\n"
                          "Partly=12abc\n"
                          "Empty=\n"
                          "Last=no final newline");
        path_ = (dir_.Path() / "kvettotone.ini").string();  // other letter case on purpose
    }

    // The size passed on must not exceed the 256 bytes of the local buffer. Each read also checks
    // that the returned count is the text length without the terminator.
    std::string Read(const char* section, const char* key, const char* fallback = "dflt",
                     DWORD size = 256) {
        char buffer[256];
        const DWORD n =
            GetPrivateProfileStringA(section, key, fallback, buffer, size, path_.c_str());
        EXPECT_EQ(n, std::string(buffer).size());
        return buffer;
    }

    kvtest::TempDir dir_;
    std::string path_;
};

TEST_F(Profile, ReadsValuesWithTheWindowsRules) {
    // The line is "  Count = 2 " in the file: blanks around key and value are dropped, and letter
    // case is ignored in both names.
    EXPECT_EQ(Read("services", "COUNT"), "2");
    EXPECT_EQ(Read("Services", "Name1"), "ToneSvcA");
    // One pair of quotes is removed and the blanks inside it stay; this is how a value keeps
    // blanks at its ends.
    EXPECT_EQ(Read("Services", "Quoted"), "  padded  ");
    EXPECT_EQ(Read("Services", "Single"), "x");
    // A quote without its partner is part of the value.
    EXPECT_EQ(Read("Services", "Half"), "\"open");
    EXPECT_EQ(Read("Services", "Extra"), "dflt");  // only the first section of a name counts
    // A line without an equals sign does not count as a key, so the default is returned.
    EXPECT_EQ(Read("Services", "NoValue"), "dflt");
    EXPECT_EQ(Read("Numbers", "Last"), "no final newline");
    // The key exists with nothing after the equals sign, so the result is empty and not the
    // default.
    EXPECT_EQ(Read("Numbers", "Empty"), "");
    EXPECT_EQ(Read("Missing", "Key", "trailing blanks go   "), "trailing blanks go");
}

TEST_F(Profile, TruncatesToTheBuffer) {
    char buffer[5];
    // ToneSvcA has 8 characters; 5 bytes hold 4 of them and the terminator, and the count is what
    // was copied, not the full length.
    EXPECT_EQ(
        GetPrivateProfileStringA("Services", "Name1", "", buffer, sizeof buffer, path_.c_str()),
        4u);
    EXPECT_STREQ(buffer, "Tone");
}

TEST_F(Profile, ListsSectionsAndKeys) {
    char buffer[256];
    DWORD n = GetPrivateProfileStringA(nullptr, nullptr, "", buffer, sizeof buffer, path_.c_str());
    // Each name ends in a null, which gives 9 + 9 + 8 = 26; the extra null that closes the list is
    // not counted. Both copies of the section are listed, although reads use only the first. The
    // explicit length is needed because the text contains nulls.
    EXPECT_EQ(std::string(buffer, n), std::string("Services\0services\0Numbers\0", 26));
    n = GetPrivateProfileStringA("Numbers", nullptr, "", buffer, sizeof buffer, path_.c_str());
    // 4 + 9 + 5 + 7 + 6 + 5 = 36, in file order.
    EXPECT_EQ(std::string(buffer, n),
              std::string("Hex\0Negative\0Junk\0Partly\0Empty\0Last\0", 36));
}

TEST_F(Profile, ReadsIntegers) {
    const char* file = path_.c_str();
    EXPECT_EQ(GetPrivateProfileIntA("Services", "Count", 7, file), 2u);
    EXPECT_EQ(GetPrivateProfileIntA("Numbers", "Hex", 7, file), 31u);
    // The call returns an unsigned number, so a negative value has to be cast back.
    EXPECT_EQ(static_cast<int>(GetPrivateProfileIntA("Numbers", "Negative", 7, file)), -5);
    // The default of 7 is for a missing key only. Text without leading digits gives 0, and 12abc
    // gives the 12 it begins with.
    EXPECT_EQ(GetPrivateProfileIntA("Numbers", "Junk", 7, file), 0u);
    EXPECT_EQ(GetPrivateProfileIntA("Numbers", "Partly", 7, file), 12u);
    EXPECT_EQ(GetPrivateProfileIntA("Numbers", "Missing", 7, file), 7u);
}

TEST_F(Profile, AMissingFileGivesTheDefaultAndFileNotFound) {
    char buffer[16];
    const std::string missing = dir_.Str() + "/none.ini";
    EXPECT_EQ(GetPrivateProfileStringA("a", "b", "def", buffer, sizeof buffer, missing.c_str()),
              3u);
    EXPECT_STREQ(buffer, "def");
    // The last error is what tells a missing file from a missing key, since both return the
    // default.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Profile, SurvivesBinaryGarbageAndVeryLongLines) {
    std::string garbage;
    // 37 is odd, so each run of 256 steps yields every byte value once, nulls, brackets and line
    // breaks included.
    for (int i = 0; i < 4096; ++i) {
        garbage += static_cast<char>((i * 37) % 256);
    }
    kvtest::WriteFile(dir_.Path() / "garbage.ini",
                      garbage + "\n[S]\nK=" + std::string(100000, 'v') + "\nL=ok");
    const std::string file = dir_.Str() + "/garbage.ini";
    char buffer[64];
    // Only 63 characters fit beside the terminator. The next read shows that the rest of the long
    // line was skipped properly and not taken for a new line.
    EXPECT_EQ(GetPrivateProfileStringA("S", "K", "", buffer, sizeof buffer, file.c_str()), 63u);
    EXPECT_EQ(GetPrivateProfileStringA("S", "L", "", buffer, sizeof buffer, file.c_str()), 2u);
    EXPECT_STREQ(buffer, "ok");
}

// Each update changes only its own line(s); everything else, binary garbage and the
// missing final line break included, stays byte for byte.
TEST(ProfileWrite, UpdatesKeepEveryUntouchedLine) {
    kvtest::TempDir dir;
    // The length is given because the text contains a null, at which the plain constructor would
    // stop.
    const std::string garbage("\x01\xff\x00\x80 =[\r\n", 9);
    const std::string longLine(100000, 'v');
    const std::string original =
        "; comment\r\n" + garbage + "[A]\r\nKey=old\r\n  other = 1\r\n\r\n" +
        "[B]\r\nlong=" + longLine + "\r\n[a]\r\nKey=second\r\n[C]\r\nlast=x";
    // A null value deletes the key, and a null key deletes the section. Replacing touches only the
    // first section of that name, so Key=second stays, while deleting a section removes [A] and
    // [a] alike. When the last line has no line break, one is added before the new text, so last=x
    // does not run into more=y.
    struct Case {
        const char* what;
        const char* section;
        const char* key;
        const char* value;
        std::string expected;
    } cases[] = {
        {"replace", "a", "KEY", "new",
         "; comment\r\n" + garbage + "[A]\r\nKey=new\r\n  other = 1\r\n\r\n[B]\r\nlong=" +
             longLine + "\r\n[a]\r\nKey=second\r\n[C]\r\nlast=x"},
        {"add to a section", "B", "added", "2",
         "; comment\r\n" + garbage + "[A]\r\nKey=old\r\n  other = 1\r\n\r\n[B]\r\nlong=" +
             longLine + "\r\nadded=2\r\n[a]\r\nKey=second\r\n[C]\r\nlast=x"},
        {"add after a last line without line break", "C", "more", "y",
         "; comment\r\n" + garbage + "[A]\r\nKey=old\r\n  other = 1\r\n\r\n[B]\r\nlong=" +
             longLine + "\r\n[a]\r\nKey=second\r\n[C]\r\nlast=x\r\nmore=y\r\n"},
        {"new section", "New", "k", "v", original + "\r\n[New]\r\nk=v\r\n"},
        {"delete a key", "A", "other", nullptr,
         "; comment\r\n" + garbage + "[A]\r\nKey=old\r\n\r\n[B]\r\nlong=" + longLine +
             "\r\n[a]\r\nKey=second\r\n[C]\r\nlast=x"},
        {"delete a section, every copy of it", "A", nullptr, nullptr,
         "; comment\r\n" + garbage + "[B]\r\nlong=" + longLine + "\r\n[C]\r\nlast=x"},
        {"delete what is not there", "A", "none", nullptr, original},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.Path() / "Update.INI";
        // Written afresh for each case, so no case depends on the one before it.
        kvtest::WriteFile(path, original);
        // Named in other letter case and with a backslash: the same file is updated.
        const std::string name = dir.Str() + "\\update.ini";
        EXPECT_TRUE(WritePrivateProfileStringA(c.section, c.key, c.value, name.c_str()));
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.expected);
        // A file under this spelling would mean that the update had made a copy instead of
        // changing Update.INI.
        EXPECT_FALSE(std::filesystem::exists(dir.Path() / "update.ini"));
    }
}

TEST(ProfileWrite, CreatesTheFileAndReadsBackWhatItWrote) {
    kvtest::TempDir dir;
    const std::string file = dir.Str() + "/KvettoTone.DAT";
    ASSERT_TRUE(WritePrivateProfileStringA("ToneSvcA", "ThreadId", "1234", file.c_str()));
    // Same key in another section: the second write must leave the first one's value alone, which
    // the two reads below confirm.
    ASSERT_TRUE(WritePrivateProfileStringA("ToneSvcB", "ThreadId", "99", file.c_str()));
    EXPECT_EQ(
        GetPrivateProfileIntA("tonesvca", "threadid", 0, (dir.Str() + "/kvettotone.dat").c_str()),
        1234u);
    EXPECT_EQ(GetPrivateProfileIntA("ToneSvcB", "ThreadId", 0, file.c_str()), 99u);
    // A name without a directory lives in the Windows directory.
    ASSERT_TRUE(WritePrivateProfileStringA("S", "K", "V", "kvtest.ini"));
    char windows[MAX_PATH];
    ASSERT_GT(GetWindowsDirectoryA(windows, sizeof windows), 0u);
    EXPECT_TRUE(std::filesystem::exists(std::string(windows) + "/kvtest.ini"));
}

TEST(ProfileWrite, RefusesWhatWouldBreakTheFileAndReportsFailures) {
    kvtest::TempDir dir;
    const std::string file = dir.Str() + "/x.ini";
    // A line break in a value would start a new line of the file, and a bracket in a section name
    // would end its header early. The last case shows that a missing directory is reported, not
    // created. The file pointers borrow from the string above, which must outlive the table.
    struct Case {
        const char* section;
        const char* key;
        const char* value;
        const char* file;
        DWORD error;
    } cases[] = {
        {"S", "K", "two\r\nlines", file.c_str(), ERROR_INVALID_PARAMETER},
        {"S]", "K", "v", file.c_str(), ERROR_INVALID_PARAMETER},
        {nullptr, "K", "v", file.c_str(), ERROR_INVALID_PARAMETER},
        {"S", "K", "v", "/nonexistent-dir/x.ini", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Three cases in a row expect the same code, so without this reset a call that set none
        // could pass on the code of the previous case.
        SetLastError(0);
        EXPECT_FALSE(WritePrivateProfileStringA(c.section, c.key, c.value, c.file));
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The refusals come before the file is created, so not even an empty one is left behind.
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
