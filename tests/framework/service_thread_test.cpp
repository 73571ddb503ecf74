// The service thread, control dispatch and status reports, driven inside the test process
// through the debug entries: the test stands in for the debug library, runs a module's
// ServiceMain on a thread of its own, sends it controls and records every status report.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/Kvetto_NTService.h"
#include "platform/Kvetto_DebugLib.h"
#include "platform/Kvetto_EventLog.h"
#include "tests/framework/DayLog.h"
#include "tests/framework/FrameworkUnits.h"
#include "tests/framework/Waits.h"

namespace {

using namespace std::chrono_literals;

// ---- The stand-in debug library -------------------------------------------------------------

struct Report {
    DWORD state, accepted, checkPoint, waitHint, type, win32Exit, specificExit;
};

std::mutex g_mutex;
std::condition_variable g_changed;
std::map<std::string, LPHANDLER_FUNCTION> g_handlers;
std::vector<Report> g_reports;
char g_handle[1];  // any non-null value works as the status handle

// Runs on the registering thread once a handler is registered; set by a test, under g_mutex.
std::function<void(LPHANDLER_FUNCTION handler)> g_onRegister;
std::atomic<int> g_fallbackCalls{0};

SERVICE_STATUS_HANDLE WINAPI FakeRegister(LPCSTR name, LPHANDLER_FUNCTION handler) {
    std::function<void(LPHANDLER_FUNCTION)> onRegister;
    {
        std::lock_guard lock(g_mutex);
        g_handlers[name] = handler;
        onRegister = g_onRegister;
    }
    if (onRegister) {
        onRegister(handler);
    }
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(g_handle);
}

// Runs on the reporting thread once a report is recorded; set by a test, under g_mutex.
std::function<void(DWORD state)> g_afterReport;

BOOL WINAPI FakeSetStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS s) {
    std::function<void(DWORD)> after;
    {
        std::lock_guard lock(g_mutex);
        g_reports.push_back({s->dwCurrentState, s->dwControlsAccepted, s->dwCheckPoint,
                             s->dwWaitHint, s->dwServiceType, s->dwWin32ExitCode,
                             s->dwServiceSpecificExitCode});
        after = g_afterReport;
    }
    g_changed.notify_all();
    if (after) {
        after(s->dwCurrentState);
    }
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

size_t ReportCount() {
    std::lock_guard lock(g_mutex);
    return g_reports.size();
}

void ClearReports() {
    std::lock_guard lock(g_mutex);
    g_reports.clear();
}

// Waits until `count` reports have arrived; false when the deadline passed first.
bool WaitForReports(size_t count) {
    std::unique_lock lock(g_mutex);
    return g_changed.wait_for(lock, kvtest::kDeadline,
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
constexpr UINT WM_COUNT = WM_USER + 7;       // counted, for the long runs
constexpr UINT WM_WHERE = WM_USER + 8;       // records the synchronizer
constexpr UINT WM_BLOCK = WM_USER + 9;       // holds the service thread until released
constexpr UINT WM_NESTED = WM_USER + 10;     // runs a message loop of the application's
constexpr UINT WM_UNHANDLED = WM_USER + 99;  // no handler anywhere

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
    void ClearLog() {
        std::lock_guard lock(logMutex);
        log.clear();
    }

    bool refuseStart = false;
    // The action event that raises: "start", "stop", "pause" or "continue".
    std::string raiseIn;
    void RaiseIf(const char* event) {
        if (raiseIn == event) {
            throw kv::Exception(std::string(event) + " failed");
        }
    }
    kvtest::Signal blocked;
    kvtest::Signal unblock;
    // The action event ("start", "stop", "pause" or "continue") that, once entered (`held`),
    // waits until `mayGoOn`; then, with `pumpWhenHeld`, it takes in what the queue holds, as
    // a long start or stop does to answer an interrogate while its state is pending.
    std::string holdIn;
    bool pumpWhenHeld = false;
    kvtest::Signal held;
    kvtest::Signal mayGoOn;
    void HoldIf(const char* event) {
        if (holdIn == event) {
            held.Raise();
            mayGoOn.Wait();
            if (pumpWhenHeld) {
                ProcessRequests(false);
            }
        }
    }

    // What the long runs count.
    std::atomic<int> pauses{0};
    std::atomic<int> continues{0};
    std::atomic<int> counted{0};
    // Raised by the controller just before it sends the control that follows a pause: a
    // counted message handled while paused and before that is one that the pause let in.
    std::atomic<bool> nextControlSent{true};
    std::atomic<int> handledWhilePaused{0};

    // Where the synchronizer's methods ran.
    std::atomic<kv::TKvSynchronizer*> seenSynchronizer{nullptr};
    std::atomic<DWORD> syncRanOn{0};
    void SyncMethod() { syncRanOn = GetCurrentThreadId(); }

    void Start(kv::TNtService*, bool& doAction) {
        Note("start");
        doAction = !refuseStart;
        RaiseIf("start");
        HoldIf("start");
    }
    void Stop(kv::TNtService*, bool&) {
        Note("stop");
        RaiseIf("stop");
        HoldIf("stop");
    }
    void Pause(kv::TNtService*, bool&) {
        Note("pause");
        RaiseIf("pause");
        HoldIf("pause");
    }
    void Continue(kv::TNtService*, bool&) {
        Note("continue");
        RaiseIf("continue");
        HoldIf("continue");
    }
    void Console(kv::TNtService*, kv::TKvConsoleEventType code, bool& doNotHandleNext) {
        Note("console:" + std::to_string(code));
        doNotHandleNext = true;
    }
    void CountPause(kv::TNtService*, bool&) { ++pauses; }
    void CountContinue(kv::TNtService*, bool&) { ++continues; }
    void Shutdown(kv::TObject*) { Note("shutdown"); }
    void Preshutdown(kv::TObject*) { Note("preshutdown"); }
    void Custom(kv::TNtService*, int32_t code) { Note("custom:" + std::to_string(code)); }
    void ListStop(kv::TObject*) { Note("list-stop"); }
    void ListStart(kv::TObject*) { Note("list-start"); }

    void WMNote(kv::TMessage& m) { Note("note:" + std::to_string(m.WParam)); }
    void WMRaise(kv::TMessage&) { throw kv::Exception("note handler failed"); }
    void WMCount(kv::TMessage&) {
        if (State() == kv::ssPaused && !nextControlSent) {
            ++handledWhilePaused;
        }
        ++counted;
    }
    void WMWhere(kv::TMessage&) { seenSynchronizer = Synchronizer(); }
    void WMBlock(kv::TMessage&) {
        blocked.Raise();
        unblock.Wait();
    }
    void WMNested(kv::TMessage&) {
        kv::Application->ProcessMessages();
        Note("nested");
    }

  protected:
    static const kv::MessageTable kTable;
    const kv::MessageTable* GetMessageTable() const override { return &kTable; }
};
const kv::MessageTable TProbeService::kTable{
    nullptr,
    {kv::MessageHandler<&TProbeService::WMNote>(WM_NOTE),
     kv::MessageHandler<&TProbeService::WMRaise>(WM_RAISE),
     kv::MessageHandler<&TProbeService::WMCount>(WM_COUNT),
     kv::MessageHandler<&TProbeService::WMWhere>(WM_WHERE),
     kv::MessageHandler<&TProbeService::WMBlock>(WM_BLOCK),
     kv::MessageHandler<&TProbeService::WMNested>(WM_NESTED)}};

// ---- A clock for self-stops that moves only when the test moves it ---------------------------

class ManualClock : public kv::TSelfStopClock {
  public:
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 std::chrono::milliseconds delay, const std::function<bool()>& done) override {
        {
            std::lock_guard own(mutex_);
            link_ = lock.mutex();
            wake_ = &wake;
            requested_ = delay;
            deadline_ = now_ + delay;
            waiting_ = true;
        }
        looked_.notify_all();
        wake.wait(lock, [&] {
            std::lock_guard own(mutex_);
            ++looks_;
            looked_.notify_all();
            return done() || now_ >= deadline_;
        });
        std::lock_guard own(mutex_);
        waiting_ = false;
        return done();
    }

    // Waits until a self-stop waits on this clock; gives the delay that it asked for.
    std::chrono::milliseconds AwaitWaiter() {
        std::unique_lock own(mutex_);
        looked_.wait_for(own, kvtest::kDeadline, [this] { return waiting_; });
        return waiting_ ? requested_ : -1ms;
    }
    bool Waiting() {
        std::lock_guard own(mutex_);
        return waiting_;
    }
    // Moves the time on and returns once the waiting self-stop has looked at it.
    bool Advance(std::chrono::milliseconds by) {
        std::unique_lock link(*link_);
        std::unique_lock own(mutex_);
        now_ += by;
        const uint64_t before = looks_;
        own.unlock();
        wake_->notify_all();
        link.unlock();
        own.lock();
        return looked_.wait_for(own, kvtest::kDeadline, [&] { return looks_ > before; });
    }
    // Returns once the self-stop that was waiting has finished what it does after its
    // wait (it holds its link's lock until then).
    void AwaitSelfStopDone() { std::lock_guard link(*link_); }

  private:
    std::mutex mutex_;
    std::condition_variable looked_;
    std::mutex* link_ = nullptr;
    std::condition_variable* wake_ = nullptr;
    std::chrono::milliseconds now_{0};
    std::chrono::milliseconds deadline_{0};
    std::chrono::milliseconds requested_{0};
    uint64_t looks_ = 0;
    bool waiting_ = false;
};

// A clock outlives every self-stop that may wait on it, also one that a failed test left
// behind: the clocks are never destroyed.
ManualClock& NewClock() {
    static auto* const clocks = new std::list<ManualClock>;
    return clocks->emplace_back();
}

// ---- The fixture ------------------------------------------------------------------------------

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
        ClearReports();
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
            service_->unblock.Raise();
            service_->mayGoOn.Raise();
            SendControl("Probe", SERVICE_CONTROL_STOP);
            thread_.join();
        }
        kv::detail::SetSelfStopClock(nullptr);
        delete service_;
    }

    void RunService() {
        ended_.Lower();
        thread_ = std::thread([this] {
            char name[] = "Probe";
            char extra[] = "-x";
            LPSTR argv[] = {name, extra, nullptr};
            service_->Thunks().ServiceMain()(3, argv);
            ended_.Raise();
        });
    }
    // True when the run ended before the deadline.
    bool AwaitEnd() {
        if (!ended_.Wait()) {
            return false;
        }
        thread_.join();
        return true;
    }
    void PostToService(UINT message, WPARAM wParam) {
        ASSERT_TRUE(PostThreadMessageA(service_->ServiceThreadId(), message, wParam, 0));
    }

    TProbeService* service_ = nullptr;
    std::thread thread_;
    kvtest::Signal ended_;
};

