// The service application: the run modes, RegisterServices, the end-of-session hook and
// the dispatcher's failure. Runs from a directory of its own, without a debug library.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "framework/Kvetto_NTService.h"
#include "platform/Kvetto_EventLog.h"
#include "tests/framework/FrameworkUnits.h"
#include "tests/framework/DayLog.h"
#include "tests/framework/Pump.h"

namespace {

// One trace shared by all modules of a test. An entry is "<module name>:<step>", so the expected
// vectors check the order across modules as well as within one. SetUp empties it, and the table
// test below also empties it for each of its cases.
std::vector<std::string> g_trace;

// A module whose Install and Uninstall only write to g_trace. They do not call the inherited
// versions, so no service is created or deleted through them, and the tests see just the order and
// the error handling of the application around them.
class TRecordingModule : public kv::TNtService {
    KV_COMPONENT_CLASS()

  public:
    explicit TRecordingModule(kv::TComponent* owner) : TNtService(owner) {}
    // A test sets these after adding the module and before registration starts. With all three
    // false the module accepts and succeeds.
    bool refuseBefore = false;
    bool failInstall = false;
    bool failUninstall = false;

    // The step is recorded before the throw, so a failed attempt is in the trace too. That is how
    // the tests tell a module that failed from one that was not reached.
    void Install() override {
        g_trace.push_back(Name() + ":install");
        if (failInstall) {
            throw kv::Exception(Name() + " cannot be installed");
        }
    }
    void Uninstall() override {
        g_trace.push_back(Name() + ":uninstall");
        if (failUninstall) {
            throw kv::Exception(Name() + " cannot be removed");
        }
    }
    // Answers through doAction in both cases: true lets the registration go on, false refuses it.
    void Before(kv::TNtService*, bool& doAction) {
        g_trace.push_back(Name() + ":before");
        doAction = !refuseBefore;
    }
    void After(kv::TObject*) { g_trace.push_back(Name() + ":after"); }
    void ListBefore(kv::TObject*) { g_trace.push_back(Name() + ":list-before"); }
    void ListAfter(kv::TObject*) { g_trace.push_back(Name() + ":list-after"); }
    // Records itself first, so the trace proves that the handler ran before its exception was
    // dropped.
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
    // The modules belong to the application and not to the test, so they are destroyed here.
    // Otherwise the next test would register the modules of this one as well, and its trace would
    // hold their steps.
    void TearDown() override {
        kv::RunExitProcs();
        kv::ServiceApplication->DestroyComponents();
    }

