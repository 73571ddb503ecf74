// Install and Uninstall of service modules through RegisterServices, against a kvetto-scm
// of the test's own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/Kvetto_NTService.h"
#include "platform/Kvetto_EventLog.h"
#include "tests/framework/FrameworkUnits.h"
#include "tests/services/ScmFixture.h"

namespace {

// A copy of one registration that does not depend on the query buffer. The found flag separates a
// service that is absent from one whose fields are blank.
struct Config {
    std::string binaryPath, dependencies, displayName, account, group;
    DWORD type = 0, start = 0, error = 0, tag = 0;
    bool found = false;
};

// The registration as the manager stores it; dependencies byte for byte, both NULs kept.
Config QueryConfig(SC_HANDLE manager, const std::string& name) {
    Config config;
    SC_HANDLE service = OpenServiceA(manager, name.c_str(), SERVICE_QUERY_CONFIG);
    if (service == nullptr) {
        return config;
    }
    DWORD needed = 0;
    // Called without a buffer only to learn the size: it fails and leaves the number of bytes in
    // needed. The second call then fills a buffer of that size.
    QueryServiceConfigA(service, nullptr, 0, &needed);
    auto buffer = std::make_unique<char[]>(needed);
    // The structure's strings lie in the same buffer behind it, so they are copied into config
    // before the buffer goes.
    auto* info = reinterpret_cast<LPQUERY_SERVICE_CONFIGA>(buffer.get());
    if (QueryServiceConfigA(service, info, needed, &needed)) {
        config.found = true;
        // A null pointer is stored as an empty string, since building a std::string from null is
        // undefined.
        config.binaryPath = info->lpBinaryPathName ? info->lpBinaryPathName : "";
        config.displayName = info->lpDisplayName ? info->lpDisplayName : "";
        config.account = info->lpServiceStartName ? info->lpServiceStartName : "";
        config.group = info->lpLoadOrderGroup ? info->lpLoadOrderGroup : "";
        config.type = info->dwServiceType;
        config.start = info->dwStartType;
        config.error = info->dwErrorControl;
        config.tag = info->dwTagId;
        // A list of NUL-ended names ended by an empty one; an empty list is one NUL.
        const char* d = info->lpDependencies;
        // The first byte is checked before the loop because an empty list may be a single NUL, and
        // the loop would then read past it.
        if (d != nullptr && d[0] != '\0') {
            size_t n = 0;
            // Stops at the first of two NULs in a row. For "A\0B\0+G\0\0" that is n = 6, and n + 2
            // = 8 bytes are copied, so both final NULs are kept.
            while (d[n] != '\0' || d[n + 1] != '\0') {
                ++n;
            }
            config.dependencies.assign(d, n + 2);
        } else if (d != nullptr) {
            // One NUL for an empty list. A null pointer leaves the string empty, so a test can
            // tell the two apart.
            config.dependencies.assign(1, '\0');
        }
    }
    CloseServiceHandle(service);
    return config;
}

// The reply of QueryServiceConfig2A at `level`; empty when the query fails.
std::vector<char> QueryConfig2(SC_HANDLE manager, const std::string& name, DWORD level) {
    // Returned as raw bytes because the structure differs by level and its pointers lead into this
    // same buffer. A caller may follow them only while the vector lives and is not assigned to
    // again.
    std::vector<char> reply;
    SC_HANDLE service = OpenServiceA(manager, name.c_str(), SERVICE_QUERY_CONFIG);
    if (service == nullptr) {
        return reply;
    }
    DWORD needed = 0;
    QueryServiceConfig2A(service, level, nullptr, 0, &needed);
    reply.resize(needed);
    // A size of zero means that the first call told nothing, so the second is skipped and the
    // result is empty.
    if (needed == 0 || !QueryServiceConfig2A(service, level, reinterpret_cast<LPBYTE>(reply.data()),
                                             needed, &needed)) {
        reply.clear();
    }
    CloseServiceHandle(service);
    return reply;
}

std::string CurrentUser() {
    // Takes the effective user, and gives an empty name when the user database has no entry for
    // it.
    const passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr ? pw->pw_name : "";
}

// Runs the modules against the manager that ScmTest provides. That manager is set up first and
// taken down last, with the modules destroyed in between.
class Install : public kvtest::ScmTest {
  protected:
    static void SetUpTestSuite() { kvtest::InitializeFrameworkUnits(); }
    static void TearDownTestSuite() { kv::FinalizeUnits(); }
    void SetUp() override {
        ScmTest::SetUp();
        // Clears the switches, so that an account given by an earlier test does not reach the
        // installs of this one.
        kvtest::UseArgs({});
    }
    void TearDown() override {
        kv::ServiceApplication->DestroyComponents();
        ScmTest::TearDown();
    }
    kv::TNtService* Module(const char* name) {
        auto* m = new kv::TNtService(kv::ServiceApplication);
        m->SetName(name);
        return m;
    }
    // The path is registered in quotation marks, so that one with spaces in it still reads as a
    // single program name.
    std::string Registered(const std::string& path) { return "\"" + path + "\""; }
};

TEST_F(Install, RegistersTheModulesSettingsAndDependenciesByteForByte) {
    kv::TNtService* m = Module("KvInstall");
    kv::TStringList services, groups;
    services.Add("A");
    services.Add("B");
    groups.Add("G");
    m->SetDependsOnServices(services);
    m->SetDependsOnGroups(groups);
    m->SetDisplayName("Kv Install");
    m->SetStartType(kv::stManual);
    m->SetErrorSeverity(kv::esSevere);
    kv::TNtService* plain = Module("KvPlain");
    // The second module makes this a host of two services. With the default setting KvInstall is
    // registered as sharing its process, while this one asks for its own and must get it.
    plain->SetShareProcess(false);
    kv::ServiceApplication->RegisterServices(true, true);

    const Config config = QueryConfig(manager_, "KvInstall");
    ASSERT_TRUE(config.found);
    // The length is given because the literal contains NULs: without it the string would end after
    // "A". Services come first, then groups, which carry a "+" in front.
    EXPECT_EQ(config.dependencies, std::string("A\0B\0+G\0\0", 8));
    EXPECT_EQ(config.binaryPath, Registered(kv::ParamStr(0)));
    EXPECT_EQ(config.displayName, "Kv Install");
    EXPECT_EQ(config.type, static_cast<DWORD>(SERVICE_WIN32_SHARE_PROCESS));
    EXPECT_EQ(config.start, static_cast<DWORD>(SERVICE_DEMAND_START));
    EXPECT_EQ(config.error, static_cast<DWORD>(SERVICE_ERROR_SEVERE));
    const Config other = QueryConfig(manager_, "KvPlain");
    EXPECT_EQ(other.dependencies, std::string(1, '\0'));  // no dependencies: one NUL
    EXPECT_EQ(other.displayName, "KvPlain");              // a blank display name gives the name
    EXPECT_EQ(other.type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
}

TEST_F(Install, ANonZeroTagReceivesTheTagTheManagerAssigns) {
    kv::TNtService* m = Module("KvTagged");
    m->SetLoadGroup("KvGroup");
    // The 1 only asks for a tag. After the install the module must hold the number the manager
    // chose, whatever it is, and not the one set here.
    m->SetTagID(1);
    kv::ServiceApplication->RegisterServices(true, true);
    const Config config = QueryConfig(manager_, "KvTagged");
    EXPECT_EQ(config.group, "KvGroup");
    EXPECT_NE(config.tag, 0u);
    EXPECT_EQ(m->TagID(), config.tag);
}

TEST_F(Install, TheAccountComesFromTheUserSwitchOnlyForALoneNonInteractiveModule) {
    // The user the test runs as serves as the account, since it is one that exists on this
    // machine.
    const std::string user = CurrentUser();
    const std::string userSwitch = "-USER:" + user;
    kvtest::UseArgs({userSwitch.c_str(), "-PASSWORD:secret"});
    const struct {
        std::vector<const char*> modules;
        bool interactive;
        bool runsAsUser;
    } cases[] = {
        {{"KvOwn"}, false, true},
        {{"KvInteractive"}, true, false},
        {{"KvShared1", "KvShared2"}, false, false},
    };
    for (const auto& c : cases) {
        for (const char* name : c.modules) {
            // Adding one or two modules is part of the case: the switches count only when the
            // module is alone and not interactive.
            Module(name)->SetInteractive(c.interactive);
        }
        kv::ServiceApplication->RegisterServices(true, true);
        // Compares two truth values. Where the switch must not apply, any account other than this
        // user will do, so the test does not depend on which default the manager stores.
        EXPECT_EQ(QueryConfig(manager_, c.modules[0]).account == user, c.runsAsUser)
            << c.modules[0];
        kv::ServiceApplication->DestroyComponents();
    }
}

TEST_F(Install, AnExistingServiceRaisesWithRaiseErrorsAndIsDroppedWithout) {
    Module("KvTwice");
    kv::ServiceApplication->RegisterServices(true, true);
    try {
        // The same module is registered a second time, so the create meets the name that the first
        // call left in the manager.
        kv::ServiceApplication->RegisterServices(true, true);
        FAIL() << "no exception";
    } catch (const kv::EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
        EXPECT_STREQ(e.what(), "KvTwice is already installed; -UnInstall removes it");
    }
    // The same collision again, but with false for raising errors, so it must be dropped.
    EXPECT_NO_THROW(kv::ServiceApplication->RegisterServices(true, false));
}

TEST_F(Install, UninstallStopsARunningServiceAndDeletesIt) {
    SC_HANDLE service = Create("KvRunning", "KvRunning");
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceA(service, 0, nullptr));
    WaitState(service, SERVICE_RUNNING);
    // The service was created by the fixture and not by this module. Uninstall finds it by its
    // name alone.
    Module("KvRunning");
    kv::ServiceApplication->RegisterServices(false, true);
    SERVICE_STATUS status{};
    // The test's own handle is still open, so the status can be read after the delete: a deleted
    // service stays in the manager until its last handle is closed.
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    // The service is already deleted, so a second removal fails and raises.
    EXPECT_THROW(kv::ServiceApplication->RegisterServices(false, true), kv::EOSError);
    CloseServiceHandle(service);
}

TEST_F(Install, UninstallWaitsAsLongAsTheCheckPointAdvances) {
    // This service is slow to stop but keeps advancing its check point, so the removal must go on
    // waiting and not give up.
    SC_HANDLE service = Create("KvSlow", "--slow-stop KvSlow");
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceA(service, 0, nullptr));
    WaitState(service, SERVICE_RUNNING);
    Module("KvSlow");
    EXPECT_NO_THROW(kv::ServiceApplication->RegisterServices(false, true));
    SERVICE_STATUS status{};
    QueryServiceStatus(service, &status);
    // Uninstall returned without an error, so the stop must be complete by now and not merely
    // under way.
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    CloseServiceHandle(service);
}