TEST_F(ServiceThread, StartAndStopReportEveryStepAndFireEventsThenLists) {
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    SendControl("Probe", SERVICE_CONTROL_STOP);
    ASSERT_TRUE(AwaitEnd());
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

TEST_F(ServiceThread, AModuleDestroyedRightAfterTheStoppedReportWaitsForItsThreadToLeave) {
    // As at a program's end: the STOPPED report lets the dispatcher return, the
    // application waits for the services' runs, and the modules are destroyed, while the
    // service thread is still inside the report. Under ASan a thread that went on using the
    // destroyed module is caught here, and under TSan one that was still running in it.
    kvtest::Signal stopped;
    {
        std::lock_guard lock(g_mutex);
        g_afterReport = [&stopped](DWORD state) {
            if (state == SERVICE_STOPPED) {
                stopped.Raise();
                std::this_thread::sleep_for(100ms);
            }
        };
    }
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    SendControl("Probe", SERVICE_CONTROL_STOP);
    const bool reported = stopped.Wait();
    if (reported) {
        kv::ServiceApplication->AwaitServiceRuns();
        delete service_;
        service_ = nullptr;
    }
    const bool ended = AwaitEnd();
    {
        std::lock_guard lock(g_mutex);
        g_afterReport = nullptr;
    }
    ASSERT_TRUE(reported);
    EXPECT_TRUE(ended);
}

// ---- Self-stop -----------------------------------------------------------------------------

TEST_F(ServiceThread, ARefusedStartRunsThenStopsItselfWithoutOnStop) {
    service_->refuseStart = true;
    RunService();
    ASSERT_TRUE(AwaitEnd());  // 4 x 25 ms later, on the steady clock, the self-stop ends it
    EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING,
                                            SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(service_->Log(), "start list-stop ");  // the list runs, the event does not
}

TEST(SelfStopDelay, IsFourWaitHintsClampedToTheLongestFiniteWait) {
    const struct {
        int32_t waitHint;
        DWORD delay;
    } cases[] = {
        {25, 100},
        {3000, 12000},
        {0x3FFFFFFF, 0xFFFFFFFC},
        {0x40000000, 0xFFFFFFFE},  // 4 x this is 2^32: past what a wait takes
        {INT32_MAX, 0xFFFFFFFE},
        {0, 0},
        {-1, 0},
        {INT32_MIN, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kv::SelfStopDelay(c.waitHint), c.delay) << c.waitHint;
    }
}

TEST_F(ServiceThread, ASelfStopWaitsFourWaitHintsOnItsClock) {
    const struct {
        int32_t waitHint;
        std::chrono::milliseconds delay;
    } cases[] = {{25, 100ms}, {0x40000000, std::chrono::milliseconds(0xFFFFFFFE)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waitHint);
        ManualClock& clock = NewClock();
        kv::detail::SetSelfStopClock(&clock);
        ClearReports();
        service_->refuseStart = true;
        service_->SetWaitHint(c.waitHint);
        RunService();
        ASSERT_EQ(clock.AwaitWaiter(), c.delay);
        ASSERT_TRUE(clock.Advance(c.delay - 1ms));
        EXPECT_TRUE(clock.Waiting());  // one millisecond early: no stop yet
        EXPECT_EQ(ReportCount(), 2u);
        ASSERT_TRUE(clock.Advance(1ms));
        ASSERT_TRUE(AwaitEnd());
        EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING,
                                                SERVICE_STOP_PENDING, SERVICE_STOPPED}));
        kv::detail::SetSelfStopClock(nullptr);
    }
}

