// The account and password that Install hands to the service manager, seen by the
// emulation-library stand-in, so that a missing value and an empty one can be told apart;
// and the further settings a module declares, each given only when declared.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "framework/Kvetto_NTService.h"
#include "platform/Kvetto_WinSvc.h"
#include "tests/framework/FrameworkUnits.h"
#include "tests/platform/FakeEmulation.h"

namespace {

// Keeps the difference between a null pointer and an empty string: null becomes nullopt, ""
// becomes an engaged optional holding "". A plain std::string would make the two look the same.
// The text is copied, so it does not depend on the library's storage.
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
        // What the create call must have received: nullopt for a null pointer, "" for an empty
        // string that was really passed.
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
        // Names the case by its input, for instance "-USER:alice 1" or "-USER:alice -PASSWORD:pw 1
        // interactive".
        std::string label;
        for (const char* arg : c.args) {
            label += std::string(arg) + " ";
        }
        SCOPED_TRACE(label + std::to_string(c.modules) + (c.interactive ? " interactive" : ""));
        kvtest::UseArgs(c.args);
        // The number of modules matters, not only their settings: with two in the application the
        // switches are not used. The index keeps the names apart, KvArgs0 and KvArgs1.
        for (int i = 0; i < c.modules; ++i) {
            auto* m = new kv::TNtService(kv::ServiceApplication);
            m->SetName("KvArgs" + std::to_string(i));
            m->SetInteractive(c.interactive);
        }
        kv::ServiceApplication->RegisterServices(true, true);
        EXPECT_EQ(CreateArgument("account"), c.account);
        EXPECT_EQ(CreateArgument("password"), c.password);
        // Needed for each case, because modules left over would turn the next single-module case
        // into a shared one.
        kv::ServiceApplication->DestroyComponents();
    }
}

std::string Config2() {
    return kvtest::FakeExport<const char* (*)()>("FakeConfig2")();
}

// The application owns the module, and DestroyComponents frees it.
kv::TNtService* Module(const char* name) {
    auto* m = new kv::TNtService(kv::ServiceApplication);
    m->SetName(name);
    return m;
}

TEST_F(InstallArguments, EachDeclaredSettingIsGivenAfterTheCreateAndNothingElse) {
    kvtest::UseArgs({});
    const SC_ACTION restart5{SC_ACTION_RESTART, 5000};
    const SC_ACTION none{SC_ACTION_NONE, 0};
    const struct {
        const char* label;
        // A plain function pointer, which only lambdas without captures convert to. That is why
        // the two actions are handed in as parameters and not captured.
        void (*declare)(kv::TNtService*, const SC_ACTION&, const SC_ACTION&);
        // A failure line is the reset period and then type/delay for each action. The restart
        // above has type 1 and a delay of 5000 milliseconds, so a period of 60 with that one
        // action reads "failure 60 1/5000". A period without actions gives just the number.
        std::string given;
    } cases[] = {
        {"nothing", [](kv::TNtService*, const SC_ACTION&, const SC_ACTION&) {}, ""},
        {"description",
         [](kv::TNtService* m, const SC_ACTION&, const SC_ACTION&) { m->SetDescription("Beats"); },
         "description Beats\n"},
        {"actions",
         [](kv::TNtService* m, const SC_ACTION& a, const SC_ACTION& b) {
             m->SetFailureActions({a, a, b});
         },
         "failure 0 1/5000 1/5000 0/0\n"},
        {"a reset period alone",
         [](kv::TNtService* m, const SC_ACTION&, const SC_ACTION&) {
             m->SetFailureResetPeriod(86400);
         },
         "failure 86400\n"},
        {"all",
         [](kv::TNtService* m, const SC_ACTION& a, const SC_ACTION&) {
             m->SetDescription("Beats");
             m->SetFailureResetPeriod(60);
             m->SetFailureActions({a});
             m->SetFailureActionsOnNonCrash(true);
             m->SetDelayedAutoStart(true);
         },
         "description Beats\nfailure 60 1/5000\nflag 1\ndelayed 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Bound again for each case, because the counts below are those of one case: one create,
        // and two handles closed.
        kvtest::BindFake("kvsvc_full.dll");
        c.declare(Module("KvDeclared"), restart5, none);
        kv::ServiceApplication->RegisterServices(true, true);
        EXPECT_EQ(kvtest::FakeCalls("KvCreateService"), 1);
        EXPECT_EQ(Config2(), c.given);
        // One call for each line: none at all when nothing is declared.
        EXPECT_EQ(kvtest::FakeCalls("KvChangeServiceConfig2A"),
                  static_cast<int>(std::count(c.given.begin(), c.given.end(), '\n')));
        // The created service's handle is closed on the way out as well.
        EXPECT_EQ(kvtest::FakeCalls("KvCloseServiceHandle"), 2);
        kv::ServiceApplication->DestroyComponents();
    }
}

TEST_F(InstallArguments, ARefusedSettingRaisesWithTheModuleAndTheSettingAndClosesTheHandles) {
    kvtest::UseArgs({});
    kvtest::BindFake("kvsvc_full.dll");
    kvtest::FakeExport<void (*)(DWORD)>("FakeFailLevel")(SERVICE_CONFIG_FAILURE_ACTIONS);
    kv::TNtService* m = Module("KvRefused");
    m->SetDescription("Beats");
    m->SetFailureActions({{SC_ACTION_RESTART, 1000}});
    m->SetDelayedAutoStart(true);
    try {
        // Called on the module itself, without the registration loop of the application around it.
        m->Install();
        FAIL() << "no exception";
    } catch (const kv::EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_NE(std::string(e.what()).find("KvRefused: the failure actions could not be set"),
                  std::string::npos)
            << e.what();
    }
    // The description went before; nothing is tried after the refusal.
    EXPECT_EQ(Config2(), "description Beats\n");
    // Both handles are closed although Install left through an exception.
    EXPECT_EQ(kvtest::FakeCalls("KvCloseServiceHandle"), 2);
}

TEST_F(InstallArguments, FailureActionsTakeAtMostThree) {
    kv::TNtService* m = Module("KvActions");
    // Four actions are one too many. The list is refused as a whole, not cut to three, and the
    // module keeps the empty list it had.
    EXPECT_THROW(m->SetFailureActions(std::vector<SC_ACTION>(4, SC_ACTION{SC_ACTION_NONE, 0})),
                 kv::Exception);
    EXPECT_TRUE(m->FailureActions().empty());
}

}  // namespace
