// The service application: the run modes, RegisterServices, the end-of-session hook and
// the dispatcher's failure. Runs from a directory of its own, without a debug library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/Kvetto_NTService.h"
#include "platform/Kvetto_EventLog.h"
#include "tests/framework/FrameworkUnits.h"
#include "tests/framework/DayLog.h"

namespace {

std::vector<std::string> g_trace;

class TRecordingModule : public kv::TNtService {
    KV_COMPONENT_CLASS()

  public:
    explicit TRecordingModule(kv::TComponent* owner) : TNtService(owner) {}
    bool refuseBefore = false;
    bool failInstall = false;

    void Install() override {
        g_trace.push_back(Name() + ":install");
        if (failInstall) {
            throw kv::Exception(Name() + " cannot be installed");
        }
    }
    void Uninstall() override {
        g_trace.push_back(Name() + ":uninstall");
        if (failInstall) {
            throw kv::Exception(Name() + " cannot be removed");
        }
    }
    void Before(kv::TNtService*, bool& doAction) {
        g_trace.push_back(Name() + ":before");
        doAction = !refuseBefore;
    }
    void After(kv::TObject*) { g_trace.push_back(Name() + ":after"); }
    void ListBefore(kv::TObject*) { g_trace.push_back(Name() + ":list-before"); }
    void ListAfter(kv::TObject*) { g_trace.push_back(Name() + ":list-after"); }
    void ListRaises(kv::TObject*) {
        g_trace.push_back(Name() + ":list-raises");
        throw kv::Exception("list handler failed");
    }
};
KV_DEFINE_COMPONENT_CLASS(TRecordingModule, kv::TNtService);

class ServiceApplication : public testing::Test {
  protected:
    static void SetUpTestSuite() { kvtest::InitializeFrameworkUnits(); }
    static void TearDownTestSuite() { kv::FinalizeUnits(); }
    void SetUp() override { g_trace.clear(); }
    void TearDown() override {
        kv::RunExitProcs();
        kv::ServiceApplication->DestroyComponents();
    }