TEST_F(ServiceThread, ASelfStopNeverReachesALaterRun) {
    ManualClock& clock = NewClock();
    kv::detail::SetSelfStopClock(&clock);
    service_->refuseStart = true;
    service_->SetWaitHint(100);
    RunService();
    ASSERT_EQ(clock.AwaitWaiter(), 400ms);
    SendControl("Probe", SERVICE_CONTROL_STOP);  // stopped before the self-stop fires
    ASSERT_TRUE(AwaitEnd());
    service_->refuseStart = false;
    ClearReports();
    RunService();  // the second run must survive the first run's self-stop
    ASSERT_TRUE(WaitForReports(2));
    ASSERT_TRUE(clock.Advance(400ms));
    clock.AwaitSelfStopDone();
    // Anything the self-stop posted now stands before this interrogate.
    SendControl("Probe", SERVICE_CONTROL_INTERROGATE);
    ASSERT_TRUE(WaitForReports(3));
    EXPECT_EQ(States()[2], static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(service_->State(), kv::ssRunning);
}

// ---- Controls ----------------------------------------------------------------------------------

TEST_F(ServiceThread, CustomCodesReachTheEventOnlyAfterAnAcceptedStart) {
    const struct {
        bool refuseStart;
        const char* log;
    } cases[] = {
        {false, "start list-start custom:128 custom:0 custom:6 custom:-1 stop list-stop "},
        {true, "start list-stop "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refuseStart);
        service_->ClearLog();
        ClearReports();
        service_->refuseStart = c.refuseStart;
        RunService();
        ASSERT_TRUE(WaitForReports(2));
        for (DWORD code : {128u, 0u, 6u, 0xFFFFFFFFu}) {
            SendControl("Probe", code);
        }
        SendControl("Probe", SERVICE_CONTROL_STOP);
        ASSERT_TRUE(AwaitEnd());
        EXPECT_EQ(service_->Log(), c.log);
    }
}

TEST_F(ServiceThread, ShutdownCallsOnShutdownButNotOnStop) {
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    SendControl("Probe", SERVICE_CONTROL_SHUTDOWN);
    ASSERT_TRUE(AwaitEnd());
    EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING,
                                            SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(service_->Log(), "start list-start shutdown ");
}

TEST_F(ServiceThread, PreshutdownIsAcceptedWithItsEventAndStopsWithoutOnStop) {
    service_->SetOnPreshutdown(kv::Bind<&TProbeService::Preshutdown>(service_));
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    SendControl("Probe", SERVICE_CONTROL_PRESHUTDOWN);
    ASSERT_TRUE(AwaitEnd());
    EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING,
                                            SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(service_->Log(), "start list-start preshutdown ");
    std::lock_guard lock(g_mutex);
    EXPECT_EQ(g_reports[1].accepted,
              static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE |
                                 SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN));
}

