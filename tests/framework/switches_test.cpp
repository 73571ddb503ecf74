/*
 * Checks how command-line switches are looked up, with and without a value. Tables of argument
 * lists are installed as the program's arguments, then searched by FindSwitchValue or FindSwitch,
 * and the results are compared with the row. The arguments are state shared by the whole process,
 * so a test installs its own before it asks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/Kvetto_NTService.h"
#include "runtime/System.h"

namespace {

// SetArgs must not hold on to these pointers: argv is gone when this returns, and the callers
// search afterwards. "host" fills the program-name slot, so an empty list still gives a count of
// 1.
void UseArgs(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"host"};
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    kv::SetArgs(static_cast<int>(argv.size()), argv.data());
}

struct ValueCase {
    std::vector<std::string> args;
    const char* name;
    bool found;
    std::string value;
};

TEST(FindSwitchValue, Cases) {
    // The prefix takes 7 characters, and only the first 255 of the argument count, so 255 - 7 =
    // 248 characters of value come back.
    const std::string longArg = "-start:" + std::string(293, 'v');  // 300 characters
    const ValueCase cases[] = {
        {{"-start:ToneSvcA"}, "start", true, "ToneSvcA"},
        {{"/START=ToneSvcA"}, "start", true, "ToneSvcA"},
        {{"-start:"}, "start", true, ""},
        {{"-start"}, "start", false, ""},
        {{"-startup:x"}, "start", false, ""},
        {{"-start:a=b"}, "start", true, "a=b"},
        {{"-start:A:B"}, "start", true, "A:B"},
        {{"--start:x"}, "start", false, ""},
        {{"start:x"}, "start", false, ""},
        {{"-sta"}, "start", false, ""},
        {{""}, "start", false, ""},
        {{"-start:one", "-start:two"}, "start", true, "one"},
        {{"-x", "/Start:Case Kept"}, "start", true, "Case Kept"},
        {{"-USER=.\\svc", "-PASSWORD:p=w"}, "password", true, "p=w"},
        {{longArg}, "start", true, std::string(248, 'v')},
        {{}, "start", false, ""},
    };
    for (const ValueCase& c : cases) {
        UseArgs(c.args);
        // Filled beforehand to show that a miss empties the value: the rows with found false
        // expect "", not "stale".
        std::string value = "stale";
        EXPECT_EQ(kv::FindSwitchValue(c.name, value), c.found)
            << c.name << " in " << (c.args.empty() ? "(none)" : c.args[0]);
        EXPECT_EQ(value, c.value) << c.name << " in " << (c.args.empty() ? "(none)" : c.args[0]);
    }
}

TEST(FindSwitch, Cases) {
    struct Case {
        std::vector<std::string> args;
        std::string name;
        bool found;
    };
    const Case cases[] = {
        {{"-Install"}, "Install", true},
        {{"/install"}, "Install", true},
        {{"-INSTALL"}, "Install", true},
        {{"Install"}, "Install", false},
        {{"-Installer"}, "Install", false},
        {{"-Install:1"}, "Install", false},
        {{"-Debug"}, "Debug", true},
        {{"/DEBUG"}, "Debug", true},
        {{"-Debug:1"}, "Debug", false},
        {{"/Debugger"}, "Debug", false},
        {{"-x", "-y", "/debug"}, "Debug", true},
        {{"--Debug"}, "Debug", false},
        {{"-"}, "Debug", false},
        {{""}, "Debug", false},
        {{}, "Debug", false},
        // Only the first 255 characters take part: a long name cannot match a longer
        // argument, and the working copy of this one equals the pattern.
        {{"-" + std::string(254, 'n') + "tail"}, std::string(254, 'n'), true},
    };
    for (const Case& c : cases) {
        UseArgs(c.args);
        EXPECT_EQ(kv::FindSwitch(c.name), c.found) << (c.args.empty() ? "(none)" : c.args.back());
    }
}

TEST(FindSwitchValue, QuotedArgumentArrivesWholeWithoutTheQuotes) {
    // The quotes enclose the whole switch, dash included; without them the space would end the
    // argument after "Tone".
    kv::SetArgsFromCommandLine("KvettoTone.exe \"-start:Tone A\" -Debug");
    std::string value;
    EXPECT_TRUE(kv::FindSwitchValue("start", value));
    EXPECT_EQ(value, "Tone A");
    EXPECT_TRUE(kv::FindSwitch("debug"));
}

TEST(FindSwitch, ExamineTheArgumentsAnewOnEveryCall) {
    UseArgs({"-Install"});
    EXPECT_TRUE(kv::FindSwitch("Install"));
    // "-UnInstall" contains "Install", so this also shows that the name must match from its first
    // letter.
    UseArgs({"-UnInstall"});
    EXPECT_FALSE(kv::FindSwitch("Install"));
    EXPECT_TRUE(kv::FindSwitch("uninstall"));
}

}  // namespace
