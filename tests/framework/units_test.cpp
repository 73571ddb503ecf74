// A host whose unit list leaves out a unit that another needs: one line naming both, exit
// code 1, and the program's body never runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/Kvetto_EventList.h"
#include "framework/Kvetto_NTService.h"
#include "platform/Kvetto_EventLog.h"
#include "platform/Kvetto_WinSvc.h"
#include "platform/Kvetto_WinVer.h"
#include "runtime/Forms.h"
#include "runtime/System.h"

namespace {

// Set by Body and cleared before each case, so it tells whether this run got as far as the body.
bool g_bodyRan = false;

// Uses ServiceApplication without a null check, so it may run only once the units are started;
// after a refused start that pointer is null.
int Body() {
    g_bodyRan = true;
    kv::ServiceApplication->Initialize();
    return 0;
}

TEST(HostUnits, AMissingUnitIsNamedWithTheUnitThatNeedsItAndTheProgramEndsWithOne) {
    const struct {
        // The name of the unit to leave out; "" equals no unit's name, so nothing is dropped. A
        // null line marks the case that must succeed.
        const char* left;
        const char* line;
    } cases[] = {
        {"Kvetto_WinVer", "Unit Kvetto_WinSvc needs unit Kvetto_WinVer, which was not started"},
        {"Kvetto_WinSvc", "Unit Kvetto_NTService needs unit Kvetto_WinSvc, which was not started"},
        {"Forms", "Unit Kvetto_NTService needs unit Forms, which was not started"},
        {"Kvetto_EventList",
         "Unit Kvetto_NTService needs unit Kvetto_EventList, which was not started"},
        {"Kvetto_EventLog",
         "Unit Kvetto_NTService needs unit Kvetto_EventLog, which was not started"},
        {"", nullptr},  // the full list runs the body
    };
    // A unit stands after those it needs: Kvetto_WinSvc follows Kvetto_WinVer, and
    // Kvetto_NTService comes last.
    const kv::UnitInfo all[] = {kv::Kvetto_WinVer_Unit,   kv::Kvetto_WinSvc_Unit,
                                kv::Forms_Unit,           kv::Kvetto_EventList_Unit,
                                kv::Kvetto_EventLog_Unit, kv::Kvetto_NTService_Unit};
    char arg0[] = "units_test";
    char* argv[] = {arg0, nullptr};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left);
        std::vector<kv::UnitInfo> units;
        for (const kv::UnitInfo& unit : all) {
            // Made a std::string so that the text is compared and not the pointers.
            if (std::string(unit.name) != c.left) {
                units.push_back(unit);
            }
        }
        g_bodyRan = false;
        testing::internal::CaptureStderr();
        const int exitCode = kv::RunProgram(1, argv, units, Body);
        const std::string shown = testing::internal::GetCapturedStderr();
        if (c.line == nullptr) {
            EXPECT_EQ(exitCode, 0);
            EXPECT_TRUE(g_bodyRan);
            EXPECT_EQ(shown, "");
        } else {
            EXPECT_EQ(exitCode, 1);
            EXPECT_FALSE(g_bodyRan);
            // The whole output is compared, so a second complaint would fail the case too. The
            // prefix is the program name from argv[0].
            EXPECT_EQ(shown, "units_test: " + std::string(c.line) + "\n");
            EXPECT_EQ(kv::ServiceApplication, nullptr);  // nothing was left started
        }
    }
}

}  // namespace
