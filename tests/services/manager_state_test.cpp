// The manager's state and dependency logic in-process, with a fake launcher whose hosts
// answer from a thread of their own (or stall), and a store in memory that can fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "services/Log.h"
#include "win32/eventlog.h"

#include "services/ServiceManager.h"
#include "win32/advapi/scm_protocol.h"

namespace kvtest {
namespace {

using kvscm::ConfigChange;
using kvscm::HostChannel;
using kvscm::HostEvents;
using kvscm::LaunchRequest;
using kvscm::Service;
using kvscm::ServiceConfig;
using Clock = std::chrono::steady_clock;

ServiceConfig Config(const std::string& name, const std::string& imagePath) {
    ServiceConfig config;
    config.name = name;
    config.imagePath = imagePath;
    return config;
}

class MemoryStore : public kvscm::ServiceStore {
  public:
    DWORD Save(const ServiceConfig& config, bool) override {
        std::lock_guard lock(mutex);
        if (failWith != ERROR_SUCCESS) {
            return failWith;
        }
        saved[kvscm::FoldName(config.name)] = config;
        return ERROR_SUCCESS;
    }
    DWORD MarkForDelete(const std::string& name) override {
        std::lock_guard lock(mutex);
        if (failWith != ERROR_SUCCESS) {
            return failWith;
        }
        marked.insert(kvscm::FoldName(name));
        return ERROR_SUCCESS;
    }
    DWORD Remove(const std::string& name) override {
        std::lock_guard lock(mutex);
        if (failWith != ERROR_SUCCESS) {
            return failWith;
        }
        saved.erase(kvscm::FoldName(name));
        marked.erase(kvscm::FoldName(name));
        return ERROR_SUCCESS;
    }
    kvscm::LoadedConfigs Load() override {
        std::lock_guard lock(mutex);
        kvscm::LoadedConfigs out;
        for (const auto& [name, config] : saved) {
            out.configs.push_back(config);
        }
        return out;
    }
    bool Has(const std::string& name) {
        std::lock_guard lock(mutex);
        return saved.count(kvscm::FoldName(name)) != 0;
    }

    std::mutex mutex;
    DWORD failWith = ERROR_SUCCESS;
    std::map<std::string, ServiceConfig> saved;
    std::set<std::string> marked;
};

// A host that runs every service it is asked to start: it takes the start, reports
// RUNNING (accepting stop and pause, and the controls of `moreAccepted`), and obeys the
// controls, on a thread of its own: it stops on the stop and the shutdown control, and
// carries on after the preshutdown control. A stalled host reads nothing until it is
// released.
class FakeHost : public HostChannel, public std::enable_shared_from_this<FakeHost> {
  public:
    FakeHost(pid_t pid, std::shared_ptr<HostEvents> events, std::vector<std::string> table,
             DWORD moreAccepted = 0)
        : pid_(pid),
          events_(std::move(events)),
          table_(std::move(table)),
          accepted_(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | moreAccepted) {}

    void Begin() {
        thread_ = std::thread([self = shared_from_this()] { self->Run(); });
        thread_.detach();
        Post([this] { events_->HostHello(table_); });
    }
    pid_t Pid() const override { return pid_; }
    bool SendStart(const std::string& name, const std::vector<std::string>&) override {
        Post([this, name] {
            events_->HostStarted(name, ERROR_SUCCESS);
            Report(name, SERVICE_RUNNING, accepted_);
        });
        return true;
    }
    bool SendControl(const std::string& name, DWORD code, uint32_t sequence) override {
        ++controlsSent;
        {
            std::lock_guard lock(mutex_);
            received_.push_back(code);
        }
        Post([this, name, code, sequence] {
            switch (code) {
                case SERVICE_CONTROL_SHUTDOWN:
                    Report(name, SERVICE_STOPPED, 0);
                    break;
                case SERVICE_CONTROL_STOP:
                    // Its last report still names its controls and a wait hint, as a
                    // framework's report of STOPPED may.
                    Report(name, SERVICE_STOPPED,
                           SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE, 3000);
                    break;
                case SERVICE_CONTROL_PAUSE:
                    Report(name, pauseState.load(),
                           SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE);
                    break;
                default:
                    break;
            }
            events_->HostControlDone(sequence);
            if (code == SERVICE_CONTROL_STOP && ++stopped_ == startedCount()) {
                Exit();
            }
        });
        return true;
    }
    void Kill() override { Exit(); }
    // The service stops on its own with an exit code, as a failing service does.
    void StopWithError(const std::string& name, DWORD exitCode) {
        Post([this, name, exitCode] {
            events_->HostStatus(name, SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0,
                                                     exitCode, 0, 0, 0});
        });
    }

    // The service reports `times` state changes of its own, running and paused by turns,
    // ending running; `done` counts them.
    void Flap(const std::string& name, int times, std::atomic<int>& done) {
        Post([this, name, times, &done] {
            for (int i = 1; i <= times; ++i) {
                Report(name, i % 2 == 1 ? SERVICE_PAUSED : SERVICE_RUNNING,
                       SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE);
                ++done;
            }
        });
    }

    // The process ends (as if killed): the channel closes.
    void Exit() {
        std::lock_guard lock(mutex_);
        if (!exited_) {
            exited_ = true;
            actions_.push_back([this] { events_->HostGone(0); });
            wake_.notify_all();
        }
    }
    void Stall(bool stalled) {
        std::lock_guard lock(mutex_);
        stalled_ = stalled;
        wake_.notify_all();
    }
    // The service's thread reports later, after its handler returned.
    void ReportLater(const std::string& name, DWORD state) {
        Post([this, name, state] {
            Report(name, state, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE);
        });
    }
    // The controls sent to it so far, in the order the manager sent them.
    std::vector<DWORD> Received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::atomic<DWORD> pauseState{SERVICE_PAUSED};
    std::atomic<int> controlsSent{0};
    std::atomic<bool> finished{false};

