// The service thread, control dispatch and status reports, driven inside the test process
// through the debug entries: the test stands in for the debug library, runs a module's
// ServiceMain on a thread of its own, sends it controls and records every status report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/Kvetto_NTService.h"
#include "platform/Kvetto_DebugLib.h"
#include "platform/Kvetto_EventLog.h"
#include "tests/framework/FrameworkUnits.h"
#include "tests/framework/DayLog.h"

namespace {

// ---- The stand-in debug library -------------------------------------------------------------

struct Report {
    DWORD state, accepted, checkPoint, waitHint, type, win32Exit, specificExit;
};

std::mutex g_mutex;
std::condition_variable g_changed;
std::map<std::string, LPHANDLER_FUNCTION> g_handlers;
std::vector<Report> g_reports;
char g_handle[1];  // any non-null value works as the status handle

SERVICE_STATUS_HANDLE WINAPI FakeRegister(LPCSTR name, LPHANDLER_FUNCTION handler) {
    std::lock_guard lock(g_mutex);
    g_handlers[name] = handler;
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(g_handle);
}

BOOL WINAPI FakeSetStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS s) {
    {
        std::lock_guard lock(g_mutex);
        g_reports.push_back({s->dwCurrentState, s->dwControlsAccepted, s->dwCheckPoint,
                             s->dwWaitHint, s->dwServiceType, s->dwWin32ExitCode,
                             s->dwServiceSpecificExitCode});
    }
    g_changed.notify_all();
    return TRUE;
}

std::vector<DWORD> States() {
    std::lock_guard lock(g_mutex);
    std::vector<DWORD> states;
    for (const Report& r : g_reports) {
        states.push_back(r.state);
    }
    return states;
}

// Waits until `count` reports have arrived; false after five seconds.
bool WaitForReports(size_t count) {
    std::unique_lock lock(g_mutex);
    return g_changed.wait_for(lock, std::chrono::seconds(5),
                              [count] { return g_reports.size() >= count; });
}

void SendControl(const std::string& name, DWORD code) {
    LPHANDLER_FUNCTION handler;
    {
        std::lock_guard lock(g_mutex);
        handler = g_handlers.at(name);
    }
    handler(code);
}

// ---- A module that records what happens to it --------------------------------------------

constexpr UINT WM_NOTE = WM_USER + 5;
constexpr UINT WM_RAISE = WM_USER + 6;

class TProbeService : public kv::TNtService {
  public:
    explicit TProbeService(kv::TComponent* owner) : TNtService(owner) {}

    std::mutex logMutex;
    std::string log;
    void Note(const std::string& s) {
        std::lock_guard lock(logMutex);
        log += s + " ";
    }
    std::string Log() {
        std::lock_guard lock(logMutex);
        return log;
    }

    bool refuseStart = false;
    std::atomic<bool> stopMayFinish{true};
    std::atomic<bool> inStop{false};
    bool pumpInStop = false;

    void Start(kv::TNtService*, bool& doAction) {
        Note("start");
        doAction = !refuseStart;
    }
    void Stop(kv::TNtService*, bool&) {
        Note("stop");
        inStop = true;
        while (!stopMayFinish) {
            Sleep(1);
        }
        if (pumpInStop) {
            ProcessRequests(false);  // lets an interrogate in while the stop is pending
        }
    }
    void Pause(kv::TNtService*, bool&) { Note("pause"); }
    void Shutdown(kv::TObject*) { Note("shutdown"); }
    void Custom(kv::TNtService*, int32_t code) { Note("custom:" + std::to_string(code)); }
    void ListStop(kv::TObject*) { Note("list-stop"); }
    void ListStart(kv::TObject*) { Note("list-start"); }

    void WMNote(kv::TMessage& m) { Note("note:" + std::to_string(m.WParam)); }
    void WMRaise(kv::TMessage&) { throw kv::Exception("note handler failed"); }

  protected:
    static const kv::MessageTable kTable;
    const kv::MessageTable* GetMessageTable() const override { return &kTable; }
};
const kv::MessageTable TProbeService::kTable{
    nullptr,
    {kv::MessageHandler<&TProbeService::WMNote>(WM_NOTE),
     kv::MessageHandler<&TProbeService::WMRaise>(WM_RAISE)}};