TEST_F(ServiceThread, AStopWhilePausedAndSuspendedIsHandledAtOnce) {
    service_->SetOnPause(kv::Bind<&TProbeService::Pause>(service_));
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    SendControl("Probe", SERVICE_CONTROL_PAUSE);
    ASSERT_TRUE(WaitForReports(4));
    ASSERT_TRUE(kvtest::WaitUntil([this] { return service_->Suspended(); }));
    PostToService(WM_NOTE, 1);  // waits in the queue while the thread is held
    EXPECT_EQ(service_->Log(), "start list-start pause ");
    SendControl("Probe", SERVICE_CONTROL_STOP);
    ASSERT_TRUE(AwaitEnd());
    EXPECT_EQ(States(),
              (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_PAUSE_PENDING,
                                  SERVICE_PAUSED, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(service_->Log(), "start list-start pause note:1 stop list-stop ");
    EXPECT_FALSE(service_->Suspended());
}

TEST_F(ServiceThread, WithoutSuspendOnPauseMessagesAreHandledWhilePaused) {
    service_->SetSuspendOnPause(false);
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    SendControl("Probe", SERVICE_CONTROL_PAUSE);
    ASSERT_TRUE(WaitForReports(4));
    PostToService(WM_NOTE, 2);
    // Handled with no control behind it to wake the thread.
    ASSERT_TRUE(
        kvtest::WaitUntil([this] { return service_->Log().find("note:2") != std::string::npos; }));
    EXPECT_FALSE(service_->Suspended());
    SendControl("Probe", SERVICE_CONTROL_CONTINUE);
    ASSERT_TRUE(WaitForReports(6));
    SendControl("Probe", SERVICE_CONTROL_STOP);
    ASSERT_TRUE(AwaitEnd());
    EXPECT_EQ(service_->Log(), "start list-start note:2 stop list-stop ");
    EXPECT_EQ(States(),
              (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_PAUSE_PENDING,
                                  SERVICE_PAUSED, SERVICE_CONTINUE_PENDING, SERVICE_RUNNING,
                                  SERVICE_STOP_PENDING, SERVICE_STOPPED}));
}

// Each pending state counts its repeated reports: an interrogate while a start, stop, pause
// or continue is under way reports the same state with the next check point, and the
// state that ends it starts again at zero.
TEST_F(ServiceThread, InterrogateDuringEachPendingStateRaisesTheCheckPoint) {
    service_->SetOnPause(kv::Bind<&TProbeService::Pause>(service_));
    service_->SetOnContinue(kv::Bind<&TProbeService::Continue>(service_));
    service_->pumpWhenHeld = true;
    const struct {
        const char* holdIn;
        std::vector<DWORD> before;  // the controls that lead to the held one
        DWORD control;              // 0: the start itself is held
        DWORD pending, settled;
    } cases[] = {
        {"start", {}, 0, SERVICE_START_PENDING, SERVICE_RUNNING},
        {"stop", {}, SERVICE_CONTROL_STOP, SERVICE_STOP_PENDING, SERVICE_STOPPED},
        {"pause", {}, SERVICE_CONTROL_PAUSE, SERVICE_PAUSE_PENDING, SERVICE_PAUSED},
        {"continue",
         {SERVICE_CONTROL_PAUSE},
         SERVICE_CONTROL_CONTINUE,
         SERVICE_CONTINUE_PENDING,
         SERVICE_RUNNING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.holdIn);
        ClearReports();
        service_->held.Lower();
        service_->mayGoOn.Lower();
        service_->holdIn = c.holdIn;
        RunService();
        if (c.control != 0) {
            ASSERT_TRUE(WaitForReports(2));
            for (size_t i = 0; i < c.before.size(); ++i) {
                SendControl("Probe", c.before[i]);
                ASSERT_TRUE(WaitForReports(4 + 2 * i));
            }
            SendControl("Probe", c.control);
        }
        ASSERT_TRUE(service_->held.Wait());
        const size_t first = ReportCount() - 1;  // the pending state's first report
        SendControl("Probe", SERVICE_CONTROL_INTERROGATE);
        SendControl("Probe", SERVICE_CONTROL_INTERROGATE);
        service_->mayGoOn.Raise();
        ASSERT_TRUE(WaitForReports(first + 4));
        {
            std::lock_guard lock(g_mutex);
            const DWORD states[] = {c.pending, c.pending, c.pending, c.settled};
            for (size_t i = 0; i < 4; ++i) {
                EXPECT_EQ(g_reports[first + i].state, states[i]) << i;
                EXPECT_EQ(g_reports[first + i].checkPoint, i < 3 ? i : 0u) << i;
            }
        }
        service_->holdIn.clear();
        if (c.control != SERVICE_CONTROL_STOP) {
            SendControl("Probe", SERVICE_CONTROL_STOP);
        }
        ASSERT_TRUE(AwaitEnd());
    }
}

TEST_F(ServiceThread, AStopWhenStoppedReportsNothingAndExitCodesFollowTheRule) {
    service_->ServiceSpecificExitCode = 5;
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    SendControl("Probe", SERVICE_CONTROL_STOP);
    ASSERT_TRUE(AwaitEnd());
    service_->HandleStop();  // already stopped
    std::lock_guard lock(g_mutex);
    EXPECT_EQ(g_reports.size(), 4u);
    EXPECT_EQ(g_reports[1].win32Exit, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(g_reports[1].specificExit, 5u);
}

TEST_F(ServiceThread, InterrogateWhileRunningLeavesTheCheckPointAtZero) {
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    SendControl("Probe", SERVICE_CONTROL_INTERROGATE);
    SendControl("Probe", SERVICE_CONTROL_INTERROGATE);
    ASSERT_TRUE(WaitForReports(4));
    std::lock_guard lock(g_mutex);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(g_reports[i].state, static_cast<DWORD>(SERVICE_RUNNING)) << i;
        EXPECT_EQ(g_reports[i].checkPoint, 0u) << i;  // only a pending state counts
    }
}

// An action event that raises refuses its action: the service returns to the state it was
// in, and the event's handler list does not run.
TEST_F(ServiceThread, ARaisingActionEventRefusesItsAction) {
    service_->SetOnPause(kv::Bind<&TProbeService::Pause>(service_));
    service_->SetOnContinue(kv::Bind<&TProbeService::Continue>(service_));
    service_->SetSuspendOnPause(false);
    const struct {
        const char* raiseIn;
        std::vector<DWORD> controls;
        std::vector<DWORD> states;  // up to the last control's answer
    } cases[] = {
        {"stop",
         {SERVICE_CONTROL_STOP},
         {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_RUNNING}},
        {"stop",
         {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_STOP},
         {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_PAUSE_PENDING, SERVICE_PAUSED,
          SERVICE_STOP_PENDING, SERVICE_PAUSED}},
        {"pause",
         {SERVICE_CONTROL_PAUSE},
         {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_PAUSE_PENDING, SERVICE_RUNNING}},
        {"continue",
         {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE},
         {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_PAUSE_PENDING, SERVICE_PAUSED,
          SERVICE_CONTINUE_PENDING, SERVICE_PAUSED}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.raiseIn) + " after " + std::to_string(c.controls.size()));
        ClearReports();
        service_->raiseIn = c.raiseIn;
        RunService();
        ASSERT_TRUE(WaitForReports(2));
        for (size_t i = 0; i < c.controls.size(); ++i) {
            SendControl("Probe", c.controls[i]);
            ASSERT_TRUE(WaitForReports(4 + 2 * i));
        }
        EXPECT_EQ(States(), c.states);
        service_->raiseIn.clear();
        SendControl("Probe", SERVICE_CONTROL_STOP);
        ASSERT_TRUE(AwaitEnd());
    }
    // A raising OnStart refuses the start: the start list does not run, and the service
    // stops itself.
    ClearReports();
    service_->ClearLog();
    service_->raiseIn = "start";
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    EXPECT_EQ(service_->Log(), "start ");  // the start list did not run
    ASSERT_TRUE(AwaitEnd());
    EXPECT_EQ(service_->Log(), "start list-stop ");
}