  private:
    int startedCount() const { return static_cast<int>(table_.size()); }
    void Report(const std::string& name, DWORD state, DWORD accepted, DWORD waitHint = 0) {
        events_->HostStatus(
            name, SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, waitHint});
    }
    void Post(std::function<void()> action) {
        std::lock_guard lock(mutex_);
        if (!exited_) {
            actions_.push_back(std::move(action));
            wake_.notify_all();
        }
    }
    void Run() {
        for (;;) {
            std::function<void()> action;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !actions_.empty() && (!stalled_ || exited_); });
                action = std::move(actions_.front());
                actions_.pop_front();
            }
            action();
            std::lock_guard lock(mutex_);
            if (exited_ && actions_.empty()) {
                finished = true;  // HostGone was the last
                return;
            }
        }
    }

    const pid_t pid_;
    std::shared_ptr<HostEvents> events_;
    const std::vector<std::string> table_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> actions_;
    std::vector<DWORD> received_;
    const DWORD accepted_;
    bool stalled_ = false;
    bool exited_ = false;
    int stopped_ = 0;
};

class FakeLauncher : public kvscm::HostLauncher {
  public:
    DWORD Launch(const LaunchRequest& request, std::shared_ptr<HostEvents> events,
                 std::shared_ptr<HostChannel>& channel) override {
        std::lock_guard lock(mutex);
        launched.push_back(request.serviceName);
        if (failWith != ERROR_SUCCESS) {
            return failWith;
        }
        // The command line names the services of the process after the program.
        std::vector<std::string> table;
        size_t pos = request.imagePath.find(' ');
        while (pos != std::string::npos) {
            const size_t next = request.imagePath.find(' ', pos + 1);
            table.push_back(request.imagePath.substr(pos + 1, next - pos - 1));
            pos = next;
        }
        auto host =
            std::make_shared<FakeHost>(1000 + static_cast<pid_t>(launched.size()),
                                       std::move(events), table, moreAccepted[request.serviceName]);
        hosts[request.serviceName] = host;
        host->Begin();
        channel = host;
        return ERROR_SUCCESS;
    }
    std::shared_ptr<FakeHost> HostOf(const std::string& name) {
        std::lock_guard lock(mutex);
        return hosts[name];
    }

    std::mutex mutex;
    DWORD failWith = ERROR_SUCCESS;
    std::map<std::string, DWORD> moreAccepted;  // by service: the controls it accepts too
    std::vector<std::string> launched;
    std::map<std::string, std::shared_ptr<FakeHost>> hosts;
};