    TRecordingModule* Add(const char* name) {
        auto* m = new TRecordingModule(kv::ServiceApplication);
        m->SetName(name);
        m->SetBeforeInstall(kv::Bind<&TRecordingModule::Before>(m));
        m->SetAfterInstall(kv::Bind<&TRecordingModule::After>(m));
        m->SetBeforeUninstall(kv::Bind<&TRecordingModule::Before>(m));
        m->SetAfterUninstall(kv::Bind<&TRecordingModule::After>(m));
        m->BeforeInstallHandlers().Add(kv::Bind<&TRecordingModule::ListBefore>(m));
        m->AfterInstallHandlers().Add(kv::Bind<&TRecordingModule::ListAfter>(m));
        return m;
    }
};

using Trace = std::vector<std::string>;

TEST_F(ServiceApplication, InstallRunsTheEventsListsAndInstallInOrderSkippingOtherComponents) {
    Add("A");
    new kv::TComponent(kv::ServiceApplication);  // not a module
    Add("B");
    kvtest::UseArgs({"-Install", "-UnInstall", "-Debug"});  // Install is looked at first
    kv::ServiceApplication->Run();
    EXPECT_EQ(g_trace,
              (Trace{"A:before", "A:list-before", "A:install", "A:list-after", "A:after",
                     "B:before", "B:list-before", "B:install", "B:list-after", "B:after"}));
    EXPECT_FALSE(kv::ServiceApplication->DebugMode);
    EXPECT_EQ(kv::ServiceApplication->ServiceCount(), 2);
}

TEST_F(ServiceApplication, ARefusingBeforeEventEndsRegistrationQuietly) {
    Add("A");
    Add("B")->refuseBefore = true;
    Add("C");
    kv::ServiceApplication->RegisterServices(true, true);
    EXPECT_EQ(g_trace, (Trace{"A:before", "A:list-before", "A:install", "A:list-after", "A:after",
                              "B:before"}));
}

TEST_F(ServiceApplication, AFailingInstallStopsWithRaiseErrorsAndIsDroppedWithout) {
    Add("A");
    Add("B")->failInstall = true;
    Add("C");
    kvtest::UseArgs({"/install"});
    try {
        kv::ServiceApplication->Run();
        FAIL() << "no exception";
    } catch (const kv::Exception& e) {
        EXPECT_EQ(e.Message(), "B cannot be installed");
    }
    EXPECT_EQ(g_trace.back(), "B:install");  // C was not attempted
    g_trace.clear();
    kv::ServiceApplication->RegisterServices(true, false);
    EXPECT_EQ(g_trace.back(), "C:after");
}

TEST_F(ServiceApplication, ReinstallDropsRemovalFailuresAndInstallsEverything) {
    Add("A")->failInstall = false;
    TRecordingModule* b = Add("B");
    b->SetBeforeUninstall({});
    b->SetAfterUninstall({});
    kvtest::UseArgs({"-ReInstall"});
    b->failInstall = true;  // B was never installed: its removal fails
    // With B failing both ways the install pass raises; removal failures alone are dropped.
    EXPECT_THROW(kv::ServiceApplication->Run(), kv::Exception);
    EXPECT_EQ(g_trace[0], "A:before");
    EXPECT_EQ(g_trace[1], "A:uninstall");
    b->failInstall = false;
    g_trace.clear();
    kv::ServiceApplication->RegisterServices(false, false);
    kv::ServiceApplication->RegisterServices(true, true);
    EXPECT_EQ(g_trace.back(), "B:after");
}

TEST_F(ServiceApplication, AFailingListHandlerStopsNeitherTheOthersNorTheAfterEvent) {
    TRecordingModule* a = Add("A");
    a->AfterInstallHandlers().Clear();
    a->AfterInstallHandlers().Add(kv::Bind<&TRecordingModule::ListRaises>(a));
    a->AfterInstallHandlers().Add(kv::Bind<&TRecordingModule::ListAfter>(a));
    kv::ServiceApplication->RegisterServices(true, true);
    EXPECT_EQ(g_trace, (Trace{"A:before", "A:list-before", "A:install", "A:list-raises",
                              "A:list-after", "A:after"}));
}

TEST_F(ServiceApplication, TheEndOfTheSessionIsKeptFromThePlatformApplication) {
    kvtest::UseArgs({"-Install"});
    kv::ServiceApplication->Run();
    SendMessageA(kv::Application->Handle(), WM_ENDSESSION, 1, 0);
    EXPECT_FALSE(kv::Application->Terminated());
    kv::TMessage other{WM_QUERYENDSESSION, 0, 0, 0};
    EXPECT_FALSE(kv::ServiceApplication->EndSessionHook(other));
}

// Must run last: service mode ends the platform application's message loop for good.
TEST_F(ServiceApplication, ZZ_AHostStartedByHandLogsTheDispatchersFailureAndEnds) {
    // What the dispatcher says to a process that the service manager did not start.
    const SERVICE_TABLE_ENTRYA none[] = {{nullptr, nullptr}};
    SetLastError(0);
    ASSERT_FALSE(StartServiceCtrlDispatcherA(none));
    const std::string expected = kv::SysErrorMessage(GetLastError());
    kvtest::UseArgs({});
    kv::ServiceApplication->Run();  // no modules: the table holds only the end marker
    EXPECT_TRUE(kv::Application->Terminated());
    EXPECT_NE(kv::ServiceControlMessage, 0u);
    EXPECT_FALSE(kv::ServiceApplication->DebugMode);
    EXPECT_NE(kvtest::DayLog().find(expected), std::string::npos) << kvtest::DayLog();
    EXPECT_TRUE(kv::Application->OnException.Assigned());
}

TEST(ServiceApplicationDebug, WithoutADebugLibraryDebugModeRaisesTheLoadError) {
    kvtest::InitializeFrameworkUnits();
    kvtest::UseArgs({"-debug"});
    try {
        kv::ServiceApplication->Run();
        FAIL() << "no exception";
    } catch (const kv::EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    }
    EXPECT_TRUE(kv::ServiceApplication->DebugMode);
    kv::RunExitProcs();
    kv::FinalizeUnits();
}

}  // namespace
