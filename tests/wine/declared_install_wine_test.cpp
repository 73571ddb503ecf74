// A module's declared settings installed into Wine's manager, for the settings where Wine
// answers as Windows does: it keeps the description and takes the failure actions. (It
// answers a query for the actions with error 124 and refuses the non-crash flag and
// delayed auto-start with error 87, so those are tested on Linux only.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/Kvetto_NTService.h"
#include "tests/framework/FrameworkUnits.h"

namespace {

class DeclaredInstallWine : public testing::Test {
  protected:
    static void SetUpTestSuite() { kvtest::InitializeFrameworkUnits(); }
    static void TearDownTestSuite() { kv::FinalizeUnits(); }
    void SetUp() override {
        kvtest::UseArgs({});
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr) << GetLastError();
    }
    // The service goes on every way out, so that a failed run leaves nothing behind.
    void TearDown() override {
        kv::ServiceApplication->DestroyComponents();
        SC_HANDLE service = OpenServiceA(manager_, kName, SERVICE_ALL_ACCESS);
        if (service != nullptr) {
            DeleteService(service);
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager_);
    }
    static constexpr const char* kName = "KvDeclaredWine";
    SC_HANDLE manager_ = nullptr;
};

TEST_F(DeclaredInstallWine, TheDeclaredDescriptionIsKeptAndTheActionsAreTaken) {
    auto* m = new kv::TNtService(kv::ServiceApplication);
    m->SetName(kName);
    m->SetDescription("Writes a beat");
    m->SetFailureResetPeriod(86400);
    m->SetFailureActions({{SC_ACTION_RESTART, 5000}, {SC_ACTION_NONE, 0}});
    ASSERT_NO_THROW(kv::ServiceApplication->RegisterServices(true, true));

    SC_HANDLE service = OpenServiceA(manager_, kName, SERVICE_QUERY_CONFIG);
    ASSERT_NE(service, nullptr) << GetLastError();
    DWORD needed = 0;
    QueryServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
    std::vector<char> reply(needed);
    ASSERT_GT(needed, 0u) << GetLastError();
    ASSERT_TRUE(QueryServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION,
                                     reinterpret_cast<LPBYTE>(reply.data()), needed, &needed))
        << GetLastError();
    EXPECT_STREQ(reinterpret_cast<SERVICE_DESCRIPTIONA*>(reply.data())->lpDescription,
                 "Writes a beat");
    CloseServiceHandle(service);
}

}  // namespace
