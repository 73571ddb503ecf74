// The service-manager calls at their edges against Wine's manager: the rows of the table
// where Wine answers as Windows does. The rows that need a service program run on Linux.
#include <gtest/gtest.h>

#include "tests/services/ScmEdgeCases.h"

namespace kvtest {
namespace {

TEST(ScmEdgesWineTest, TheCallsAnswerAtTheirEdgesAsWindowsDoes) {
    EdgeSetup setup;
    setup.manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(setup.manager, nullptr) << GetLastError();
    // Never started: any program serves as the image of the registered services.
    ASSERT_TRUE(PrepareEdges(setup, "C:\\windows\\system32\\notepad.exe")) << GetLastError();
    for (const EdgeCase& row : EdgeCases()) {
        if (row.wine == Wine::kAgrees) {
            EXPECT_EQ(row.call(setup), row.expected) << row.what;
        }
    }
    ForgetEdges(setup);
    CloseServiceHandle(setup.manager);
}

}  // namespace
}  // namespace kvtest
