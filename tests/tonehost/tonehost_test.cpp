// The host's entry and the tone service module: instance configuration from the INI file
// and the registry, the failure table, and the data file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/Kvetto_EventLog.h"
#include "runtime/IniFiles.h"
#include "tests/framework/FrameworkUnits.h"
#include "runtime/Registry.h"
#include "tests/support/TestSupport.h"
#if !defined(_WIN32)
#include "tests/services/ScmFixture.h"
#endif
#include "tonehost/HostEntry.h"
#include "tonehost/svcToneDemo.h"

namespace {

// Puts a program name in front, so that the given switches start at index 1 as they do in main's
// argv.
void UseArgs(std::vector<const char*> args) {
    args.insert(args.begin(), "KvettoTone");
    kv::SetArgs(static_cast<int>(args.size()), args.data());
}

// The framework units are initialized once for the suite, ahead of the tone module's unit. Each
// test then starts without an INI file, data file or registry key, so counts and names from one
// test cannot reach the next.
class ToneHost : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        kvtest::InitializeFrameworkUnits();
        const kv::UnitInfo units[] = {kv::svcToneDemo_Unit};
        kv::InitializeUnits(units);
    }
    static void TearDownTestSuite() { kv::FinalizeUnits(); }
    void SetUp() override {
        // With an error_code, remove reports failure there instead of throwing; a file that does
        // not exist is no error at all.
        std::error_code ignored;
        std::filesystem::remove(kv::HostIniFileName(), ignored);
        std::filesystem::remove(kv::DataFileName(), ignored);
        kv::TRegistry registry;
        registry.SetRootKey(HKEY_LOCAL_MACHINE);
        registry.DeleteKey(kv::kToneDemoKey);
    }
    void TearDown() override {
        // The modules that tests create with ServiceApplication as owner are released here, which
        // is why those tests never delete them.
        kv::ServiceApplication->DestroyComponents();
        std::error_code ignored;
        std::filesystem::remove(kv::HostIniFileName(), ignored);
        std::filesystem::remove(kv::DataFileName(), ignored);
    }
    void WriteIni(const std::string& text) { kvtest::WriteFile(kv::HostIniFileName(), text); }
    std::string RegistryString(const std::string& name) {
        kv::TRegistry registry;
        registry.SetRootKey(HKEY_LOCAL_MACHINE);
        registry.OpenKey(kv::kToneDemoKey, false);
        return registry.ReadString(name);
    }
    int RegistryCount() {
        kv::TRegistry registry;
        registry.SetRootKey(HKEY_LOCAL_MACHINE);
        registry.OpenKey(kv::kToneDemoKey, false);
        return registry.ReadInteger("Count");
    }
    // The cast is unchecked, so i must be the index of a component that really is a service
    // module.
    kv::TNtService* ModuleAt(int i) {
        return static_cast<kv::TNtService*>(kv::ServiceApplication->Components(i));
    }
};

TEST_F(ToneHost, TheModuleCarriesItsStoredSettings) {
    // Without an owner the module is an ordinary local, destroyed at the end of the test.
    kv::TsvcServiceBase module(nullptr);
    EXPECT_EQ(module.DisplayName(), "NTService1");
    EXPECT_TRUE(module.Interactive());
    EXPECT_TRUE(module.ShareProcess());
    EXPECT_EQ(module.StartType(), kv::stManual);
    EXPECT_FALSE(module.UseSynchronizer());
    EXPECT_TRUE(module.OnStart().Assigned());
    EXPECT_TRUE(module.OnStop().Assigned());
    EXPECT_FALSE(module.OnPause().Assigned());
    EXPECT_EQ(module.WaitHint(), 3000);
}