#if !defined(_WIN32)
// Console events reach a module with OnConsoleEvent while it runs, ahead of the handlers
// the process had before; once it has stopped they no longer do.
BOOL WINAPI Fallback(DWORD) {
    ++g_fallbackCalls;
    return TRUE;
}

TEST_F(ServiceThread, OnConsoleEventTakesConsoleEventsOnlyWhileTheServiceRuns) {
    g_fallbackCalls = 0;
    ASSERT_TRUE(SetConsoleCtrlHandler(Fallback, TRUE));
    service_->SetOnConsoleEvent(kv::Bind<&TProbeService::Console>(service_));
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    ::raise(SIGINT);
    const bool handled = kvtest::WaitUntil(
        [this] { return service_->Log().find("console:0") != std::string::npos; });
    EXPECT_TRUE(handled) << "the module's handler was not asked";
    EXPECT_EQ(g_fallbackCalls.load(), 0);
    SendControl("Probe", SERVICE_CONTROL_STOP);
    ASSERT_TRUE(AwaitEnd());
    // Waits for this event's own delivery, so that the handler is not removed before it.
    const int before = g_fallbackCalls.load();
    ::raise(SIGINT);
    EXPECT_TRUE(kvtest::WaitUntil([before] { return g_fallbackCalls.load() > before; }))
        << "the event after the stop did not reach the process's handler";
    EXPECT_EQ(g_fallbackCalls.load(), 1);
    EXPECT_EQ(service_->Log(), "start list-start console:0 stop list-stop ");
    SetConsoleCtrlHandler(Fallback, FALSE);
}
#endif

