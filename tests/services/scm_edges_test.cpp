// The service-manager calls at their edges against kvetto-scm: every row of the table,
// with the test host as the service program.
#include <gtest/gtest.h>

#include "tests/services/ScmEdgeCases.h"
#include "tests/services/ScmFixture.h"

namespace kvtest {
namespace {

TEST_F(ScmTest, TheCallsAnswerAtTheirEdgesAsWindowsDoes) {
    EdgeSetup setup;
    setup.manager = manager_;
    setup.hostCommand = [](const std::string& rest) { return HostCommand(rest); };
    setup.readRootFile = [this](const std::string& name) { return ReadRootFile(name); };
    ASSERT_TRUE(PrepareEdges(setup, HostCommand(kEdgeName))) << GetLastError();
    for (const EdgeCase& row : EdgeCases()) {
        EXPECT_EQ(row.call(setup), row.expected) << row.what;
    }
    ForgetEdges(setup);
}

// A machine name would need a manager on another machine; only the local one is reached.
TEST(ScmClientTest, AMachineNameIsNotReached) {
    EXPECT_EQ(OpenSCManagerA("elsewhere", nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

}  // namespace
}  // namespace kvtest