TEST_F(ToneHost, InstallReadsTheIniFileAndRecordsTheListInTheRegistry) {
    // Count=$2 is the Pascal way to write a hexadecimal number and is read as 2. Name2 has no
    // display name beside it, which leads to the fallback checked below.
    WriteIni("[Options]\nCount=$2\nName1=ToneSvcA\nDisplayName1=Tone A\nName2=ToneSvcB\n");
    kv::CreateServicesFromIni();
    ASSERT_EQ(kv::ServiceApplication->ServiceCount(), 2);
    EXPECT_EQ(ModuleAt(0)->Name(), "ToneSvcA");
    EXPECT_EQ(ModuleAt(0)->DisplayName(), "Tone A");
    EXPECT_EQ(ModuleAt(1)->DisplayName(), "ToneSvcB");  // blank display name: the name
    EXPECT_EQ(RegistryCount(), 2);
    EXPECT_EQ(RegistryString("DisplayName2"), "ToneSvcB");
    // The modules have to go before the list is read again: component names must be unique, and
    // the registry holds the same two names.
    kv::ServiceApplication->DestroyComponents();

    kv::CreateServicesFromRegistry();  // every later run takes the list from the registry
    ASSERT_EQ(kv::ServiceApplication->ServiceCount(), 2);
    EXPECT_EQ(ModuleAt(0)->DisplayName(), "Tone A");
    EXPECT_EQ(ModuleAt(1)->Name(), "ToneSvcB");
}