class ManagerStateTest : public ::testing::Test {
  protected:
    ManagerStateTest() : manager_(Settings(), store_, launcher_) {}
    ~ManagerStateTest() override {
        // Every host ends before the manager does.
        for (auto& [name, host] : launcher_.hosts) {
            host->Stall(false);
            host->Exit();
        }
        for (auto& [name, host] : launcher_.hosts) {
            while (!host->finished) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    static kvscm::ManagerSettings Settings() {
        kvscm::ManagerSettings settings;
        settings.startTimeoutMs = 1000;
        settings.controlTimeoutMs = 600;
        settings.shutdownTimeoutMs = 1000;
        settings.delayedAutoStartMs = 100;
        return settings;
    }
    std::shared_ptr<Service> Create(const std::string& name,
                                    std::vector<std::string> dependencies = {},
                                    const std::string& group = "",
                                    DWORD type = SERVICE_WIN32_OWN_PROCESS,
                                    const std::string& table = "") {
        ServiceConfig config;
        config.name = name;
        config.imagePath = "/fake/host " + (table.empty() ? name : table);
        config.group = group;
        config.type = type;
        config.dependencies = std::move(dependencies);
        std::shared_ptr<Service> service;
        EXPECT_EQ(manager_.Create(config, false, service), ERROR_SUCCESS) << name;
        created_[name] = service;
        return service;
    }
    DWORD State(const std::shared_ptr<Service>& service) {
        return manager_.Status(service).dwCurrentState;
    }
    DWORD WaitState(const std::shared_ptr<Service>& service, DWORD state) {
        for (int i = 0; i < 400 && State(service) != state; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return State(service);
    }

    MemoryStore store_;
    FakeLauncher launcher_;
    kvscm::ServiceManager manager_;
    std::map<std::string, std::shared_ptr<Service>> created_;
};

TEST_F(ManagerStateTest, AStartRunsItsDependenciesFirstAndACycleIsRefused) {
    auto member = Create("Member", {}, "Tones");
    auto middle = Create("Middle", {"+tones"});
    auto top = Create("Top", {"MIDDLE"});
    ASSERT_EQ(manager_.Start(top, {}), ERROR_SUCCESS);
    EXPECT_EQ(WaitState(top, SERVICE_RUNNING), SERVICE_RUNNING);
    EXPECT_EQ(launcher_.launched, (std::vector<std::string>{"Member", "Middle", "Top"}));
    EXPECT_EQ(State(member), SERVICE_RUNNING);
    EXPECT_EQ(manager_.Control(member, SERVICE_CONTROL_STOP).error,
              ERROR_DEPENDENT_SERVICES_RUNNING);
    const auto dependents = manager_.Dependents(member, SERVICE_STATE_ALL);
    ASSERT_EQ(dependents.size(), 2u);
    EXPECT_EQ(dependents[0].name, "Top");  // stops first
    EXPECT_EQ(dependents[1].name, "Middle");

    auto a = Create("CycleA", {"CycleB"});
    auto b = Create("CycleB", {"CycleC"});
    auto c = Create("CycleC", {"CycleA"});
    EXPECT_EQ(manager_.Start(a, {}), ERROR_CIRCULAR_DEPENDENCY);
    EXPECT_EQ(State(a), SERVICE_STOPPED);
    EXPECT_EQ(launcher_.launched.size(), 3u);  // none of the cycle ran
    auto missing = Create("NeedsMissing", {"NoSuchService"});
    EXPECT_EQ(manager_.Start(missing, {}), ERROR_SERVICE_DEPENDENCY_FAIL);
}

TEST_F(ManagerStateTest, ADeletedServiceGoesWhenStoppedAndItsLastHandleCloses) {
    auto service = Create("Doomed");
    manager_.AddHandle(service);
    ASSERT_EQ(manager_.Start(service, {}), ERROR_SUCCESS);
    ASSERT_EQ(WaitState(service, SERVICE_RUNNING), SERVICE_RUNNING);
    ASSERT_EQ(manager_.Delete(service), ERROR_SUCCESS);
    EXPECT_EQ(store_.marked.count(kvscm::FoldName("Doomed")), 1u);
    EXPECT_EQ(manager_.Delete(service), ERROR_SERVICE_MARKED_FOR_DELETE);
    std::shared_ptr<Service> again;
    EXPECT_EQ(manager_.Create(Config("DOOMED", "/fake/host Doomed"), false, again),
              ERROR_SERVICE_MARKED_FOR_DELETE);
    ASSERT_EQ(manager_.Control(service, SERVICE_CONTROL_STOP).error, ERROR_SUCCESS);
    ASSERT_EQ(WaitState(service, SERVICE_STOPPED), SERVICE_STOPPED);
    EXPECT_NE(manager_.Find("Doomed"), nullptr);  // a handle is still open
    EXPECT_TRUE(store_.Has("Doomed"));
    EXPECT_EQ(manager_.Start(service, {}), ERROR_SERVICE_MARKED_FOR_DELETE);
    manager_.ReleaseHandle(service);
    EXPECT_EQ(manager_.Find("Doomed"), nullptr);
    EXPECT_FALSE(store_.Has("Doomed"));
    EXPECT_EQ(manager_.Create(Config("Doomed", "/fake/host Doomed"), false, again), ERROR_SUCCESS);
    EXPECT_TRUE(store_.Has("Doomed"));
}

TEST_F(ManagerStateTest, AHostThatGoesStopsItsServicesAndTheyStartAgain) {
    auto a = Create("SharedA", {}, "", SERVICE_WIN32_SHARE_PROCESS, "SharedA SharedB");
    auto b = Create("SharedB", {}, "", SERVICE_WIN32_SHARE_PROCESS, "SharedA SharedB");
    ASSERT_EQ(manager_.Start(a, {}), ERROR_SUCCESS);
    ASSERT_EQ(manager_.Start(b, {}), ERROR_SUCCESS);
    EXPECT_EQ(launcher_.launched.size(), 1u);  // one process for both
    ASSERT_EQ(WaitState(b, SERVICE_RUNNING), SERVICE_RUNNING);
    launcher_.HostOf("SharedA")->Exit();
    for (const auto& service : {a, b}) {
        EXPECT_EQ(WaitState(service, SERVICE_STOPPED), SERVICE_STOPPED);
        EXPECT_EQ(manager_.Status(service).dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    }
    ASSERT_EQ(manager_.Start(b, {}), ERROR_SUCCESS);
    EXPECT_EQ(WaitState(b, SERVICE_RUNNING), SERVICE_RUNNING);
    EXPECT_EQ(launcher_.launched.size(), 2u);
}

TEST_F(ManagerStateTest, AFailedLaunchLeavesTheServiceStoppedWithItsError) {
    auto service = Create("NoProgram");
    launcher_.failWith = ERROR_FILE_NOT_FOUND;
    EXPECT_EQ(manager_.Start(service, {}), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(State(service), SERVICE_STOPPED);
    EXPECT_EQ(manager_.Status(service).dwWin32ExitCode, ERROR_FILE_NOT_FOUND);
    launcher_.failWith = ERROR_SUCCESS;
    EXPECT_EQ(manager_.Start(service, {}), ERROR_SUCCESS);
}

TEST_F(ManagerStateTest, AStalledHostDelaysOnlyItsOwnServices) {
    auto stalled = Create("Stalled");
    auto other = Create("Other");
    ASSERT_EQ(manager_.Start(stalled, {}), ERROR_SUCCESS);
    ASSERT_EQ(manager_.Start(other, {}), ERROR_SUCCESS);
    ASSERT_EQ(WaitState(stalled, SERVICE_RUNNING), SERVICE_RUNNING);
    ASSERT_EQ(WaitState(other, SERVICE_RUNNING), SERVICE_RUNNING);
    launcher_.HostOf("Stalled")->Stall(true);
    std::atomic<DWORD> stalledResult{0};
    std::thread waiting(
        [&] { stalledResult = manager_.Control(stalled, SERVICE_CONTROL_INTERROGATE).error; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto begin = Clock::now();
    EXPECT_EQ(manager_.Control(other, SERVICE_CONTROL_INTERROGATE).error, ERROR_SUCCESS);
    EXPECT_EQ(manager_.Status(stalled).dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(manager_.Enumerate(SERVICE_WIN32, SERVICE_STATE_ALL).size(), 2u);
    EXPECT_EQ(manager_.Control(other, SERVICE_CONTROL_STOP).error, ERROR_SUCCESS);
    EXPECT_EQ(WaitState(other, SERVICE_STOPPED), SERVICE_STOPPED);
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    EXPECT_LT(elapsedMs, 400.0);  // the stalled control waits 600 ms
    waiting.join();
    EXPECT_EQ(stalledResult.load(), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
}

// The time of the manager's shutdown, moved by the test: a wait of the manager returns once
// its condition holds or the test has moved the time to its deadline.
class HandClock : public kvscm::ShutdownClock {
  public:
    TimePoint Now() override {
        std::lock_guard own(mutex_);
        return now_;
    }
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   TimePoint deadline, const std::function<bool()>& done) override {
        {
            std::lock_guard own(mutex_);
            link_ = lock.mutex();
            wake_ = &cv;
            deadline_ = deadline;
            ++waits_;
        }
        cv.wait(lock, [&] {
            const bool over = done() || Now() >= deadline;
            {
                std::lock_guard own(mutex_);
                blocked_ = !over;
                ++looks_;
            }
            looked_.notify_all();
            return over;
        });
        return done();
    }

    // Where the shutdown stands when a wait after the first `after` blocks, or when it has
    // ended: how many waits it has begun, and how far from the clock's start the deadline of
    // the one that blocks lies.
    struct Point {
        uint64_t waits = 0;
        std::chrono::milliseconds deadline{-1};
        bool ended = false;
    };
    Point AwaitBlockedOrEnd(uint64_t after) {
        std::unique_lock own(mutex_);
        looked_.wait_for(own, std::chrono::seconds(20),
                         [&] { return (waits_ > after && blocked_) || ended_; });
        Point point{waits_, std::chrono::milliseconds(-1), ended_};
        if (blocked_) {
            point.deadline =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - TimePoint{});
        }
        return point;
    }
    // Moves the time on; returns once a wait has looked at it (or the shutdown has ended).
    void Advance(std::chrono::milliseconds by) {
        std::unique_lock own(mutex_);
        std::mutex* const linked = link_;
        std::condition_variable* const wake = wake_;
        own.unlock();
        // The manager's lock first, as its waits take them: a wait between its look at the
        // time and its sleep cannot miss the move.
        std::unique_lock<std::mutex> link;
        if (linked != nullptr) {
            link = std::unique_lock(*linked);
        }
        own.lock();
        now_ += by;
        const uint64_t before = looks_;
        own.unlock();
        if (wake != nullptr) {
            wake->notify_all();
        }
        if (link.owns_lock()) {
            link.unlock();
        }
        own.lock();
        looked_.wait_for(own, std::chrono::seconds(20), [&] { return looks_ > before || ended_; });
    }
    void End() {
        {
            std::lock_guard own(mutex_);
            ended_ = true;
            blocked_ = false;
        }
        looked_.notify_all();
    }
    // Waits, at most `bound` of real time, until the shutdown has ended by itself.
    bool AwaitEnd(std::chrono::seconds bound) {
        std::unique_lock own(mutex_);
        return looked_.wait_for(own, bound, [&] { return ended_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable looked_;
    std::mutex* link_ = nullptr;
    std::condition_variable* wake_ = nullptr;
    TimePoint now_{};
    TimePoint deadline_{};
    uint64_t waits_ = 0;
    uint64_t looks_ = 0;
    bool blocked_ = false;
    bool ended_ = false;
};

// At its end the manager sends the preshutdown control to every service that takes it, all
// at once, and waits for them together, each within its own timeout counted from the start
// of the shutdown: the shutdown control goes out once the longest has run out, not sooner
// and not later (after the sum of them).
TEST_F(ManagerStateTest, PreshutdownTimeoutsRunTogetherAndTheShutdownControlComesAfterThem) {
    constexpr DWORD kBoth = SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_SHUTDOWN;
    launcher_.moreAccepted = {
        {"First", kBoth}, {"Second", kBoth}, {"Plain", SERVICE_ACCEPT_SHUTDOWN}};
    const std::pair<const char*, DWORD> preshutdown[] = {{"First", 1000}, {"Second", 1500}};
    for (const auto& [name, timeoutMs] : preshutdown) {
        ConfigChange change;
        change.preshutdownTimeoutMs = timeoutMs;
        DWORD tag = 0;
        ASSERT_EQ(manager_.ChangeConfig(Create(name), change, tag), ERROR_SUCCESS);
    }
    Create("Plain");
    for (const char* name : {"First", "Second", "Plain"}) {
        ASSERT_EQ(manager_.Start(created_[name], {}), ERROR_SUCCESS);
        ASSERT_EQ(WaitState(created_[name], SERVICE_RUNNING), SERVICE_RUNNING) << name;
    }
    const auto received = [this](const char* name) { return launcher_.HostOf(name)->Received(); };
    const std::vector<DWORD> none;
    const std::vector<DWORD> pre{SERVICE_CONTROL_PRESHUTDOWN};
    const std::vector<DWORD> preThenShutdown{SERVICE_CONTROL_PRESHUTDOWN, SERVICE_CONTROL_SHUTDOWN};
    const std::vector<DWORD> shutdown{SERVICE_CONTROL_SHUTDOWN};

    HandClock clock;
    manager_.SetShutdownClock(&clock);
    std::thread ending([&] {
        manager_.Shutdown();
        clock.End();
    });
    // The manager waits for First: both have their preshutdown control, nobody the shutdown
    // control yet.
    const HandClock::Point first = clock.AwaitBlockedOrEnd(0);
    EXPECT_FALSE(first.ended) << "the manager did not wait for the services that take preshutdown";
    EXPECT_EQ(first.deadline, std::chrono::milliseconds(1000));
    EXPECT_EQ(received("First"), pre);
    EXPECT_EQ(received("Second"), pre);
    EXPECT_EQ(received("Plain"), none);
    // At the later timeout, counted from the start, both have run out: the shutdown control
    // has gone out to every service by the time the manager waits again (for them to stop).
    clock.Advance(std::chrono::milliseconds(1500));
    clock.AwaitBlockedOrEnd(first.waits);
    EXPECT_EQ(received("First"), preThenShutdown);
    EXPECT_EQ(received("Second"), preThenShutdown);
    EXPECT_EQ(received("Plain"), shutdown);
    // The services stop on their shutdown control and the manager's wait for them ends;
    // whatever the checks found, it ends by the clock else.
    const bool ended = clock.AwaitEnd(std::chrono::seconds(10));
    EXPECT_TRUE(ended) << "the manager still waits";
    while (!clock.AwaitEnd(std::chrono::seconds(0))) {
        clock.Advance(std::chrono::hours(1));
    }
    ending.join();
    manager_.SetShutdownClock(nullptr);
    for (const char* name : {"First", "Second", "Plain"}) {
        EXPECT_EQ(State(created_[name]), SERVICE_STOPPED) << name;
    }
}

TEST_F(ManagerStateTest, ControlsFollowTheStateAsOnWindows) {
    auto service = Create("Pausing");
    ASSERT_EQ(manager_.Start(service, {}), ERROR_SUCCESS);
    ASSERT_EQ(WaitState(service, SERVICE_RUNNING), SERVICE_RUNNING);
    launcher_.HostOf("Pausing")->pauseState = SERVICE_PAUSE_PENDING;
    auto result = manager_.Control(service, SERVICE_CONTROL_PAUSE);
    ASSERT_EQ(result.error, ERROR_SUCCESS);
    EXPECT_EQ(result.status.dwCurrentState, SERVICE_PAUSE_PENDING);
    for (DWORD code :
         {DWORD{SERVICE_CONTROL_INTERROGATE}, DWORD{SERVICE_CONTROL_CONTINUE}, DWORD{200}}) {
        EXPECT_EQ(manager_.Control(service, code).error, ERROR_SUCCESS) << code;
    }
    EXPECT_EQ(manager_.Control(service, SERVICE_CONTROL_STOP).error, ERROR_SUCCESS);
    EXPECT_EQ(WaitState(service, SERVICE_STOPPED), SERVICE_STOPPED);
    EXPECT_EQ(manager_.Control(service, SERVICE_CONTROL_INTERROGATE).error,
              ERROR_SERVICE_NOT_ACTIVE);
}

// The answer to a pause or continue is where it leads: the settled state when the handler
// got there, else the pending one (the handler passed the control on); a service already
// there is sent nothing. A stopped service accepts nothing, whatever it reported last.
TEST_F(ManagerStateTest, APauseOrContinueAnswersWhereItLeadsAndARepeatIsNotSent) {
    auto service = Create("Pausing");
    ASSERT_EQ(manager_.Start(service, {}), ERROR_SUCCESS);
    ASSERT_EQ(WaitState(service, SERVICE_RUNNING), SERVICE_RUNNING);
    const auto host = launcher_.HostOf("Pausing");
    struct Case {
        DWORD code;
        DWORD answered;  // the state the call answers with
        int sent;        // controls the host has been sent by then
    } cases[] = {
        {SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING, 0},           // running already
        {SERVICE_CONTROL_PAUSE, SERVICE_PAUSED, 1},               // the handler paused it
        {SERVICE_CONTROL_PAUSE, SERVICE_PAUSED, 1},               // paused already
        {SERVICE_CONTROL_CONTINUE, SERVICE_CONTINUE_PENDING, 2},  // the handler said nothing
        {SERVICE_CONTROL_CONTINUE, SERVICE_CONTINUE_PENDING, 2},  // on its way already
    };
    for (const Case& c : cases) {
        const auto result = manager_.Control(service, c.code);
        EXPECT_EQ(result.error, ERROR_SUCCESS) << c.code;
        EXPECT_TRUE(result.hasStatus) << c.code;
        EXPECT_EQ(result.status.dwCurrentState, c.answered) << c.code;
        EXPECT_EQ(State(service), c.answered) << "the manager's status agrees";
        EXPECT_EQ(host->controlsSent.load(), c.sent) << c.code;
    }
    // The service's own report replaces the pending state the manager set.
    host->ReportLater("Pausing", SERVICE_RUNNING);
    EXPECT_EQ(WaitState(service, SERVICE_RUNNING), SERVICE_RUNNING);
    const SERVICE_STATUS running = manager_.Status(service);
    EXPECT_EQ(running.dwControlsAccepted,
              DWORD{SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE});

    ASSERT_EQ(manager_.Control(service, SERVICE_CONTROL_STOP).error, ERROR_SUCCESS);
    ASSERT_EQ(WaitState(service, SERVICE_STOPPED), SERVICE_STOPPED);
    const SERVICE_STATUS stopped = manager_.Status(service);
    EXPECT_EQ(stopped.dwControlsAccepted, 0u);
    EXPECT_EQ(stopped.dwWaitHint, 0u);
    EXPECT_EQ(stopped.dwCheckPoint, 0u);
}

TEST_F(ManagerStateTest, AFailedSaveChangesNothing) {
    auto service = Create("Kept");
    store_.failWith = ERROR_DISK_FULL;
    std::shared_ptr<Service> created;
    EXPECT_EQ(manager_.Create(Config("New", "/fake/host New"), false, created), ERROR_DISK_FULL);
    EXPECT_EQ(manager_.Find("New"), nullptr);
    ConfigChange change;
    change.displayName = "Changed";
    DWORD tag = 0;
    EXPECT_EQ(manager_.ChangeConfig(service, change, tag), ERROR_DISK_FULL);
    EXPECT_EQ(manager_.Config(service).displayName, "Kept");
    EXPECT_EQ(manager_.Delete(service), ERROR_DISK_FULL);
    store_.failWith = ERROR_SUCCESS;
    EXPECT_EQ(manager_.Start(service, {}), ERROR_SUCCESS);  // not marked for deletion
    EXPECT_EQ(manager_.ChangeConfig(service, change, tag), ERROR_SUCCESS);
    EXPECT_EQ(store_.saved[kvscm::FoldName("Kept")].displayName, "Changed");
}

TEST_F(ManagerStateTest, CreateAndChangeShareOneValidation) {
    auto service = Create("Checked", {"Other"});
    struct Case {
        const char* what;
        std::function<void(ConfigChange&)> change;
        DWORD expected;
    } cases[] = {
        {"empty group", [](ConfigChange& c) { c.dependencies = {{"+"}}; }, ERROR_INVALID_PARAMETER},
        {"empty dependency", [](ConfigChange& c) { c.dependencies = {{""}}; },
         ERROR_INVALID_PARAMETER},
        {"start", [](ConfigChange& c) { c.startType = 9; }, ERROR_INVALID_PARAMETER},
        {"type", [](ConfigChange& c) { c.type = 0x40; }, ERROR_INVALID_PARAMETER},
        {"error control", [](ConfigChange& c) { c.errorControl = 7; }, ERROR_INVALID_PARAMETER},
        {"empty path", [](ConfigChange& c) { c.imagePath = ""; }, ERROR_INVALID_PARAMETER},
        {"display with a newline", [](ConfigChange& c) { c.displayName = "a\nb"; },
         ERROR_INVALID_NAME},
        {"unknown account", [](ConfigChange& c) { c.account = ".\\no-such-user-here"; },
         ERROR_INVALID_SERVICE_ACCOUNT},
        {"reboot action",
         [](ConfigChange& c) {
             c.failureActions = {{SC_ACTION{SC_ACTION_REBOOT, 0}}};
         },
         ERROR_NOT_SUPPORTED},
        {"run-command action",
         [](ConfigChange& c) {
             c.failureActions = {
                 {SC_ACTION{SC_ACTION_RESTART, 0}, SC_ACTION{SC_ACTION_RUN_COMMAND, 0}}};
         },
         ERROR_NOT_SUPPORTED},
        {"unknown action",
         [](ConfigChange& c) {
             c.failureActions = {{SC_ACTION{static_cast<SC_ACTION_TYPE>(9), 0}}};
         },
         ERROR_INVALID_PARAMETER},
        {"too many actions",
         [](ConfigChange& c) {
             c.failureActions = std::vector<SC_ACTION>(kvscm::kMaxFailureActions + 1,
                                                       SC_ACTION{SC_ACTION_RESTART, 0});
         },
         ERROR_INVALID_PARAMETER},
        {"overlong description",
         [](ConfigChange& c) {
             c.description = std::string(kvscm::kMaxDescriptionLength + 1, 'd');
         },
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        ConfigChange change;
        c.change(change);
        DWORD tag = 0;
        EXPECT_EQ(manager_.ChangeConfig(service, change, tag), c.expected) << c.what;
        ServiceConfig config = kvscm::ApplyChange(Config("Fresh", "/fake/host"), change);
        std::shared_ptr<Service> created;
        EXPECT_EQ(manager_.Create(config, false, created), c.expected) << c.what;
    }
    EXPECT_EQ(manager_.Config(service).dependencies, std::vector<std::string>{"Other"});
    // Any program path is stored as given, as Windows stores it; a relative one fails only
    // when it is started.
    for (const char* path : {"bin/host Checked", "\"host\" Checked", "c:\\no_such_file.exe"}) {
        ConfigChange change;
        change.imagePath = path;
        DWORD tag = 0;
        EXPECT_EQ(manager_.ChangeConfig(service, change, tag), ERROR_SUCCESS) << path;
        EXPECT_EQ(manager_.Config(service).imagePath, path);
    }
    std::shared_ptr<Service> created;
    EXPECT_EQ(manager_.Create(Config("Bad\nName", "/fake/host"), false, created),
              ERROR_INVALID_NAME);
}

// Recovery: what the manager does when a service fails.
class RecoveryTest : public ManagerStateTest {
  protected:
    std::shared_ptr<Service> CreateRecovering(const std::string& name, DWORD resetPeriod,
                                              std::vector<SC_ACTION> actions,
                                              bool nonCrash = false) {
        auto service = Create(name);
        ConfigChange change;
        change.resetPeriod = resetPeriod;
        change.failureActions = std::move(actions);
        change.actionsOnNonCrash = nonCrash;
        DWORD tag = 0;
        EXPECT_EQ(manager_.ChangeConfig(service, change, tag), ERROR_SUCCESS);
        return service;
    }
    size_t Launched() {
        std::lock_guard lock(launcher_.mutex);
        return launcher_.launched.size();
    }
    // Waits until the service runs in a process launched after the first `before`.
    bool RunningAgain(const std::shared_ptr<Service>& service, size_t before) {
        for (int i = 0; i < 400; ++i) {
            if (Launched() > before && State(service) == SERVICE_RUNNING) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The hosts the fixture ends must not bring restarts while it ends them.
    void EndRecovery(const std::shared_ptr<Service>& service) {
        ConfigChange change;
        change.failureActions = std::vector<SC_ACTION>{};
        DWORD tag = 0;
        EXPECT_EQ(manager_.ChangeConfig(service, change, tag), ERROR_SUCCESS);
    }
};

TEST_F(RecoveryTest, TheNthFailureWithinThePeriodTakesTheNthAction) {
    auto service =
        CreateRecovering("Crashy", 3600,
                         {SC_ACTION{SC_ACTION_RESTART, 10}, SC_ACTION{SC_ACTION_RESTART, 10},
                          SC_ACTION{SC_ACTION_NONE, 0}});
    ASSERT_EQ(manager_.Start(service, {}), ERROR_SUCCESS);
    ASSERT_EQ(WaitState(service, SERVICE_RUNNING), SERVICE_RUNNING);
    for (size_t failure = 1; failure <= 2; ++failure) {
        launcher_.HostOf("Crashy")->Exit();
        EXPECT_TRUE(RunningAgain(service, failure)) << "failure " << failure;
    }
    launcher_.HostOf("Crashy")->Exit();  // the third: no action
    EXPECT_EQ(WaitState(service, SERVICE_STOPPED), SERVICE_STOPPED);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // 20 times the delays
    EXPECT_EQ(State(service), SERVICE_STOPPED);
    EXPECT_EQ(manager_.Status(service).dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    EXPECT_EQ(Launched(), 3u);
    // The fourth and later take the last action again.
    ASSERT_EQ(manager_.Start(service, {}), ERROR_SUCCESS);
    ASSERT_EQ(WaitState(service, SERVICE_RUNNING), SERVICE_RUNNING);
    launcher_.HostOf("Crashy")->Exit();
    EXPECT_EQ(WaitState(service, SERVICE_STOPPED), SERVICE_STOPPED);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Launched(), 4u);
}

TEST_F(RecoveryTest, TheCountStartsOverAfterTheResetPeriod) {
    auto service = CreateRecovering(
        "Resetting", 1, {SC_ACTION{SC_ACTION_RESTART, 10}, SC_ACTION{SC_ACTION_NONE, 0}});
    ASSERT_EQ(manager_.Start(service, {}), ERROR_SUCCESS);
    ASSERT_EQ(WaitState(service, SERVICE_RUNNING), SERVICE_RUNNING);
    launcher_.HostOf("Resetting")->Exit();
    ASSERT_TRUE(RunningAgain(service, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    launcher_.HostOf("Resetting")->Exit();  // a first failure again: restarted
    EXPECT_TRUE(RunningAgain(service, 2));
    EndRecovery(service);
}

TEST_F(RecoveryTest, AStopWithAnErrorCountsOnlyWithTheFlagAndACleanStopNever) {
    const std::vector<SC_ACTION> restart{SC_ACTION{SC_ACTION_RESTART, 10}};
    auto plain = CreateRecovering("PlainStop", INFINITE, restart, false);
    auto flagged = CreateRecovering("FlaggedStop", INFINITE, restart, true);
    for (const auto& service : {plain, flagged}) {
        ASSERT_EQ(manager_.Start(service, {}), ERROR_SUCCESS);
        ASSERT_EQ(WaitState(service, SERVICE_RUNNING), SERVICE_RUNNING);
    }
    launcher_.HostOf("PlainStop")->StopWithError("PlainStop", 1234);
    launcher_.HostOf("FlaggedStop")->StopWithError("FlaggedStop", 1234);
    EXPECT_TRUE(RunningAgain(flagged, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(State(plain), SERVICE_STOPPED);
    EXPECT_EQ(manager_.Status(plain).dwWin32ExitCode, 1234u);
    // A clean stop of either is no failure.
    const size_t before = Launched();
    ASSERT_EQ(manager_.Control(flagged, SERVICE_CONTROL_STOP).error, ERROR_SUCCESS);
    EXPECT_EQ(WaitState(flagged, SERVICE_STOPPED), SERVICE_STOPPED);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(State(flagged), SERVICE_STOPPED);
    EXPECT_EQ(Launched(), before);
}

TEST_F(ManagerStateTest, DelayedAutoStartServicesStartAfterTheOthersAndTheDelay) {
    auto later = Create("Later");
    auto normal = Create("Normal");
    auto manual = Create("Manual");
    for (const auto& [service, delayed] : {std::pair{later, true}, std::pair{normal, false}}) {
        ConfigChange change;
        change.startType = SERVICE_AUTO_START;
        change.delayedAutoStart = delayed;
        DWORD tag = 0;
        ASSERT_EQ(manager_.ChangeConfig(service, change, tag), ERROR_SUCCESS);
    }
    // A delayed flag on a demand start changes nothing.
    ConfigChange change;
    change.delayedAutoStart = true;
    DWORD tag = 0;
    ASSERT_EQ(manager_.ChangeConfig(manual, change, tag), ERROR_SUCCESS);
    EXPECT_TRUE(store_.saved[kvscm::FoldName("Later")].delayedAutoStart);

    const auto begun = Clock::now();
    manager_.StartAutoServices();
    const auto took = Clock::now() - begun;
    EXPECT_EQ(launcher_.launched, (std::vector<std::string>{"Normal", "Later"}));
    EXPECT_GE(took, std::chrono::milliseconds(100));
    EXPECT_EQ(WaitState(later, SERVICE_RUNNING), SERVICE_RUNNING);
    EXPECT_EQ(State(manual), SERVICE_STOPPED);
}

TEST_F(RecoveryTest, NoRestartOnceTheManagerShutsDown) {
    auto service = CreateRecovering("LateCrash", INFINITE, {SC_ACTION{SC_ACTION_RESTART, 50}});
    ASSERT_EQ(manager_.Start(service, {}), ERROR_SUCCESS);
    ASSERT_EQ(WaitState(service, SERVICE_RUNNING), SERVICE_RUNNING);
    launcher_.HostOf("LateCrash")->Exit();
    ASSERT_EQ(WaitState(service, SERVICE_STOPPED), SERVICE_STOPPED);
    manager_.Shutdown();  // within the delay
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(State(service), SERVICE_STOPPED);
    EXPECT_EQ(Launched(), 1u);
}

// A host that changes its state on its own, over and over, gets a burst of entries and then
// one entry that counts the rest; the state change that answers root's stop is written
// whatever the host did before.
TEST_F(ManagerStateTest, AHostsOwnStateChangesAreHeldToARateAndCounted) {
    ServiceConfig config;
    config.name = "Flapper";
    config.imagePath = "/fake/host Flapper";
    config.account = ".\\nobody";
    std::shared_ptr<Service> service;
    ASSERT_EQ(manager_.Create(config, false, service), ERROR_SUCCESS);
    ASSERT_EQ(manager_.Start(service, {}), ERROR_SUCCESS);
    ASSERT_EQ(WaitState(service, SERVICE_RUNNING), SERVICE_RUNNING);
    constexpr int kFlaps = 400;
    std::atomic<int> flapped{0};
    launcher_.hosts.at("Flapper")->Flap("Flapper", kFlaps, flapped);
    for (int i = 0; i < 2000 && flapped < kFlaps; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(flapped, kFlaps) << "the host's reports";
    ASSERT_EQ(manager_.Control(service, SERVICE_CONTROL_STOP).error, ERROR_SUCCESS);
    ASSERT_EQ(WaitState(service, SERVICE_STOPPED), SERVICE_STOPPED);

    // The count comes once the service's rate allows another entry.
    std::vector<kvwin32::EventLogRecord> records;
    const auto deadline = Clock::now() + std::chrono::seconds(kvscm::kHostEntryIntervalSeconds + 5);
    bool counted = false;
    while (!counted && Clock::now() < deadline) {
        kvscm::FlushLog();
        std::string error;
        ASSERT_EQ(kvwin32::ReadEventLog({}, records, error), ERROR_SUCCESS) << error;
        counted = std::any_of(records.begin(), records.end(), [](const auto& r) {
            return !r.strings.empty() &&
                   r.strings[0].find("further state changes of Flapper were not logged") !=
                       std::string::npos;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(counted) << "no entry counts the state changes that were not logged";
    int changes = 0;
    bool stopLogged = false;
    for (const auto& r : records) {
        if (r.data == "Flapper" && r.eventId == kvscm::kEventStateChange && r.strings.size() == 1) {
            changes += r.strings[0].find("entered the") != std::string::npos ? 1 : 0;
            stopLogged |= r.strings[0].find("entered the stopped state") != std::string::npos;
        }
    }
    // Root's start and stop, and the host's burst.
    EXPECT_LE(changes, 2 + kvscm::kHostBurst + 1);
    EXPECT_GE(changes, 2 + kvscm::kHostBurst);
    EXPECT_TRUE(stopLogged);
}

// The services table's marks: a table asked with the mark of the one before holds what
// changed since (registration, state, process) and what went away; a mark of no use
// (none, another manager's, or older than the removals kept) gets every service.
TEST_F(ManagerStateTest, TheTableWithAMarkHoldsWhatChangedSinceAndWhatWentAway) {
    using Table = kvscm::ServiceManager::Table;
    const auto names = [](const Table& table, bool removed) {
        std::vector<std::string> out;
        for (const auto& item : table.items) {
            if ((item.service == nullptr) == removed && (removed || item.changed)) {
                out.push_back(item.name);
            }
        }
        return out;
    };
    auto runs = Create("Runs");
    auto changes = Create("Changes");
    auto goes = Create("Goes");
    Create("Stays");
    ASSERT_EQ(manager_.Start(runs, {}), ERROR_SUCCESS);
    ASSERT_EQ(WaitState(runs, SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));

    const Table all = manager_.TableAfter(0, 0, "");
    EXPECT_TRUE(all.full);
    EXPECT_EQ(names(all, false), (std::vector<std::string>{"Changes", "Goes", "Runs", "Stays"}));
    const Table unchanged = manager_.TableAfter(all.instance, all.generation, "");
    EXPECT_FALSE(unchanged.full);
    // Only the running service, for its usage.
    ASSERT_EQ(unchanged.items.size(), 1u);
    EXPECT_EQ(unchanged.items[0].name, "Runs");
    EXPECT_FALSE(unchanged.items[0].changed);

    kvscm::ConfigChange change;
    change.startType = SERVICE_DISABLED;
    DWORD tag = 0;
    ASSERT_EQ(manager_.ChangeConfig(changes, change, tag), ERROR_SUCCESS);
    ASSERT_EQ(manager_.Delete(goes), ERROR_SUCCESS);
    ASSERT_EQ(manager_.Control(runs, SERVICE_CONTROL_STOP).error, ERROR_SUCCESS);
    ASSERT_EQ(WaitState(runs, SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
    const Table changed = manager_.TableAfter(all.instance, unchanged.generation, "");
    EXPECT_EQ(names(changed, false), (std::vector<std::string>{"Changes", "Runs"}));
    EXPECT_EQ(names(changed, true), std::vector<std::string>{"Goes"});
    EXPECT_EQ(changed.items[0].startType, static_cast<DWORD>(SERVICE_DISABLED));
    // From a page's last name on: only what comes after it.
    EXPECT_EQ(
        names(manager_.TableAfter(all.instance, unchanged.generation, kvwin32::FoldName("Goes")),
              false),
        std::vector<std::string>{"Runs"});
    // A service made again under a removed name is a row, no longer a removal.
    Create("GOES");
    const Table again = manager_.TableAfter(all.instance, unchanged.generation, "");
    EXPECT_TRUE(names(again, true).empty());
    EXPECT_EQ(names(again, false), (std::vector<std::string>{"Changes", "GOES", "Runs"}));

    // Another manager's mark.
    EXPECT_TRUE(manager_.TableAfter(all.instance + 1, again.generation, "").full);
    // Beyond the removals kept, an old mark learns of none of them: it gets every service.
    const Table before = manager_.TableAfter(all.instance, again.generation, "");
    for (size_t i = 0; i <= kvscm::ServiceManager::kKeptRemovals; ++i) {
        auto gone = Create("Gone" + std::to_string(i));
        ASSERT_EQ(manager_.Delete(gone), ERROR_SUCCESS);
    }
    const Table old = manager_.TableAfter(all.instance, before.generation, "");
    EXPECT_TRUE(old.full);
    EXPECT_EQ(names(old, false), (std::vector<std::string>{"Changes", "GOES", "Runs", "Stays"}));
    EXPECT_FALSE(manager_.TableAfter(all.instance, old.generation, "").full);
}

}  // namespace
}  // namespace kvtest
