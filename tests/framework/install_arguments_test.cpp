// The account and password that Install hands to the service manager, seen by the
// emulation-library stand-in, so that a missing value and an empty one can be told apart.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/Kvetto_NTService.h"
#include "platform/Kvetto_WinSvc.h"
#include "tests/framework/FrameworkUnits.h"
#include "tests/platform/FakeEmulation.h"

namespace {

std::optional<std::string> CreateArgument(const char* which) {
    const char* value =
        kvtest::FakeExport<const char* (*)(const char*)>("FakeCreateArgument")(which);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

class InstallArguments : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        kvtest::InitializeFrameworkUnits();
        kvtest::BindFake("kvsvc_full.dll");
    }
    static void TearDownTestSuite() {
        kv::detail::UnbindScm();
        kv::FinalizeUnits();
    }
    void TearDown() override { kv::ServiceApplication->DestroyComponents(); }
};

TEST_F(InstallArguments, TheAccountSwitchesGiveTheAccountAndPasswordOrNone) {
    const std::optional<std::string> none;
    const struct {
        std::vector<const char*> args;
        int modules;
        bool interactive;
        std::optional<std::string> account, password;
    } cases[] = {
        {{}, 1, false, none, none},
        {{"-USER:alice", "-PASSWORD:pw"}, 1, false, "alice", "pw"},
        {{"-USER:alice"}, 1, false, "alice", none},
        {{"-USER:"}, 1, false, "", none},  // an empty account, not none
        {{"/user=", "-password="}, 1, false, "", ""},
        {{"-PASSWORD:pw"}, 1, false, none, none},  // a password goes only with an account
        {{"-PASSWORD:pw", "-USER:bob"}, 1, false, "bob", "pw"},
        {{"-USER:alice", "-PASSWORD:pw"}, 1, true, none, none},   // interactive: its own
        {{"-USER:alice", "-PASSWORD:pw"}, 2, false, none, none},  // shared process: its own
    };
    for (const auto& c : cases) {
        std::string label;
        for (const char* arg : c.args) {
            label += std::string(arg) + " ";
        }
        SCOPED_TRACE(label + std::to_string(c.modules) + (c.interactive ? " interactive" : ""));
        kvtest::UseArgs(c.args);
        for (int i = 0; i < c.modules; ++i) {
            auto* m = new kv::TNtService(kv::ServiceApplication);
            m->SetName("KvArgs" + std::to_string(i));
            m->SetInteractive(c.interactive);
        }
        kv::ServiceApplication->RegisterServices(true, true);
        EXPECT_EQ(CreateArgument("account"), c.account);
        EXPECT_EQ(CreateArgument("password"), c.password);
        kv::ServiceApplication->DestroyComponents();
    }
}

}  // namespace