// ---- The pause hand-over: one test per interleaving ------------------------------------------

// A control that arrives while the handler is being registered is carried out.
TEST_F(ServiceThread, AControlAtTheRegistrationIsNotLost) {
    {
        std::lock_guard lock(g_mutex);
        g_onRegister = [](LPHANDLER_FUNCTION handler) { handler(SERVICE_CONTROL_STOP); };
    }
    RunService();
    const bool ended = AwaitEnd();
    {
        std::lock_guard lock(g_mutex);
        g_onRegister = nullptr;
    }
    ASSERT_TRUE(ended) << "the stop sent at the registration was lost";
    EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING,
                                            SERVICE_STOP_PENDING, SERVICE_STOPPED}));
}

// A control posted straight to the thread (the message is public) ahead of a pause and a
// continue through the handler: the pause sees the continue waiting and does not hold.
TEST_F(ServiceThread, APostStraightToTheThreadLeavesNoPauseHeldOverAWaitingContinue) {
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    PostToService(WM_BLOCK, 0);
    ASSERT_TRUE(service_->blocked.Wait());
    PostToService(kv::ServiceControlMessage, SERVICE_CONTROL_INTERROGATE);
    SendControl("Probe", SERVICE_CONTROL_PAUSE);
    SendControl("Probe", SERVICE_CONTROL_CONTINUE);
    service_->unblock.Raise();
    ASSERT_TRUE(WaitForReports(7)) << "the continue waits behind a held thread";
    EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_RUNNING,
                                            SERVICE_PAUSE_PENDING, SERVICE_PAUSED,
                                            SERVICE_CONTINUE_PENDING, SERVICE_RUNNING}));
}

// A control taken by a nested message loop leaves later pauses holding as they should.
TEST_F(ServiceThread, AControlTakenByANestedLoopLeavesLaterPausesHolding) {
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    PostToService(WM_BLOCK, 0);
    ASSERT_TRUE(service_->blocked.Wait());
    PostToService(WM_NESTED, 0);
    SendControl("Probe", SERVICE_CONTROL_INTERROGATE);  // taken by the nested loop
    service_->unblock.Raise();
    ASSERT_TRUE(
        kvtest::WaitUntil([this] { return service_->Log().find("nested") != std::string::npos; }));
    SendControl("Probe", SERVICE_CONTROL_PAUSE);
    ASSERT_TRUE(WaitForReports(4));
    ASSERT_TRUE(kvtest::WaitUntil([this] { return service_->Suspended(); }))
        << "the pause did not hold the thread";
    PostToService(WM_NOTE, 7);  // waits for the continue
    SendControl("Probe", SERVICE_CONTROL_CONTINUE);
    ASSERT_TRUE(WaitForReports(6));
    SendControl("Probe", SERVICE_CONTROL_STOP);
    ASSERT_TRUE(AwaitEnd());
    EXPECT_EQ(States(),
              (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_PAUSE_PENDING,
                                  SERVICE_PAUSED, SERVICE_CONTINUE_PENDING, SERVICE_RUNNING,
                                  SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(service_->Log(), "start list-start nested note:7 stop list-stop ");
}

// A pause delivered behind the stop, while the service still reported running: the drain
// after the stop ignores it, and the run ends.
TEST_F(ServiceThread, APauseBehindTheStopIsIgnoredAndTheRunEnds) {
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    PostToService(WM_BLOCK, 0);
    ASSERT_TRUE(service_->blocked.Wait());
    SendControl("Probe", SERVICE_CONTROL_STOP);
    SendControl("Probe", SERVICE_CONTROL_PAUSE);
    service_->unblock.Raise();
    ASSERT_TRUE(AwaitEnd()) << "the pause held the thread after its stop";
    EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING,
                                            SERVICE_STOP_PENDING, SERVICE_STOPPED}));
}