class ServiceThread : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        kvtest::InitializeFrameworkUnits();
        kv::ServiceApplication->DebugMode = true;
        kv::ServiceControlMessage = RegisterWindowMessageA("KvettoServiceControlMessage");
        kv::DebugRegisterServiceCtrlHandler = FakeRegister;
        kv::DebugSetServiceStatus = FakeSetStatus;
    }
    static void TearDownTestSuite() { kv::FinalizeUnits(); }

    void SetUp() override {
        {
            std::lock_guard lock(g_mutex);
            g_reports.clear();
        }
        service_ = new TProbeService(kv::ServiceApplication);
        service_->SetName("Probe");
        service_->SetWaitHint(25);
        service_->SetOnStart(kv::Bind<&TProbeService::Start>(service_));
        service_->SetOnStop(kv::Bind<&TProbeService::Stop>(service_));
        service_->SetOnShutdown(kv::Bind<&TProbeService::Shutdown>(service_));
        service_->SetOnCustomControl(kv::Bind<&TProbeService::Custom>(service_));
        service_->StopHandlers().Add(kv::Bind<&TProbeService::ListStop>(service_));
        service_->StartHandlers().Add(kv::Bind<&TProbeService::ListStart>(service_));
    }
    void TearDown() override {
        if (thread_.joinable()) {
            SendControl("Probe", SERVICE_CONTROL_STOP);
            thread_.join();
        }
        delete service_;
    }

    void RunService() {
        thread_ = std::thread([this] {
            char name[] = "Probe";
            char extra[] = "-x";
            LPSTR argv[] = {name, extra, nullptr};
            service_->Thunks().ServiceMain()(3, argv);
        });
    }
    void AwaitEnd() { thread_.join(); }
    void PostToService(UINT message, WPARAM wParam) {
        ASSERT_TRUE(PostThreadMessageA(service_->ServiceThreadId(), message, wParam, 0));
    }

    TProbeService* service_ = nullptr;
    std::thread thread_;
};

TEST_F(ServiceThread, StartAndStopReportEveryStepAndFireEventsThenLists) {
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    SendControl("Probe", SERVICE_CONTROL_STOP);
    AwaitEnd();
    std::lock_guard lock(g_mutex);
    ASSERT_EQ(g_reports.size(), 4u);
    const DWORD expected[][3] = {{SERVICE_START_PENDING, 0, 0},
                                 {SERVICE_RUNNING, 7, 0},
                                 {SERVICE_STOP_PENDING, 7, 0},
                                 {SERVICE_STOPPED, 7, 0}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(g_reports[i].state, expected[i][0]) << i;
        EXPECT_EQ(g_reports[i].accepted, expected[i][1]) << i;
        EXPECT_EQ(g_reports[i].checkPoint, expected[i][2]) << i;
        EXPECT_EQ(g_reports[i].waitHint, 25u) << i;
        EXPECT_EQ(g_reports[i].type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS)) << i;
    }
    EXPECT_EQ(service_->Log(), "start list-start stop list-stop ");
    EXPECT_EQ(service_->Params().Count(), 3);
    EXPECT_EQ(service_->Params()[0], "Probe");
    EXPECT_EQ(service_->Params()[2], "");  // a null argument is an empty line
    EXPECT_FALSE(service_->Started());
}

TEST_F(ServiceThread, ARefusedStartRunsThenStopsItselfWithoutOnStop) {
    service_->refuseStart = true;
    RunService();
    AwaitEnd();  // 4 x 25 ms later the self-stop ends the run
    EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING,
                                            SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(service_->Log(), "start list-stop ");  // the list runs, the event does not
}

TEST_F(ServiceThread, ASelfStopNeverReachesALaterRun) {
    service_->refuseStart = true;
    service_->SetWaitHint(100);
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    SendControl("Probe", SERVICE_CONTROL_STOP);  // stopped before the self-stop fires
    AwaitEnd();
    service_->refuseStart = false;
    RunService();  // the second run must survive the first run's self-stop
    Sleep(600);
    EXPECT_EQ(service_->State(), kv::ssRunning);
}

TEST_F(ServiceThread, CustomCodesReachTheEventOnlyAfterAnAcceptedStart) {
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    for (DWORD code : {128u, 0u, 6u, 0xFFFFFFFFu}) {
        SendControl("Probe", code);
    }
    SendControl("Probe", SERVICE_CONTROL_STOP);
    AwaitEnd();
    EXPECT_EQ(service_->Log(),
              "start list-start custom:128 custom:0 custom:6 custom:-1 stop list-stop ");
}

TEST_F(ServiceThread, CustomCodesDoNothingAfterARefusedStart) {
    service_->refuseStart = true;
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    SendControl("Probe", 128);
    AwaitEnd();
    EXPECT_EQ(service_->Log(), "start list-stop ");
}

