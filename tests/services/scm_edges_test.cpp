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

// A machine name reaches that machine's manager over ssh (remote_scm_test has the real
// connections); a name that is no host name never gets as far as ssh, where it could be
// taken for an option, and an ssh program that cannot run leaves the server unavailable.
TEST(ScmClientTest, AMachineNameNeedsAHostNameAndTheSshProgram) {
    EXPECT_EQ(OpenSCManagerA("-oProxyCommand=id", nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    WritePlatformIni("[Remote]\nSshProgram=/nonexistent/ssh\n");
    EXPECT_EQ(OpenSCManagerA("\\\\elsewhere", nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_NE(kvwin32::LastRemoteManagerDiagnostic().find("elsewhere: cannot run /nonexistent/ssh"),
              std::string::npos)
        << kvwin32::LastRemoteManagerDiagnostic();
}

}  // namespace
}  // namespace kvtest
