#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"
#include "win32/win32.h"

namespace {

class Profile : public testing::Test {
  protected:
    void SetUp() override {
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
    EXPECT_EQ(Read("services", "COUNT"), "2");
    EXPECT_EQ(Read("Services", "Name1"), "ToneSvcA");
    EXPECT_EQ(Read("Services", "Quoted"), "  padded  ");
    EXPECT_EQ(Read("Services", "Single"), "x");
    EXPECT_EQ(Read("Services", "Half"), "\"open");
    EXPECT_EQ(Read("Services", "Extra"), "dflt");  // only the first section of a name counts
    EXPECT_EQ(Read("Services", "NoValue"), "dflt");
    EXPECT_EQ(Read("Numbers", "Last"), "no final newline");
    EXPECT_EQ(Read("Numbers", "Empty"), "");
    EXPECT_EQ(Read("Missing", "Key", "trailing blanks go   "), "trailing blanks go");
}

TEST_F(Profile, TruncatesToTheBuffer) {
    char buffer[5];
    EXPECT_EQ(
        GetPrivateProfileStringA("Services", "Name1", "", buffer, sizeof buffer, path_.c_str()),
        4u);
    EXPECT_STREQ(buffer, "Tone");
}

TEST_F(Profile, ListsSectionsAndKeys) {
    char buffer[256];
    DWORD n = GetPrivateProfileStringA(nullptr, nullptr, "", buffer, sizeof buffer, path_.c_str());
    EXPECT_EQ(std::string(buffer, n), std::string("Services\0services\0Numbers\0", 26));
    n = GetPrivateProfileStringA("Numbers", nullptr, "", buffer, sizeof buffer, path_.c_str());
    EXPECT_EQ(std::string(buffer, n),
              std::string("Hex\0Negative\0Junk\0Partly\0Empty\0Last\0", 36));
}

TEST_F(Profile, ReadsIntegers) {
    const char* file = path_.c_str();
    EXPECT_EQ(GetPrivateProfileIntA("Services", "Count", 7, file), 2u);
    EXPECT_EQ(GetPrivateProfileIntA("Numbers", "Hex", 7, file), 31u);
    EXPECT_EQ(static_cast<int>(GetPrivateProfileIntA("Numbers", "Negative", 7, file)), -5);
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
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Profile, SurvivesBinaryGarbageAndVeryLongLines) {
    std::string garbage;
    for (int i = 0; i < 4096; ++i) {
        garbage += static_cast<char>((i * 37) % 256);
    }
    kvtest::WriteFile(dir_.Path() / "garbage.ini",
                      garbage + "\n[S]\nK=" + std::string(100000, 'v') + "\nL=ok");
    const std::string file = dir_.Str() + "/garbage.ini";
    char buffer[64];
    EXPECT_EQ(GetPrivateProfileStringA("S", "K", "", buffer, sizeof buffer, file.c_str()), 63u);
    EXPECT_EQ(GetPrivateProfileStringA("S", "L", "", buffer, sizeof buffer, file.c_str()), 2u);
    EXPECT_STREQ(buffer, "ok");
}

}  // namespace