TEST_F(ServiceThread, ShutdownCallsOnShutdownButNotOnStop) {
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    SendControl("Probe", SERVICE_CONTROL_SHUTDOWN);
    AwaitEnd();
    EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING,
                                            SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(service_->Log(), "start list-start shutdown ");
}

TEST_F(ServiceThread, AStopWhilePausedAndSuspendedIsHandledAtOnce) {
    service_->SetOnPause(kv::Bind<&TProbeService::Pause>(service_));
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    SendControl("Probe", SERVICE_CONTROL_PAUSE);
    ASSERT_TRUE(WaitForReports(4));
    PostToService(WM_NOTE, 1);  // waits in the queue while the thread is suspended
    Sleep(50);
    EXPECT_EQ(service_->Log(), "start list-start pause ");
    SendControl("Probe", SERVICE_CONTROL_STOP);
    AwaitEnd();
    EXPECT_EQ(States(),
              (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_PAUSE_PENDING,
                                  SERVICE_PAUSED, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(service_->Log(), "start list-start pause note:1 stop list-stop ");
}

TEST_F(ServiceThread, WithoutSuspendOnPauseMessagesAreHandledWhilePaused) {
    service_->SetSuspendOnPause(false);
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    SendControl("Probe", SERVICE_CONTROL_PAUSE);
    ASSERT_TRUE(WaitForReports(4));
    PostToService(WM_NOTE, 2);
    SendControl("Probe", SERVICE_CONTROL_CONTINUE);
    ASSERT_TRUE(WaitForReports(6));
    SendControl("Probe", SERVICE_CONTROL_STOP);
    AwaitEnd();
    EXPECT_EQ(service_->Log(), "start list-start note:2 stop list-stop ");
    EXPECT_EQ(States(),
              (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_PAUSE_PENDING,
                                  SERVICE_PAUSED, SERVICE_CONTINUE_PENDING, SERVICE_RUNNING,
                                  SERVICE_STOP_PENDING, SERVICE_STOPPED}));
}

TEST_F(ServiceThread, InterrogateDuringAPendingStopRaisesTheCheckPoint) {
    service_->stopMayFinish = false;
    service_->pumpInStop = true;
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    SendControl("Probe", SERVICE_CONTROL_STOP);
    while (!service_->inStop) {
        Sleep(1);
    }
    SendControl("Probe", SERVICE_CONTROL_INTERROGATE);
    SendControl("Probe", SERVICE_CONTROL_INTERROGATE);
    service_->stopMayFinish = true;
    AwaitEnd();
    std::lock_guard lock(g_mutex);
    ASSERT_EQ(g_reports.size(), 6u);
    EXPECT_EQ(g_reports[2].state, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(g_reports[2].checkPoint, 0u);
    EXPECT_EQ(g_reports[3].checkPoint, 1u);
    EXPECT_EQ(g_reports[4].checkPoint, 2u);
    EXPECT_EQ(g_reports[5].state, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(g_reports[5].checkPoint, 0u);
}

TEST_F(ServiceThread, ARaisingMessageHandlerEndsTheRunAndIsLogged) {
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    PostToService(WM_NOTE, 3);
    PostToService(WM_RAISE, 0);
    AwaitEnd();
    EXPECT_EQ(service_->Log(), "start list-start note:3 stop list-stop ");
    EXPECT_NE(kvtest::DayLog().find("Service execution failed : \"note handler failed\""),
              std::string::npos);
}

TEST_F(ServiceThread, MessagesQueuedBehindTheStopAreDrained) {
    service_->stopMayFinish = false;
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    PostToService(WM_USER + 99, 0);  // nobody handles it: dropped quietly
    SendControl("Probe", SERVICE_CONTROL_STOP);
    while (!service_->inStop) {
        Sleep(1);
    }
    PostToService(WM_NOTE, 4);  // behind the stop, which is being carried out
    service_->stopMayFinish = true;
    AwaitEnd();
    EXPECT_EQ(service_->Log(), "start list-start stop list-stop note:4 ");
}

TEST_F(ServiceThread, AStopWhenStoppedReportsNothingAndExitCodesFollowTheRule) {
    service_->ServiceSpecificExitCode = 5;
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    SendControl("Probe", SERVICE_CONTROL_STOP);
    AwaitEnd();
    service_->HandleStop();  // already stopped
    std::lock_guard lock(g_mutex);
    EXPECT_EQ(g_reports.size(), 4u);
    EXPECT_EQ(g_reports[1].win32Exit, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(g_reports[1].specificExit, 5u);
}

}  // namespace