// A paused service sent a stop and then a continue stops once and stays stopped.
TEST_F(ServiceThread, AContinueBehindTheStopOfAPausedServiceIsIgnored) {
    service_->holdIn = "stop";
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    SendControl("Probe", SERVICE_CONTROL_PAUSE);
    ASSERT_TRUE(kvtest::WaitUntil([this] { return service_->Suspended(); }));
    SendControl("Probe", SERVICE_CONTROL_STOP);
    ASSERT_TRUE(service_->held.Wait());
    SendControl("Probe", SERVICE_CONTROL_CONTINUE);  // waits behind the stop
    service_->mayGoOn.Raise();
    ASSERT_TRUE(AwaitEnd());
    EXPECT_EQ(States(),
              (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_PAUSE_PENDING,
                                  SERVICE_PAUSED, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(service_->Log(), "start list-start stop list-stop ");
}

// A module destroyed while a pause holds its thread (the run never ends): the gate lets
// the thread go instead of hanging the destruction.
TEST(PauseGate, ItsEndReleasesAHeldThread) {
    MSG msg;
    auto gate = std::make_unique<kv::TPauseGate>();
    kvtest::Signal left;
    std::thread held([&] {
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
        gate->BeginRun(GetCurrentThreadId());
        gate->Hold(WM_USER + 1);
        left.Raise();
    });
    ASSERT_TRUE(kvtest::WaitUntil([&] { return gate->Holding(); }));
    gate.reset();
    EXPECT_TRUE(left.Wait()) << "the held thread was not let go";
    held.join();
}

// What the hold finds in the queue decides whether it waits: only the message it holds for
// counts, whenever and however it came.
TEST(PauseGate, HoldsUntilItsOwnMessageWaitsWhenAndHoweverItCame) {
    constexpr UINT kControl = WM_USER + 1;
    constexpr UINT kOther = WM_USER + 2;
    enum class Came { kNothing, kOtherMessage, kStraightToTheThread, kBetweenLookAndWait };
    const struct {
        const char* what;
        Came came;
        bool holds;  // waits until the test posts the control through the gate
    } cases[] = {
        {"nothing waits", Came::kNothing, true},
        {"another message waits", Came::kOtherMessage, true},
        {"the control was posted straight to the thread", Came::kStraightToTheThread, false},
        // Numbered by the gate after the look found nothing: the wait must not miss it.
        {"the control was posted through the gate between the look and the wait",
         Came::kBetweenLookAndWait, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kv::TPauseGate gate;
        kvtest::Signal looked;
        kvtest::Signal posted;
        if (c.came == Came::kBetweenLookAndWait) {
            gate.SetAfterLook([&] {
                looked.Raise();
                posted.Wait();
            });
        }
        kvtest::Signal ready;
        kvtest::Signal left;
        std::thread held([&] {
            MSG msg;
            PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
            gate.BeginRun(GetCurrentThreadId());
            if (c.came == Came::kOtherMessage) {
                PostThreadMessageA(GetCurrentThreadId(), kOther, 0, 0);
            } else if (c.came == Came::kStraightToTheThread) {
                PostThreadMessageA(GetCurrentThreadId(), kControl, 0, 0);
            }
            ready.Raise();
            gate.Hold(kControl);
            left.Raise();
        });
        ASSERT_TRUE(ready.Wait());
        if (c.came == Came::kBetweenLookAndWait) {
            EXPECT_TRUE(looked.Wait());
            EXPECT_TRUE(gate.Post(kControl, SERVICE_CONTROL_CONTINUE));
            posted.Raise();
        }
        if (c.holds) {
            EXPECT_TRUE(kvtest::WaitUntil([&] { return gate.Holding() || left.Raised(); }));
            EXPECT_FALSE(left.Raised()) << "the hold did not wait";
            EXPECT_TRUE(gate.Post(kControl, SERVICE_CONTROL_CONTINUE));
        }
        EXPECT_TRUE(left.Wait()) << "the hold missed its control";
        gate.EndRun();  // lets a thread go that the hold kept by mistake
        held.join();
    }
}

// ---- Thread messages -------------------------------------------------------------------------

TEST_F(ServiceThread, ARaisingMessageHandlerEndsTheRunAndIsLogged) {
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    PostToService(WM_NOTE, 3);
    PostToService(WM_RAISE, 0);
    ASSERT_TRUE(AwaitEnd());
    EXPECT_EQ(service_->Log(), "start list-start note:3 stop list-stop ");
    EXPECT_NE(kvtest::DayLog().find("Service execution failed : \"note handler failed\""),
              std::string::npos);
}

TEST_F(ServiceThread, AThreadMessageWithoutAHandlerIsDroppedWithoutALogEntry) {
    const size_t recordsBefore = kvtest::RecordCount(kvtest::DayLog());
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    PostToService(WM_UNHANDLED, 0);
    PostToService(WM_NOTE, 5);  // handled after it: the loop went on
    SendControl("Probe", SERVICE_CONTROL_STOP);
    ASSERT_TRUE(AwaitEnd());
    EXPECT_EQ(service_->Log(), "start list-start note:5 stop list-stop ");
    EXPECT_EQ(kvtest::RecordCount(kvtest::DayLog()), recordsBefore);
}

TEST_F(ServiceThread, MessagesQueuedBehindTheStopAreDrained) {
    service_->holdIn = "stop";
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    SendControl("Probe", SERVICE_CONTROL_STOP);
    ASSERT_TRUE(service_->held.Wait());
    PostToService(WM_NOTE, 4);  // behind the stop, which is being carried out
    service_->mayGoOn.Raise();
    ASSERT_TRUE(AwaitEnd());
    EXPECT_EQ(service_->Log(), "start list-start stop list-stop note:4 ");
}

// ---- The synchronizer ------------------------------------------------------------------------

TEST_F(ServiceThread, UseSynchronizerGivesTheRunASynchronizerThatRunsMethodsOnTheServiceThread) {
    const struct {
        bool useSynchronizer;
        bool refuseStart;
    } cases[] = {{true, false}, {false, false}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.useSynchronizer) + std::to_string(c.refuseStart));
        const bool use = c.useSynchronizer && !c.refuseStart;  // none for a refused start
        ClearReports();
        service_->seenSynchronizer = nullptr;
        service_->refuseStart = c.refuseStart;
        service_->SetWaitHint(100000);  // the self-stop of a refused start stays out of it
        service_->SetUseSynchronizer(c.useSynchronizer);
        RunService();
        ASSERT_TRUE(WaitForReports(2));
        service_->seenSynchronizer = reinterpret_cast<kv::TKvSynchronizer*>(1);
        PostToService(WM_WHERE, 0);
        ASSERT_TRUE(kvtest::WaitUntil([this] {
            return service_->seenSynchronizer != reinterpret_cast<kv::TKvSynchronizer*>(1);
        }));
        kv::TKvSynchronizer* sync = service_->seenSynchronizer;
        if (use) {
            ASSERT_NE(sync, nullptr);
            // Sent from this thread, the method runs on the service thread, in its loop.
            sync->Synchronize(kv::Bind<&TProbeService::SyncMethod>(service_));
            EXPECT_EQ(service_->syncRanOn.load(), service_->ServiceThreadId());
        } else {
            EXPECT_EQ(sync, nullptr);
        }
        SendControl("Probe", SERVICE_CONTROL_STOP);
        ASSERT_TRUE(AwaitEnd());
        EXPECT_EQ(service_->Synchronizer(), nullptr);  // released by the accepted stop
    }
}

// ---- Pause and the controls that follow it, many times over --------------------------------
//
// KVETTO_PAUSE_ROUNDS sets the number of rounds (a few hundred by default; the full count
// is run by tools/pause-stress).

int StressRounds() {
    const char* text = std::getenv("KVETTO_PAUSE_ROUNDS");
    const int rounds = text != nullptr ? std::atoi(text) : 0;
    return rounds > 0 ? rounds : 300;
}

void PrintFigure(const char* what, int rounds, int lost, std::chrono::steady_clock::duration took) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    std::printf("[ figure   ] %s: %d rounds, %d lost, %.3f s, %.1f us a round\n", what, rounds,
                lost, static_cast<double>(us) / 1e6, static_cast<double>(us) / rounds);
    std::fflush(stdout);
}