    // A module that records only its Install and Uninstall.
    TRecordingModule* AddPlain(const char* name) {
        // The application owns the module. The returned pointer holds until DestroyComponents, and
        // a test must not delete it.
        auto* m = new TRecordingModule(kv::ServiceApplication);
        m->SetName(name);
        return m;
    }
    // A module with both events and a handler in each install list.
    TRecordingModule* Add(const char* name) {
        // Binds the same two event methods for both directions, so a trace entry such as
        // "A:before" does not say whether an install or an uninstall caused it. The entries of
        // Install and Uninstall do. The handler lists are filled for the install direction only.
        TRecordingModule* m = AddPlain(name);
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

// The expected trace shows the nesting around one module: the Before event, the before list,
// Install, the after list, the After event. Module B starts only when A is through, in the order
// the two were added.
TEST_F(ServiceApplication, InstallRunsTheEventsListsAndInstallInOrderSkippingOtherComponents) {
    Add("A");
    // It has the same owner as the modules, so registration and ServiceCount both meet it among
    // the components. The count below is 2 although the application owns three components.
    new kv::TComponent(kv::ServiceApplication);  // not a module
    Add("B");
    kvtest::UseArgs({"-Install", "-UnInstall", "-Debug"});  // Install is looked at first
    kv::ServiceApplication->Run();
    EXPECT_EQ(g_trace,
              (Trace{"A:before", "A:list-before", "A:install", "A:list-after", "A:after",
                     "B:before", "B:list-before", "B:install", "B:list-after", "B:after"}));
    // The -Debug switch was given too, but the Install mode was taken first and left the flag
    // alone.
    EXPECT_FALSE(kv::ServiceApplication->DebugMode);
    EXPECT_EQ(kv::ServiceApplication->ServiceCount(), 2);
}

TEST_F(ServiceApplication, ARefusingBeforeEventEndsRegistrationQuietly) {
    Add("A");
    Add("B")->refuseBefore = true;
    Add("C");
    // Errors are to be raised here, yet the refusal raises none: the call just returns. B gets as
    // far as its Before event, without list handlers or Install, and C is not reached at all,
    // while A stays installed.
    kv::ServiceApplication->RegisterServices(true, true);
    EXPECT_EQ(g_trace, (Trace{"A:before", "A:list-before", "A:install", "A:list-after", "A:after",
                              "B:before"}));
}

// Each mode through its switch, with module B failing one way or the other: Install and
// UnInstall stop at the first failure and raise it; ReInstall drops every removal failure
// and then installs every module, raising the first install failure. Every module done
// prints its line on standard output; a failed one prints none.
TEST_F(ServiceApplication, EachModeRegistersEveryModuleOrStopsAtTheFirstFailureItRaises) {
    enum Fails { kNone, kInstall, kUninstall };
    // One row is a switch, the way in which B fails, and the outcome. A failure of the kind that
    // the mode does not use must change nothing: "-Install" with kUninstall expects the same as
    // "-Install" with kNone, because Uninstall is not called.
    const struct {
        const char* mode;
        Fails b;
        const char* raised;  // null: Run returns normally
        Trace trace;
        const char* printed;
    } cases[] = {
        {"-Install",
         kNone,
         nullptr,
         {"A:install", "B:install", "C:install"},
         "A installed.\nB installed.\nC installed.\n"},
        {"-Install",
         kUninstall,
         nullptr,
         {"A:install", "B:install", "C:install"},
         "A installed.\nB installed.\nC installed.\n"},
        {"-Install",
         kInstall,
         "B cannot be installed",
         {"A:install", "B:install"},
         "A installed.\n"},
        {"/UNINSTALL",
         kNone,
         nullptr,
         {"A:uninstall", "B:uninstall", "C:uninstall"},
         "A removed.\nB removed.\nC removed.\n"},
        {"-UnInstall",
         kUninstall,
         "B cannot be removed",
         {"A:uninstall", "B:uninstall"},
         "A removed.\n"},
        {"-ReInstall",
         kNone,
         nullptr,
         {"A:uninstall", "B:uninstall", "C:uninstall", "A:install", "B:install", "C:install"},
         "A removed.\nB removed.\nC removed.\nA installed.\nB installed.\nC installed.\n"},
        {"-ReInstall",
         kUninstall,
         nullptr,
         {"A:uninstall", "B:uninstall", "C:uninstall", "A:install", "B:install", "C:install"},
         "A removed.\nC removed.\nA installed.\nB installed.\nC installed.\n"},
        {"-ReInstall",
         kInstall,
         "B cannot be installed",
         {"A:uninstall", "B:uninstall", "C:uninstall", "A:install", "B:install"},
         "A removed.\nB removed.\nC removed.\nA installed.\n"},
    };
    for (const auto& c : cases) {
        // The label ends in the number of the enumerator, so "-ReInstall 2" is the reinstall case
        // with kUninstall.
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.b));
        g_trace.clear();
        AddPlain("A");
        TRecordingModule* b = AddPlain("B");
        // Both flags are derived from the one column, so B fails in at most one direction in a
        // case.
        b->failInstall = c.b == kInstall;
        b->failUninstall = c.b == kUninstall;
        AddPlain("C");
        kvtest::UseArgs({c.mode});
        std::string raised;
        // The capture starts before the try block and is collected after the catch, so the lines
        // printed before a failure are read as well. With "-Install" and a failing B that is "A
        // installed.\n" alone.
        testing::internal::CaptureStdout();
        try {
            kv::ServiceApplication->Run();
        } catch (const kv::Exception& e) {
            raised = e.Message();
        }
        const std::string printed = testing::internal::GetCapturedStdout();
        // An empty string stands for no exception on both sides: raised stays empty when Run
        // returns, and a null in the table is turned into one.
        EXPECT_EQ(raised, c.raised != nullptr ? c.raised : "");
        EXPECT_EQ(g_trace, c.trace);
        EXPECT_EQ(printed, c.printed);
        // The same cleanup as TearDown, which runs only once after the whole loop. Without it the
        // second case would find six modules, two for each name.
        kv::RunExitProcs();
        kv::ServiceApplication->DestroyComponents();
    }
}

TEST_F(ServiceApplication, WithoutRaiseErrorsAFailingModuleIsPassedOver) {
    AddPlain("A");
    AddPlain("B")->failInstall = true;
    AddPlain("C");
    // The second argument is what differs from the modes above: with false the exception of B is
    // dropped and the loop goes on to C. B:install is still in the trace, since the attempt was
    // made.
    kv::ServiceApplication->RegisterServices(true, false);
    EXPECT_EQ(g_trace, (Trace{"A:install", "B:install", "C:install"}));
}

TEST_F(ServiceApplication, AFailingListHandlerStopsNeitherTheOthersNorTheAfterEvent) {
    TRecordingModule* a = Add("A");
    // Add has already put ListAfter in this list. It is cleared so that the raising handler comes
    // first and the one after it shows that the list went on. The before list is left as it was.
    a->AfterInstallHandlers().Clear();
    a->AfterInstallHandlers().Add(kv::Bind<&TRecordingModule::ListRaises>(a));
    a->AfterInstallHandlers().Add(kv::Bind<&TRecordingModule::ListAfter>(a));
    kv::ServiceApplication->RegisterServices(true, true);
    EXPECT_EQ(g_trace, (Trace{"A:before", "A:list-before", "A:install", "A:list-raises",
                              "A:list-after", "A:after"}));
}

TEST_F(ServiceApplication, LogExceptionWritesTheMessageUnchangedAsAnErrorEntry) {
    // The tick count sets this message apart from those of earlier runs, which the day's log may
    // still hold, so the search below does not match an old record.
    const std::string message = "escaped on the main thread #" + std::to_string(GetTickCount());
    // The log may hold records from before this test, so the tests compare counts taken before and
    // after instead of expecting a fixed number.
    const size_t records = kvtest::RecordCount(kvtest::DayLog());
    kv::ServiceApplication->LogException(nullptr, kv::Exception(message));
    const std::string log = kvtest::DayLog();
    EXPECT_EQ(kvtest::RecordCount(log), records + 1);
    EXPECT_NE(log.find(kvtest::DayLogRecord("Error", 0, 1, message)), std::string::npos) << log;
}

// Keeps the id of the thread that ran the method. Zero means that it has not run. The field is
// atomic because the method is called for one thread and may run on another.
struct MainThreadWork {
    std::atomic<DWORD> ranOn{0};
    void Run() { ranOn = GetCurrentThreadId(); }
};

TEST_F(ServiceApplication, ItsSynchronizerRunsMethodsOnTheMainThread) {
    ASSERT_NE(kv::ServiceApplication->Synchronizer, nullptr);
    MainThreadWork work;
    // Made before the caller starts, so the queue that Done posts to is there in time.
    kvtest::Pump pump;  // this thread made the application: it is the main thread
    std::thread caller([&] {
        // Done follows as soon as Synchronize has returned, so the pump keeps serving this
        // thread's messages for as long as the caller may need them.
        kv::ServiceApplication->Synchronizer->Synchronize(kv::Bind<&MainThreadWork::Run>(&work));
        pump.Done();
    });
    const bool served = pump.Run();
    // Joined before the assertion: ASSERT_TRUE leaves the function when it fails, and destroying a
    // std::thread that is still joinable ends the process.
    caller.join();
    ASSERT_TRUE(served);
    EXPECT_EQ(work.ranOn.load(), GetCurrentThreadId());
}

TEST_F(ServiceApplication, TheEndOfTheSessionIsKeptFromThePlatformApplication) {
    // No module was added, so this mode has nothing to register and Run comes back at once.
    kvtest::UseArgs({"-Install"});
    kv::ServiceApplication->Run();
    // SendMessage returns only after the window procedure has handled the message, so Terminated
    // can be checked straight away. The 1 in wParam says that the session really is ending.
    SendMessageA(kv::Application->Handle(), WM_ENDSESSION, 1, 0);
    EXPECT_FALSE(kv::Application->Terminated());
    // The hook is called directly with the query that comes before the end of a session. It
    // answers false, so it holds back WM_ENDSESSION but not this message.
    kv::TMessage other{WM_QUERYENDSESSION, 0, 0, 0};
    EXPECT_FALSE(kv::ServiceApplication->EndSessionHook(other));
}

// Must run last: service mode ends the platform application's message loop for good.
TEST_F(ServiceApplication, ZZ_AHostStartedByHandLogsTheDispatchersRefusalAndEnds) {
    AddPlain("KvByHand");  // a table with a service: the dispatcher has something to run
    // With no switch at all, Run takes the service mode.
    kvtest::UseArgs({});
    const size_t records = kvtest::RecordCount(kvtest::DayLog());
    kv::ServiceApplication->Run();
    EXPECT_TRUE(kv::Application->Terminated());
    EXPECT_NE(kv::ServiceControlMessage, 0u);
    EXPECT_FALSE(kv::ServiceApplication->DebugMode);
    EXPECT_TRUE(g_trace.empty());  // the service never started
    // What the dispatcher says to a process that the service manager did not start, and
    // nothing else.
    std::string log = kvtest::DayLog();
    EXPECT_EQ(kvtest::RecordCount(log), records + 1);
    // The expected text is built from the error code through SysErrorMessage, so the check does
    // not depend on how the system words it.
    EXPECT_NE(log.find(kvtest::DayLogRecord(
                  "Error", 0, 1, kv::SysErrorMessage(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT))),
              std::string::npos)
        << log;
    // Errors escaping the main thread's message handling now go to the log as well.
    const std::string message = "escaped while the services ran";
    // Calls the handler by hand in place of a real escaping error. The count below is still taken
    // from the first reading: one record from the dispatcher and one from here make records + 2.
    kv::Application->OnException(nullptr, kv::Exception(message));
    log = kvtest::DayLog();
    EXPECT_EQ(kvtest::RecordCount(log), records + 2);
    EXPECT_NE(log.find(kvtest::DayLogRecord("Error", 0, 1, message)), std::string::npos);
}

// Stands outside the fixture, whose suite has finalized the units by the time this runs, so it
// initializes and finalizes them itself and works on a new application.
TEST(ServiceApplicationDebug, WithoutADebugLibraryDebugModeRaisesTheLoadError) {
    kvtest::InitializeFrameworkUnits();
    kvtest::UseArgs({"-debug"});
    try {
        kv::ServiceApplication->Run();
        FAIL() << "no exception";
    } catch (const kv::EOSError& e) {
        // This code means that the library was not found. A library that loads but lacks an export
        // raises a plain kv::Exception instead.
        EXPECT_EQ(e.ErrorCode(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    }
    // The flag is set before the library is loaded, so it stays true although Run ended in an
    // exception.
    EXPECT_TRUE(kv::ServiceApplication->DebugMode);
    kv::RunExitProcs();
    kv::FinalizeUnits();
}

}  // namespace