TEST_F(ToneHost, InstallFailuresLeaveWhatTheTableSays) {
    struct Case {
        const char* ini;
        const char* message;
        int count;  // the registry's Count afterwards
    };
    // In each case Count is in the registry even though the install failed, so it is recorded
    // before the names are proved good. The third case fails because names that differ only in
    // letter case, A and a, count as duplicates; the fourth because a hyphen is not allowed in a
    // component name.
    const Case cases[] = {
        {"", "Service name missed for the service 1", 1},  // no file: N = 1, no name
        {"[Options]\nCount=2\nName1=A\n", "Service name missed for the service 2", 2},
        {"[Options]\nCount=2\nName1=A\nName2=a\n", "A component named a already exists", 2},
        {"[Options]\nCount=1\nName1=Tone-A\n", "'Tone-A' is not a valid component name", 1},
    };
    for (const Case& c : cases) {
        // The empty case writes no file at all rather than an empty one.
        if (*c.ini != '\0') {
            WriteIni(c.ini);
        }
        try {
            kv::CreateServicesFromIni();
            ADD_FAILURE() << "no exception for " << c.ini;
        } catch (const kv::Exception& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
        EXPECT_EQ(RegistryCount(), c.count) << c.ini;
        // Clears away modules made before the failure. An A left over from the second case would
        // clash with Name1=A in the third and change its message.
        kv::ServiceApplication->DestroyComponents();
        std::error_code ignored;
        std::filesystem::remove(kv::HostIniFileName(), ignored);
    }
}

TEST_F(ToneHost, ZeroOrNegativeCountsCreateNoModules) {
    WriteIni("[Options]\nCount=0\n");
    kv::CreateServicesFromIni();
    EXPECT_EQ(kv::ServiceApplication->ServiceCount(), 0);
    EXPECT_EQ(RegistryCount(), 0);
    WriteIni("[Options]\nCount=-3\n");
    kv::CreateServicesFromIni();
    EXPECT_EQ(kv::ServiceApplication->ServiceCount(), 0);
}

TEST_F(ToneHost, ARunBeforeAnyInstallFailsOnTheMissingCount) {
    // SetUp has deleted the key, so there is no Count to read. It raises instead of being taken as
    // zero services.
    EXPECT_THROW(kv::CreateServicesFromRegistry(), kv::Exception);
    EXPECT_EQ(kv::ServiceApplication->ServiceCount(), 0);
}

TEST_F(ToneHost, TheEntryRefusesReinstallBeforeLookingAtInstall) {
    // Both switches are given to show which one wins. Had -Install been handled first, the absent
    // INI file would have led to "Service name missed for the service 1" instead.
    UseArgs({"-ReInstall", "-Install"});
    try {
        kv::HostMain();
        FAIL() << "no exception";
    } catch (const kv::Exception& e) {
        EXPECT_EQ(e.Message(), "/REINSTALL switch is not supported");
    }
    EXPECT_EQ(kv::ServiceApplication->ServiceCount(), 0);
}

TEST_F(ToneHost, StartIsLookedForFirstAndAnUnknownServiceRaisesTheOsError) {
#if !defined(_WIN32)
    kvtest::Daemon daemon;  // a service manager of this test's own, stopped at the end
    ASSERT_TRUE(daemon.Start());
#endif
    // The two switches differ in prefix, letter case and separator (-stop: and /START=), and the
    // stop is written first.
    UseArgs({"-stop:NoSuchService", "/START=NoSuchService"});
    try {
        kv::HostMain();
        FAIL() << "no exception";
    } catch (const kv::EOSError& e) {
        // The start request was made (and refused): no module was created.
        EXPECT_EQ(e.ErrorCode(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    }
    EXPECT_EQ(kv::ServiceApplication->ServiceCount(), 0);
}

TEST_F(ToneHost, StartAndStopPublishTheThreadIdAndKeepOtherSections) {
    auto* a = new kv::TsvcServiceBase(kv::ServiceApplication);
    a->SetName("ToneSvcA");
    auto* b = new kv::TsvcServiceBase(kv::ServiceApplication);
    b->SetName("ToneSvcB");
    bool go = true;
    // The handlers are called directly, with no service manager involved. Each publishes the id of
    // the thread it runs on, so a gets this thread's id and b, started on another thread, gets a
    // different one.
    a->svcServiceBaseStart(a, go);
    std::thread other([&] { b->svcServiceBaseStart(b, go); });
    other.join();
    kv::TIniFile data(kv::DataFileName());
    EXPECT_EQ(data.ReadInteger("ToneSvcA", "ThreadId", -1), static_cast<int>(GetCurrentThreadId()));
    // The default is 0 here, so a missing entry fails as well. The checks after the stop use -1,
    // which tells an entry reset to 0 from one that is absent.
    EXPECT_NE(data.ReadInteger("ToneSvcB", "ThreadId", 0), 0);
    b->svcServiceBaseStop(b, go);
    // A stop writes 0 into its own service's section; the next check shows that the other section
    // keeps its id.
    EXPECT_EQ(data.ReadInteger("ToneSvcB", "ThreadId", -1), 0);
    EXPECT_EQ(data.ReadInteger("ToneSvcA", "ThreadId", -1), static_cast<int>(GetCurrentThreadId()));
    EXPECT_TRUE(go);  // the handlers never refuse
}

TEST_F(ToneHost, ADataFileThatCannotBeWrittenRefusesTheStartNamingTheFile) {
    // A directory in the data file's place cannot be written, whoever runs the test.
    std::filesystem::create_directory(kv::DataFileName());
    auto* a = new kv::TsvcServiceBase(kv::ServiceApplication);
    a->SetName("ToneSvcA");
    bool go = true;
    try {
        a->svcServiceBaseStart(a, go);
        FAIL() << "no exception";
    } catch (const kv::Exception& e) {
        // The start handler reports the failure by raising, not by setting go to false.
        EXPECT_EQ(e.Message(), "Unable to write to " + kv::DataFileName());
    }
    std::filesystem::remove(kv::DataFileName());
}

// Only the last dot after the last separator starts an extension. "/a.b/host" has its dot in the
// directory, so ".DAT" is appended, and "host.x.y" loses just ".y". Both kinds of slash count as
// separators.
TEST(ChangeFileExt, ReplacesTheExtensionOfTheFileNameOnly) {
    EXPECT_EQ(kv::ChangeFileExt("/opt/Tone/KvettoTone", ".INI"), "/opt/Tone/KvettoTone.INI");
    EXPECT_EQ(kv::ChangeFileExt("C:\\Tone\\KvettoTone.exe", ".INI"), "C:\\Tone\\KvettoTone.INI");
    EXPECT_EQ(kv::ChangeFileExt("/a.b/host", ".DAT"), "/a.b/host.DAT");
    EXPECT_EQ(kv::ChangeFileExt("/a/host.x.y", ".DAT"), "/a/host.x.DAT");
}

}  // namespace
