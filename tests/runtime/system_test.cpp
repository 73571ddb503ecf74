/*
 * Checks how a command line is split, how program arguments are numbered, and how units start and
 * finish around a program's body. The units, exit procedures and bodies defined here add a line to
 * a shared trace when they run, and a replaced display procedure collects the errors that would be
 * shown. The tests then compare both lists, so they check the order of events and not just the
 * results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/SysUtils.h"
#include "runtime/System.h"
#include "win32/kernel/command_line.h"

namespace {

using Args = std::vector<std::string>;

// One split serves the program's arguments, a service's ImagePath and multi-argument
// settings: what a line means must not depend on who reads it.
TEST(SplitCommandLine, FollowsTheWindowsRules) {
    struct Case {
        const char* line;
        Args expected;
    };
    // Quotes group blanks and are dropped, and they may open or close inside an argument:
    // -start:"Tone A"x becomes -start:Tone Ax. A quoted stretch left open runs to the end of the
    // line. No case yields an empty argument.
    const Case cases[] = {
        {"prog", {"prog"}},
        {"prog a b", {"prog", "a", "b"}},
        {"  prog\t a \x01 b  ", {"prog", "a", "b"}},  // control characters separate too
        {"prog \"-start:Tone A\"", {"prog", "-start:Tone A"}},
        {"prog -start:\"Tone A\"x", {"prog", "-start:Tone Ax"}},
        {"prog \"\" a", {"prog", "a"}},      // an empty pair between arguments
        {"prog \"\"\"\" a", {"prog", "a"}},  // two empty pairs
        {"prog a\"\"b", {"prog", "ab"}},     // inside an argument it just vanishes
        {"prog \"unclosed stretch", {"prog", "unclosed stretch"}},
        {"\"C:\\Program Files\\x.exe\" -Install", {"C:\\Program Files\\x.exe", "-Install"}},
        {"prog caf\xE9", {"prog", "caf\xE9"}},  // 8-bit characters are ordinary
        {"", {}},
        {"   ", {}},
        {"prog \"\"", {"prog"}},                     // a trailing empty pair
        {"-o \"A=b c\" -v", {"-o", "A=b c", "-v"}},  // ssh options as a setting holds them
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kvwin32::SplitCommandLine(c.line), c.expected) << "command line: " << c.line;
    }
}

TEST(ParamStr, NumbersArgumentsFromOneAndGivesTheExecutableAtZero) {
    // The first entry must not come back: index 0 gives the path of the running test program, and
    // the count leaves it out.
    const char* argv[] = {"ignored", "-a", "b"};
    kv::SetArgs(3, argv);
    EXPECT_EQ(kv::ParamCount(), 2);
    EXPECT_EQ(kv::ParamStr(1), "-a");
    EXPECT_EQ(kv::ParamStr(2), "b");
    // An index out of range, negative ones included, gives an empty string and no error.
    EXPECT_EQ(kv::ParamStr(3), "");
    EXPECT_EQ(kv::ParamStr(-1), "");
    EXPECT_NE(kv::ParamStr(0).find("runtime_test"), std::string::npos) << kv::ParamStr(0);
    // Replaces the arguments set above; the first word is again the program and is not counted.
    kv::SetArgsFromCommandLine("prog \"x y\" z");
    EXPECT_EQ(kv::ParamCount(), 2);
    EXPECT_EQ(kv::ParamStr(1), "x y");
}

// Units that record what they do.
std::vector<std::string> g_trace;

void InitA() {
    g_trace.push_back("init A");
}
void FinA() {
    g_trace.push_back("fin A");
}
void InitB() {
    g_trace.push_back("init B");
}
void FinB() {
    g_trace.push_back("fin B");
}
// Logs before it throws, so the trace shows that the start was tried.
void InitFails() {
    g_trace.push_back("init C");
    throw kv::Exception("C cannot start");
}
void ExitOne() {
    g_trace.push_back("exit 1");
}
void ExitTwo() {
    g_trace.push_back("exit 2");
}
void ExitRaises() {
    g_trace.push_back("exit raises");
    throw kv::Exception("exit failed");
}

const kv::UnitInfo kUnitA{"A", InitA, FinA};
const kv::UnitInfo kUnitB{"B", InitB, FinB};
// Either procedure of a unit may be null; such a unit leaves nothing in the trace.
const kv::UnitInfo kUnitNoWork{"N", nullptr, nullptr};
const kv::UnitInfo kUnitFails{"C", InitFails, nullptr};
void InitD() {
    g_trace.push_back("init D");
}
// Needs are listed by the name in a unit's first member. Units without needs leave the fourth
// member out.
constexpr const char* kNeedsAB[] = {"A", "B"};
const kv::UnitInfo kUnitNeedsAB{"D", InitD, nullptr, kNeedsAB};

std::vector<std::string> g_shown;
void RecordShown(const std::exception& e) {
    g_shown.push_back(e.what());
}

// The trace and the shown errors are global, so they are emptied before each test. Setting a null
// display procedure afterwards brings back the default one, which the last test of this file
// checks.
class UnitsTest : public testing::Test {
  protected:
    void SetUp() override {
        g_trace.clear();
        g_shown.clear();
        kv::SetShowExceptionProc(RecordShown);
    }
    void TearDown() override { kv::SetShowExceptionProc(nullptr); }
};

TEST_F(UnitsTest, StartInOrderOnceAndFinaliseInReverse) {
    // Unit A is listed twice but starts and finishes once.
    const kv::UnitInfo units[] = {kUnitA, kUnitNoWork, kUnitB, kUnitA};
    kv::InitializeUnits(units);
    kv::InitializeUnits(units);  // already started: nothing happens
    kv::FinalizeUnits();
    kv::FinalizeUnits();  // already finalised: nothing happens
    EXPECT_EQ(g_trace, (Args{"init A", "init B", "fin B", "fin A"}));
}

TEST_F(UnitsTest, AFailedStartFinalisesTheStartedUnitsAndPassesTheError) {
    // C throws, so B and A are finalised in reverse and N is never reached. C itself did not start
    // and is not finalised.
    const kv::UnitInfo units[] = {kUnitA, kUnitB, kUnitFails, kUnitNoWork};
    EXPECT_THROW(kv::InitializeUnits(units), kv::Exception);
    EXPECT_EQ(g_trace, (Args{"init A", "init B", "init C", "fin B", "fin A"}));
}

TEST_F(UnitsTest, ExitProceduresRunLastAddedFirstAndSurviveAnError) {
    // They run in the order Two, Raises, One. The error of the second goes to the display
    // procedure, and ExitOne still runs.
    kv::AddExitProc(ExitOne);
    kv::AddExitProc(ExitRaises);
    kv::AddExitProc(ExitTwo);
    kv::RunExitProcs();
    kv::RunExitProcs();  // the chain is empty now
    EXPECT_EQ(g_trace, (Args{"exit 2", "exit raises", "exit 1"}));
    EXPECT_EQ(g_shown, (Args{"exit failed"}));
}

// Adds its exit procedure before throwing, so the test can see that it still runs after the error.
int BodyThatRaises() {
    kv::AddExitProc(ExitOne);
    g_trace.push_back("body");
    throw kv::Exception("body failed");
}

int BodyThatSucceeds() {
    g_trace.push_back("body");
    return 0;
}

TEST_F(UnitsTest, AUnitStartsOnlyAfterTheUnitsItNeeds) {
    // A need is checked against the units started so far, not against the whole list. In the
    // second case B is listed but comes after D, so D fails, A is finalised, the body is skipped
    // and the code is 1. In the third case two units are absent, and the message names just the
    // first, A.
    const struct {
        std::vector<kv::UnitInfo> units;
        int exitCode;
        Args trace;
        Args shown;
    } cases[] = {
        {{kUnitA, kUnitB, kUnitNeedsAB},
         0,
         {"init A", "init B", "init D", "body", "fin B", "fin A"},
         {}},
        {{kUnitA, kUnitNeedsAB, kUnitB},
         1,
         {"init A", "fin A"},
         {"Unit D needs unit B, which was not started"}},
        {{kUnitNeedsAB, kUnitA, kUnitB}, 1, {}, {"Unit D needs unit A, which was not started"}},
    };
    // Shaped like the arguments of main: writable strings with a null pointer at the end.
    char arg0[] = "prog";
    char* argv[] = {arg0, nullptr};
    for (const auto& c : cases) {
        // SetUp runs once per test and not per case, so the lists are emptied here.
        g_trace.clear();
        g_shown.clear();
        EXPECT_EQ(kv::RunProgram(1, argv, c.units, BodyThatSucceeds), c.exitCode);
        EXPECT_EQ(g_trace, c.trace);
        EXPECT_EQ(g_shown, c.shown);
    }
}

TEST_F(UnitsTest, RunProgramShowsAnEscapedErrorAndEndsWithCodeOne) {
    const kv::UnitInfo units[] = {kUnitA, kUnitB};
    char arg0[] = "prog";
    char* argv[] = {arg0, nullptr};
    EXPECT_EQ(kv::RunProgram(1, argv, units, BodyThatRaises), 1);
    // Exit procedures run before finalisation, also on the error path.
    EXPECT_EQ(g_trace, (Args{"init A", "init B", "body", "exit 1", "fin B", "fin A"}));
    EXPECT_EQ(g_shown, (Args{"body failed"}));
}

// Halt must not be caught by a handler for std::exception, nor return. Either would add a line
// that the test below does not expect.
int BodyThatHalts() {
    kv::AddExitProc(ExitOne);
    g_trace.push_back("body");
    try {
        kv::Halt(7);
    } catch (const std::exception&) {
        g_trace.push_back("caught as an error");
    }
    g_trace.push_back("after Halt");
    return 0;
}

TEST_F(UnitsTest, HaltEndsTheBodyPastErrorHandlersWithItsCode) {
    const kv::UnitInfo units[] = {kUnitA, kUnitB};
    char arg0[] = "prog";
    char* argv[] = {arg0, nullptr};
    // The code given to Halt becomes the program's code. Exit procedures and finalisation run as
    // after a normal end, and nothing is shown as an error.
    EXPECT_EQ(kv::RunProgram(1, argv, units, BodyThatHalts), 7);
    EXPECT_EQ(g_trace, (Args{"init A", "init B", "body", "exit 1", "fin B", "fin A"}));
    EXPECT_TRUE(g_shown.empty());
}

TEST_F(UnitsTest, RunProgramEndsWithCodeOneWhenAUnitCannotStart) {
    const kv::UnitInfo units[] = {kUnitA, kUnitFails};
    char arg0[] = "prog";
    char* argv[] = {arg0, nullptr};
    EXPECT_EQ(kv::RunProgram(1, argv, units, BodyThatSucceeds), 1);
    // There is no "body" line: after a failed start the body is not run.
    EXPECT_EQ(g_trace, (Args{"init A", "init C", "fin A"}));
    EXPECT_EQ(g_shown, (Args{"C cannot start"}));
}

}  // namespace

namespace {

TEST(ShowException, DefaultWritesOneLineNamingTheProgram) {
    kv::SetShowExceptionProc(nullptr);
    testing::internal::CaptureStderr();
    // The line break in the message becomes a blank, so each error takes one line of the output.
    kv::ShowException(kv::Exception("Win32 Error.  Code: 5.\nAccess is denied"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "runtime_test: Win32 Error.  Code: 5. Access is denied\n");
}

}  // namespace