TEST_F(ServiceThread, PauseThenStopSentAtOnceNeverLosesTheStop) {
    service_->SetOnPause(kv::Bind<&TProbeService::CountPause>(service_));
    const int rounds = StressRounds();
    const std::vector<DWORD> expected{SERVICE_START_PENDING, SERVICE_RUNNING,
                                      SERVICE_PAUSE_PENDING, SERVICE_PAUSED,
                                      SERVICE_STOP_PENDING,  SERVICE_STOPPED};
    const auto began = std::chrono::steady_clock::now();
    int lost = 0;
    for (int round = 0; round < rounds; ++round) {
        ClearReports();
        RunService();
        ASSERT_TRUE(WaitForReports(2)) << "round " << round;
        service_->nextControlSent = false;
        SendControl("Probe", SERVICE_CONTROL_PAUSE);
        PostToService(WM_COUNT, 0);
        service_->nextControlSent = true;
        SendControl("Probe", SERVICE_CONTROL_STOP);
        if (!AwaitEnd()) {
            // The stop was lost; another one ends the run, and the rounds go on.
            ++lost;
            SendControl("Probe", SERVICE_CONTROL_STOP);
            ASSERT_TRUE(AwaitEnd()) << "round " << round << ": a second stop was lost too";
            continue;
        }
        ASSERT_EQ(States(), expected) << "round " << round;
    }
    PrintFigure("pause, stop at once", rounds, lost, std::chrono::steady_clock::now() - began);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(service_->pauses.load(), rounds);
    EXPECT_EQ(service_->counted.load(), rounds);  // every message handled, by the drain at last
    EXPECT_EQ(service_->handledWhilePaused.load(), 0);
}

TEST_F(ServiceThread, PauseContinueBurstsNeverLoseAControlNorLetAMessageInWhilePaused) {
    service_->SetOnPause(kv::Bind<&TProbeService::CountPause>(service_));
    service_->SetOnContinue(kv::Bind<&TProbeService::CountContinue>(service_));
    const int rounds = StressRounds();
    RunService();
    ASSERT_TRUE(WaitForReports(2));
    const auto began = std::chrono::steady_clock::now();
    int lost = 0;
    size_t extra = 0;  // the reports of the continues sent again after a loss
    for (int round = 0; round < rounds; ++round) {
        const size_t reports = 2 + 4 * static_cast<size_t>(round + 1) + extra;
        service_->nextControlSent = false;
        SendControl("Probe", SERVICE_CONTROL_PAUSE);
        if (round % 16 == 0) {
            // Now and then the pause settles first: the thread is held, and the message
            // posted meanwhile waits for the continue.
            ASSERT_TRUE(WaitForReports(reports - 2)) << "round " << round;
            ASSERT_TRUE(kvtest::WaitUntil([this] { return service_->Suspended(); }))
                << "round " << round << ": the pause did not hold the thread";
        }
        PostToService(WM_COUNT, 0);
        service_->nextControlSent = true;
        SendControl("Probe", SERVICE_CONTROL_CONTINUE);
        if (!WaitForReports(reports)) {
            // The continue was lost: another one wakes the thread, and the rounds go on.
            ++lost;
            extra += 2;
            SendControl("Probe", SERVICE_CONTROL_CONTINUE);
            ASSERT_TRUE(WaitForReports(reports + 2))
                << "round " << round << ": a second continue was lost too";
        }
    }
    PrintFigure("pause, continue bursts", rounds, lost, std::chrono::steady_clock::now() - began);
    EXPECT_EQ(lost, 0);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return service_->counted.load() == rounds; }));
    EXPECT_EQ(service_->pauses.load(), rounds);
    EXPECT_EQ(service_->continues.load(), rounds);
    EXPECT_EQ(service_->handledWhilePaused.load(), 0);
    EXPECT_EQ(service_->State(), kv::ssRunning);
    EXPECT_FALSE(service_->Suspended());
    SendControl("Probe", SERVICE_CONTROL_STOP);
    ASSERT_TRUE(AwaitEnd());
}

}  // namespace