TEST_F(Install, UninstallGivesUpOnAServiceWhoseCheckPointStands) {
    SC_HANDLE service = Create("KvStuck", "--hang-on-stop KvStuck");
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceA(service, 0, nullptr));
    WaitState(service, SERVICE_RUNNING);
    kv::TNtService* m = Module("KvStuck");
    // The display name differs from the name on purpose: the error below must use this one.
    m->SetDisplayName("Kv Stuck");
    try {
        kv::ServiceApplication->RegisterServices(false, true);
        FAIL() << "no exception";
    } catch (const kv::Exception& e) {
        EXPECT_EQ(e.Message(), "Kv Stuck failed to stop");
    }
    // The removal gave up while waiting for the stop, before the delete.
    EXPECT_TRUE(QueryConfig(manager_, "KvStuck").found);  // still installed
    CloseServiceHandle(service);
}

TEST_F(Install, TheDeclaredSettingsAreInTheManagerAfterInstallAndAbsentWithout) {
    kv::TNtService* m = Module("KvDeclaring");
    m->SetDescription("Writes a beat");
    m->SetFailureResetPeriod(86400);
    // The empty braces give a zeroed action, which is SC_ACTION_NONE with no delay, so three
    // actions are stored and the last does nothing.
    m->SetFailureActions({{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}, {}});
    m->SetFailureActionsOnNonCrash(true);
    m->SetDelayedAutoStart(true);
    // Registered in the same run with nothing declared, to show that the settings of one module do
    // not spill over to the next.
    Module("KvSilent");
    kv::ServiceApplication->RegisterServices(true, true);

    auto reply = QueryConfig2(manager_, "KvDeclaring", SERVICE_CONFIG_DESCRIPTION);
    // An empty reply means that the query failed, and the casts below would then read through a
    // pointer to nothing.
    ASSERT_FALSE(reply.empty());
    EXPECT_STREQ(reinterpret_cast<SERVICE_DESCRIPTIONA*>(reply.data())->lpDescription,
                 "Writes a beat");
    reply = QueryConfig2(manager_, "KvDeclaring", SERVICE_CONFIG_FAILURE_ACTIONS);
    ASSERT_FALSE(reply.empty());
    // Points into reply, so it is of no use once the next query is assigned there.
    const auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSA*>(reply.data());
    EXPECT_EQ(actions->dwResetPeriod, 86400u);
    ASSERT_EQ(actions->cActions, 3u);
    EXPECT_EQ(actions->lpsaActions[0].Type, SC_ACTION_RESTART);
    EXPECT_EQ(actions->lpsaActions[0].Delay, 5000u);
    EXPECT_EQ(actions->lpsaActions[1].Delay, 30000u);
    EXPECT_EQ(actions->lpsaActions[2].Type, SC_ACTION_NONE);
    reply = QueryConfig2(manager_, "KvDeclaring", SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
    ASSERT_FALSE(reply.empty());
    EXPECT_TRUE(reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(reply.data())
                    ->fFailureActionsOnNonCrashFailures);
    reply = QueryConfig2(manager_, "KvDeclaring", SERVICE_CONFIG_DELAYED_AUTO_START_INFO);
    ASSERT_FALSE(reply.empty());
    EXPECT_TRUE(
        reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(reply.data())->fDelayedAutostart);

    // A module that declares nothing keeps the manager's defaults.
    reply = QueryConfig2(manager_, "KvSilent", SERVICE_CONFIG_FAILURE_ACTIONS);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reinterpret_cast<SERVICE_FAILURE_ACTIONSA*>(reply.data())->cActions, 0u);
    reply = QueryConfig2(manager_, "KvSilent", SERVICE_CONFIG_DELAYED_AUTO_START_INFO);
    ASSERT_FALSE(reply.empty());
    EXPECT_FALSE(
        reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(reply.data())->fDelayedAutostart);
}

TEST_F(Install, ASettingTheManagerRefusesRaisesWithTheModulesName) {
    kv::TNtService* m = Module("KvRunCommand");
    // Install creates the service first and gives the failure actions afterwards, so this refusal
    // comes when the registration already exists.
    m->SetFailureActions({{SC_ACTION_RUN_COMMAND, 0}});
    try {
        kv::ServiceApplication->RegisterServices(true, true);
        FAIL() << "no exception";
    } catch (const kv::EOSError& e) {
        EXPECT_NE(std::string(e.what()).find("KvRunCommand: the failure actions could not be set"),
                  std::string::npos)
            << e.what();
        // The real manager chooses the code here, so the test asks only that there is one.
        EXPECT_NE(e.ErrorCode(), 0u);
    }
    EXPECT_TRUE(QueryConfig(manager_, "KvRunCommand").found);  // the registration stays
}

}  // namespace
