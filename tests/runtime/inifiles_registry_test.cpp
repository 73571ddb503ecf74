// TIniFile and TRegistry; these run on Windows too, over the system's own operations.
#include <gtest/gtest.h>

#include <string>

#include "runtime/IniFiles.h"
#include "runtime/Registry.h"
#include "tests/support/TestSupport.h"

namespace {

TEST(IniFile, ReadsIntegersInDecimalAndHexadecimal) {
    kvtest::TempDir dir;
    // The -99 passed as default below occurs nowhere in this text, so getting it back proves that
    // the value was missing or refused.
    kvtest::WriteFile(dir.Path() / "n.ini",
                      "[N]\nDec=42\nNeg=-7\nHex1=0x1F\nHex2=0X1f\nHex3=$FF\nAll=$FFFFFFFF\n"
                      "Junk=abc\nPartly=12abc\nEmpty=\nBig=2147483648\nLowest=-2147483648\n");
    const kv::TIniFile ini((dir.Path() / "n.ini").string());
    // Hexadecimal takes the full 32-bit pattern, so $FFFFFFFF reads as -1. Decimal must fit a
    // signed 32-bit integer: 2147483648 is one too many and gives the default, while -2147483648
    // still fits. Trailing letters spoil the whole number; 12abc does not read as 12.
    struct Case {
        const char* ident;
        int expected;
    } cases[] = {{"Dec", 42},    {"Neg", -7},  {"Hex1", 31},     {"Hex2", 31},
                 {"Hex3", 255},  {"All", -1},  {"Junk", -99},    {"Partly", -99},
                 {"Empty", -99}, {"Big", -99}, {"Missing", -99}, {"Lowest", INT32_MIN}};
    for (const Case& c : cases) {
        EXPECT_EQ(ini.ReadInteger("N", c.ident, -99), c.expected) << c.ident;
    }
}

TEST(IniFile, WritesReadsAndDeletes) {
    kvtest::TempDir dir;
    kv::TIniFile ini((dir.Path() / "KvettoTone.INI").string());
    ini.WriteString("Services", "Name1", "ToneSvcA");
    ini.WriteInteger("Services", "Count", -3);
    // Section and key are found without regard to case, while the value keeps its own.
    EXPECT_EQ(ini.ReadString("services", "name1", ""), "ToneSvcA");
    EXPECT_EQ(ini.ReadInteger("Services", "Count", 0), -3);
    ini.DeleteKey("Services", "Name1");
    EXPECT_EQ(ini.ReadString("Services", "Name1", "gone"), "gone");
    ini.EraseSection("Services");
    EXPECT_EQ(ini.ReadInteger("Services", "Count", 5), 5);
}

TEST(IniFile, AFailedWriteNamesTheFile) {
    kvtest::TempDir dir;
    // The directory "missing" is never created, so the file cannot be. The constructor stands
    // outside the try block because only the write is expected to throw.
    const std::string name = (dir.Path() / "missing" / "x.ini").string();
    kv::TIniFile ini(name);
    try {
        ini.WriteString("S", "K", "V");
        FAIL() << "no exception";
    } catch (const kv::EIniFileException& e) {
        EXPECT_EQ(e.Message(), "Unable to write to " + name);
    }
}

// The tests of this fixture work on one real key under the current user, so each must leave it
// removed for the next.
class RegistryClass : public testing::Test {
  protected:
    // The inner key goes first, since plain key deletion in Windows refuses a key that still has
    // subkeys. This runs after a failed assertion as well.
    void TearDown() override {
        kv::TRegistry reg;
        reg.DeleteKey("\\Software\\KvettoTest\\Values");
        reg.DeleteKey("\\Software\\KvettoTest");
    }
};

TEST_F(RegistryClass, OpensWritesAndReadsBack) {
    kv::TRegistry reg;
    EXPECT_EQ(reg.RootKey(), HKEY_CURRENT_USER);
    // With false nothing is created, so this holds only if no earlier run left the key behind.
    EXPECT_FALSE(reg.OpenKey("Software\\KvettoTest\\Values", false));
    ASSERT_TRUE(reg.OpenKey("Software\\KvettoTest\\Values", true));
    EXPECT_EQ(reg.CurrentPath(), "Software\\KvettoTest\\Values");
    reg.WriteString("Name", "ToneSvcA");
    reg.WriteInteger("Count", -2);
    reg.CloseKey();
    EXPECT_EQ(reg.CurrentKey(), nullptr);

    // A second object with read access shows that the values were stored under the key and not
    // just held by the writer.
    kv::TRegistry reader(KEY_READ);
    ASSERT_TRUE(reader.OpenKeyReadOnly("software\\kvettotest\\values"));
    EXPECT_EQ(reader.ReadString("NAME"), "ToneSvcA");
    EXPECT_EQ(reader.ReadInteger("count"), -2);
    // A missing string reads as empty, whereas a missing integer throws, as the next test checks.
    EXPECT_EQ(reader.ReadString("Missing"), "");
    EXPECT_TRUE(reader.ValueExists("Name"));
    EXPECT_FALSE(reader.ValueExists("Missing"));
}

TEST_F(RegistryClass, ErrorsNameTheValue) {
    kv::TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software\\KvettoTest\\Values", true));
    reg.WriteString("Text", "abc");
    reg.WriteInteger("Number", 1);
    // Both returns must have one type for the lambda's result to be deduced, hence the explicit
    // std::string at the end.
    const auto message = [](auto&& action) {
        try {
            action();
        } catch (const kv::ERegistryException& e) {
            return e.Message();
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message([&] { reg.ReadInteger("Missing"); }), "Failed to get data for 'Missing'");
    EXPECT_EQ(message([&] { reg.ReadInteger("Text"); }), "Invalid data type for 'Text'");
    EXPECT_EQ(message([&] { reg.ReadString("Number"); }), "Invalid data type for 'Number'");

    // The key is open for reading only, so the write is refused; the last check shows that the old
    // text survived.
    kv::TRegistry reader(KEY_READ);
    ASSERT_TRUE(reader.OpenKeyReadOnly("Software\\KvettoTest\\Values"));
    EXPECT_EQ(message([&] { reader.WriteString("Text", "x"); }), "Failed to set data for 'Text'");
    EXPECT_EQ(reader.ReadString("Text"), "abc");
}

}  // namespace
