// The services window's model against a kvetto-scm of its own: the table, the controls and
// restart, the settings of the properties dialog, the event log pane and a failed connect.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "sctool/LogSelection.h"
#include "sctool/ScText.h"
#include "servicesui/ServicesModel.h"
#include "tests/services/ScmFixture.h"
#include "tests/support/MessageTables.h"
#include "tests/support/Untrusted.h"
#include "win32/advapi/scm_protocol.h"
#include "win32/kernel/unix_socket.h"

namespace {

using servicesui::Action;
using servicesui::ActionAllowed;
using servicesui::Failure;
using servicesui::ServiceRow;
using servicesui::ServicesController;
using servicesui::ServiceSettings;

// The state decides first, then the accepted controls. The start type matters for Start alone: the
// first two cases differ just in SERVICE_DISABLED, and Start goes from true to false. Restart
// follows Stop here, since it is allowed in the same cases.
TEST(ServicesActions, FollowTheStateTheControlsAndTheStartType) {
    constexpr DWORD all = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
    struct Case {
        DWORD state;
        DWORD controls;
        DWORD startType;
        // Start, Stop, Pause, Continue, Restart
        bool allowed[5];
    };
    // The two pending states carry all controls on purpose, so that a refusal there comes from the
    // state and not from a missing control bit. The running case with SERVICE_ACCEPT_STOP alone
    // shows Pause falling away while Stop and Restart stay.
    const Case cases[] = {
        {SERVICE_STOPPED, 0, SERVICE_DEMAND_START, {true, false, false, false, false}},
        {SERVICE_STOPPED, 0, SERVICE_DISABLED, {false, false, false, false, false}},
        {SERVICE_RUNNING, all, SERVICE_DEMAND_START, {false, true, true, false, true}},
        {SERVICE_RUNNING,
         SERVICE_ACCEPT_STOP,
         SERVICE_AUTO_START,
         {false, true, false, false, true}},
        {SERVICE_RUNNING, 0, SERVICE_DEMAND_START, {false, false, false, false, false}},
        {SERVICE_PAUSED, all, SERVICE_DEMAND_START, {false, true, false, true, true}},
        {SERVICE_START_PENDING, all, SERVICE_DEMAND_START, {false, false, false, false, false}},
        {SERVICE_STOP_PENDING, all, SERVICE_DEMAND_START, {false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        ServiceRow row;
        row.state = c.state;
        row.controlsAccepted = c.controls;
        row.startType = c.startType;
        // The index ties `allowed` to the order of kActions, so a change of that order, or an
        // action added there, needs the same change in every case above.
        for (size_t i = 0; i < std::size(servicesui::kActions); ++i) {
            EXPECT_EQ(ActionAllowed(row, servicesui::kActions[i]), c.allowed[i])
                << kvsc::StateName(c.state) << " controls " << c.controls << " start "
                << c.startType << ": " << servicesui::ActionVerb(servicesui::kActions[i]);
        }
    }
}

// Gives each test a controller that is already connected to the fixture's manager. The tests
// change services through the Win32 calls or through the model, and then look at the model's rows.
class ServicesModel : public kvtest::ScmTest {
  protected:
    void SetUp() override {
        ScmTest::SetUp();
        // A Failure is true when something went wrong, so ASSERT_FALSE means success throughout.
        // The base set-up must come first, as it provides the manager to connect to. A fatal
        // failure here keeps the test body from running.
        ASSERT_FALSE(controller_.Connect(""));
    }

    // Refreshes until `check` holds for the row of `name` (10 s at most); the last row.
    ServiceRow RefreshUntil(const std::string& name,
                            const std::function<bool(const ServiceRow&)>& check) {
        // Stays a default row if the name never turns up, and keeps the last sighting if the
        // service vanishes later. A timeout is not reported here, so callers have to check the row
        // they get back.
        ServiceRow last;
        for (int i = 0; i < 500; ++i) {
            std::vector<ServiceRow> rows;
            // EXPECT and not ASSERT, because the fatal macros return without a value and this
            // method returns a row. Refreshing does more than look: a pending restart moves on to
            // its start during a refresh.
            EXPECT_FALSE(controller_.Refresh(rows));
            for (const ServiceRow& row : rows) {
                if (row.name == name) {
                    last = row;
                }
            }
            // Checked before the sleep, so a condition that already holds costs one refresh and no
            // waiting.
            if (check(last)) {
                break;
            }
            // 500 rounds of 20 ms make the 10 s; the time the refreshes take comes on top.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return last;
    }
    // The state is captured by value, since the returned function outlives this call.
    static std::function<bool(const ServiceRow&)> InState(DWORD state) {
        return [state](const ServiceRow& row) { return row.state == state; };
    }

    ServicesController controller_;
};

TEST_F(ServicesModel, TheTableShowsEachServiceWithItsRegistrationAndProcess) {
    SC_HANDLE a = Create("SvcA", "SvcA");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(Create("SvcB", "SvcB", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START), nullptr);
    SC_HANDLE c = Create("SvcC", "SvcC", SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED);
    ASSERT_NE(c, nullptr);
    // SERVICE_NO_CHANGE and the null pointers leave those fields as they are, so the display name
    // is the one thing that changes.
    ASSERT_TRUE(ChangeServiceConfigA(c, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     "Third service"));
    std::vector<ServiceRow> rows;
    ASSERT_FALSE(controller_.Refresh(rows));
    // Asserted before the rows are indexed; the checks below also rely on the rows coming in the
    // order SvcA, SvcB, SvcC.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "SvcA");
    EXPECT_EQ(rows[0].displayName, "SvcA");
    EXPECT_EQ(rows[0].startType, static_cast<DWORD>(SERVICE_DEMAND_START));
    EXPECT_EQ(rows[0].account, "LocalSystem");
    EXPECT_EQ(rows[0].state, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(rows[0].processId, 0u);
    EXPECT_FALSE(rows[0].hasUsage);
    EXPECT_EQ(rows[1].startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_FALSE(rows[1].delayed);
    EXPECT_EQ(rows[2].displayName, "Third service");
    EXPECT_EQ(rows[2].startType, static_cast<DWORD>(SERVICE_DISABLED));

    // A change made through the model shows at the next refresh.
    ServiceSettings before;
    ASSERT_FALSE(controller_.ReadSettings("SvcB", before));
    // Starts as a copy, so that the two settings differ in `delayed` alone and just that
    // difference is there to be written.
    ServiceSettings after = before;
    after.delayed = true;
    ASSERT_FALSE(controller_.ApplySettings("SvcB", before, after, ""));

    ASSERT_TRUE(StartServiceA(a, 0, nullptr));
    const ServiceRow running = RefreshUntil("SvcA", InState(SERVICE_RUNNING));
    ASSERT_EQ(running.state, static_cast<DWORD>(SERVICE_RUNNING));
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    // Asks the manager through the test's own handle, which gives a process id to compare that did
    // not pass through the model.
    ASSERT_TRUE(QueryServiceStatusEx(a, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                     sizeof status, &needed));
    EXPECT_EQ(running.processId, status.dwProcessId);
    EXPECT_NE(running.controlsAccepted & SERVICE_ACCEPT_STOP, 0u);
    // What it costs: its one process, which has memory.
    ASSERT_TRUE(running.hasUsage);
    EXPECT_EQ(running.usage.processes, 1u);
    EXPECT_GT(running.usage.memoryBytes, 0u);
    // `rows` still holds the first refresh, because RefreshUntil fills a vector of its own.
    // Without this call the delayed flag of SvcB would be the old one.
    ASSERT_FALSE(controller_.Refresh(rows));
    EXPECT_TRUE(rows[1].delayed);
}

// What another client changes shows at the next refresh: a registration (not only every
// few seconds), a state, a service that went away and one that came.
TEST_F(ServicesModel, ChangesByAnotherClientShowAtTheNextRefresh) {
    SC_HANDLE a = Create("SvcA", "SvcA");
    SC_HANDLE b = Create("SvcB", "SvcB");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::vector<ServiceRow> rows;
    // Gives the controller a table to start from, so that the next refresh has to bring known rows
    // up to date rather than read them for the first time.
    ASSERT_FALSE(controller_.Refresh(rows));
    ASSERT_EQ(rows.size(), 2u);

    ASSERT_TRUE(ChangeServiceConfigA(a, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                                     nullptr, nullptr, nullptr, nullptr, ".\\nobody", nullptr,
                                     "Service A"));
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    ASSERT_TRUE(ChangeServiceConfig2A(a, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed));
    // Deleting only marks the service; it goes away once its last handle is closed. The close
    // therefore has to come before the refresh that expects SvcB to be gone.
    ASSERT_TRUE(DeleteService(b));
    ASSERT_TRUE(CloseServiceHandle(b));
    ASSERT_NE(Create("SvcC", "SvcC"), nullptr);
    ASSERT_FALSE(controller_.Refresh(rows));
    // The count is 2 again, with SvcB gone and SvcC new, so it proves nothing alone; the names
    // below do.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "SvcA");
    EXPECT_EQ(rows[0].displayName, "Service A");
    EXPECT_EQ(rows[0].startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_TRUE(rows[0].delayed);
    EXPECT_EQ(rows[0].account, ".\\nobody");
    EXPECT_EQ(rows[1].name, "SvcC");
    EXPECT_EQ(rows[1].startType, static_cast<DWORD>(SERVICE_DEMAND_START));

    // A state changed by another client, and the running service's figures on every refresh.
    ASSERT_TRUE(ChangeServiceConfigA(a, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                     nullptr, nullptr, nullptr, nullptr, "LocalSystem", nullptr,
                                     nullptr));
    ASSERT_TRUE(StartServiceA(a, 0, nullptr));
    // Waits on the service handle and not through the controller, so the refresh that follows is
    // the first in which the model can see the running state.
    ASSERT_EQ(WaitState(a, SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    ASSERT_FALSE(controller_.Refresh(rows));
    EXPECT_EQ(rows[0].state, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(rows[0].processId, 0u);
    EXPECT_TRUE(rows[0].hasUsage);
    // Nothing was changed between these two refreshes, yet the figures must be there again: they
    // may not depend on the row having changed.
    ASSERT_FALSE(controller_.Refresh(rows));
    EXPECT_TRUE(rows[0].hasUsage);
    EXPECT_EQ(rows[0].usage.processes, 1u);
    EXPECT_FALSE(rows[1].hasUsage);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(a, SERVICE_CONTROL_STOP, &status));
    ASSERT_EQ(WaitState(a, SERVICE_STOPPED).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    ASSERT_FALSE(controller_.Refresh(rows));
    EXPECT_EQ(rows[0].state, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(rows[0].processId, 0u);
    EXPECT_FALSE(rows[0].hasUsage);
}

// A socket in front of the manager's that passes the bytes both ways and counts the request
// frames that cross it: the socket of a second platform root, which a client connects to
// while KVETTO_ROOT names that root.
class CountingRelay {
  public:
    // The members the thread reads are all initialised before the constructor's body starts it. If
    // listening failed, Run returns at once and Listening tells the test.
    CountingRelay(const std::string& listenPath, const std::string& managerPath)
        : listenFd_(kvwin32::ListenUnix(listenPath, SOCK_STREAM, 4)), managerPath_(managerPath) {
        thread_ = std::thread([this] { Run(); });
    }
    ~CountingRelay() {
        // The order matters: the flag ends the polling, the join waits for Run to leave, and only
        // then may the descriptor it polls be closed.
        stop_ = true;
        thread_.join();
        ::close(listenFd_);
    }
    bool Listening() const { return listenFd_ >= 0; }
    // May be called from the test's thread while the relay is counting, hence the atomic.
    int Requests() const { return requests_; }

  private:
    // Polls at most 100 ms at a time, so that the destructor never waits longer for it.
    bool Ready(pollfd* fds, nfds_t count) {
        // Returns false only after the destructor has set the flag. A timeout and a failed poll
        // both lead to another round.
        while (!stop_) {
            if (::poll(fds, count, 100) > 0) {
                return true;
            }
        }
        return false;
    }
    void Run() {
        pollfd listening{listenFd_, POLLIN, 0};
        if (listenFd_ < 0 || !Ready(&listening, 1)) {
            return;
        }
        // One client is accepted in the relay's lifetime. That suits a controller that connects
        // once and then keeps its connection.
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        const int manager = kvwin32::ConnectUnix(managerPath_, SOCK_STREAM);
        std::string pending;  // what the client sent of frames not yet counted
        pollfd fds[2] = {{client, POLLIN, 0}, {manager, POLLIN, 0}};
        char buffer[65536];
        // If the accept or the connect failed, the loop is skipped. Otherwise it runs until one
        // side closes, a transfer fails or the relay is stopped.
        while (client >= 0 && manager >= 0 && Ready(fds, 2)) {
            // When both sides are ready the client goes first; the manager's bytes stay in its
            // socket for the next poll. A hang-up counts as readable, so that recv returns 0 and
            // the loop ends.
            const bool fromClient = (fds[0].revents & (POLLIN | POLLHUP)) != 0;
            const int from = fromClient ? client : manager;
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            // End of stream, an error and a short send all end the relay. MSG_NOSIGNAL turns a
            // write to a closed peer into an error instead of a SIGPIPE that would kill the test
            // program.
            if (n <= 0 || ::send(fromClient ? manager : client, buffer, static_cast<size_t>(n),
                                 MSG_NOSIGNAL) != n) {
                break;
            }
            // Requests are counted after they are passed on, but in the same thread that carries
            // the replies. A reply therefore cannot reach the client before its request has been
            // counted, and the test can read an exact number after a call.
            if (fromClient) {
                pending.append(buffer, static_cast<size_t>(n));
                // One recv may bring part of a frame or several frames. The loop takes off all
                // complete ones and leaves the rest for the next bytes.
                while (pending.size() >= kvscm::kHeaderSize) {
                    const auto length = kvscm::DecodeHeader(
                        std::string_view(pending).substr(0, kvscm::kHeaderSize));
                    // A frame is the header plus the length it states: with a length of 10,
                    // kHeaderSize + 10 bytes must be there before it counts. If a header does not
                    // decode, the counting stops while the bytes are still passed on.
                    if (!length || pending.size() < kvscm::kHeaderSize + *length) {
                        break;
                    }
                    pending.erase(0, kvscm::kHeaderSize + *length);
                    ++requests_;
                }
            }
        }
        ::close(client);
        ::close(manager);
    }

    // Owned by this object; the destructor closes it after the thread has ended.
    int listenFd_;
    std::string managerPath_;
    // Written by the thread that destroys the relay and read by the relay's own thread.
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// However many services there are, running or not, a refresh asks the manager once: the
// first (every row) and the later ones (what changed).
TEST_F(ServicesModel, ARefreshIsOneRequestToTheManager) {
    // Names run from Svc10 to Svc29. Starting at 10 keeps two digits in each, so the order of the
    // names is the order of creation and row 0 is Svc10.
    for (int i = 0; i < 20; ++i) {
        SC_HANDLE service = Create("Svc" + std::to_string(10 + i), "Svc" + std::to_string(10 + i),
                                   SERVICE_WIN32_OWN_PROCESS,
                                   i % 2 == 0 ? SERVICE_AUTO_START : SERVICE_DEMAND_START);
        ASSERT_NE(service, nullptr) << i;
        // Svc10 and Svc11 run, so the refreshes below also have to deliver usage figures within
        // their one request.
        if (i < 2) {
            ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
            ASSERT_EQ(WaitState(service, SERVICE_RUNNING).dwCurrentState,
                      static_cast<DWORD>(SERVICE_RUNNING));
        }
    }
    kvtest::TempDir relayRoot;
    // Listens where a client looks for the manager under the second root, and connects onward to
    // the socket under the fixture's root.
    CountingRelay relay(kvscm::SocketPath(relayRoot.Str()), kvscm::SocketPath(root_->Str()));
    ASSERT_TRUE(relay.Listening());
    // A controller of its own, because the fixture's was connected straight to the manager in
    // SetUp and its requests would bypass the relay.
    ServicesController counted;
    ::setenv("KVETTO_ROOT", relayRoot.Str().c_str(), 1);
    // The variable matters only while connecting. It is set back before the result is asserted, so
    // that a failed connect cannot leave the rest of the fixture looking at the relay's root.
    const Failure connected = counted.Connect("");
    ::setenv("KVETTO_ROOT", root_->Str().c_str(), 1);
    ASSERT_FALSE(connected) << connected.Message();
    // Connecting may send requests of its own, so the count so far is the base line.
    int requests = relay.Requests();
    std::vector<ServiceRow> rows;
    // Round 0 fetches the full table and rounds 1 and 2 the changes; each may add exactly one to
    // the count. With a base line of n, the three rounds must end at n + 3.
    for (int refresh = 0; refresh < 3; ++refresh) {
        SCOPED_TRACE(refresh);
        ASSERT_FALSE(counted.Refresh(rows));
        ASSERT_EQ(rows.size(), 20u);
        // Row 0 is Svc10, which was both started and created with the automatic start type because
        // its index is 0.
        EXPECT_TRUE(rows[0].hasUsage);
        EXPECT_EQ(rows[0].startType, static_cast<DWORD>(SERVICE_AUTO_START));
        EXPECT_EQ(relay.Requests(), requests + 1);
        requests = relay.Requests();
    }
}

TEST_F(ServicesModel, ControlsMoveTheServiceAndRefusalsCarryTheWindowsText) {
    ASSERT_NE(Create("SvcA", "SvcA"), nullptr);
    // A control that succeeds does not mean the state is reached yet. Each one below is followed
    // by a wait, since the next needs the state: pausing needs a running service, continuing a
    // paused one.
    ASSERT_FALSE(controller_.Control("SvcA", Action::Start));
    EXPECT_EQ(RefreshUntil("SvcA", InState(SERVICE_RUNNING)).state,
              static_cast<DWORD>(SERVICE_RUNNING));

    const Failure again = controller_.Control("SvcA", Action::Start);
    ASSERT_EQ(again.code, static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
    EXPECT_EQ(again.Message(), "Starting SvcA failed.\n\nError 1056: " + kvsc::ErrorText(1056));
    // The check above would also pass if ErrorText knew no text for 1056, as both sides would then
    // carry the same fallback. This one makes sure a real text exists.
    EXPECT_EQ(again.Message().find("Unknown error"), std::string::npos);

    ASSERT_FALSE(controller_.Control("SvcA", Action::Pause));
    EXPECT_EQ(RefreshUntil("SvcA", InState(SERVICE_PAUSED)).state,
              static_cast<DWORD>(SERVICE_PAUSED));
    ASSERT_FALSE(controller_.Control("SvcA", Action::Continue));
    EXPECT_EQ(RefreshUntil("SvcA", InState(SERVICE_RUNNING)).state,
              static_cast<DWORD>(SERVICE_RUNNING));
    ASSERT_FALSE(controller_.Control("SvcA", Action::Stop));
    EXPECT_EQ(RefreshUntil("SvcA", InState(SERVICE_STOPPED)).state,
              static_cast<DWORD>(SERVICE_STOPPED));

    EXPECT_EQ(controller_.Control("NoSuchService", Action::Stop).code,
              static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(ServicesModel, RestartStopsAndStartsAgainInANewProcess) {
    // The slow stop keeps the restart under way long enough to be seen as pending below.
    ASSERT_NE(Create("SvcA", "--slow-stop SvcA"), nullptr);
    // A stopped service is simply started.
    ASSERT_FALSE(controller_.Control("SvcA", Action::Restart));
    const ServiceRow first = RefreshUntil("SvcA", InState(SERVICE_RUNNING));
    ASSERT_EQ(first.state, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_FALSE(controller_.RestartPending("SvcA"));

    ASSERT_FALSE(controller_.Control("SvcA", Action::Restart));
    // No refresh has run since the control, so the second half of the restart cannot have happened
    // yet, however quick the stop.
    EXPECT_TRUE(controller_.RestartPending("SvcA"));
    EXPECT_EQ(controller_.RestartsUnderWay(), std::vector<std::string>{"SvcA"});
    // The stop takes a few check points; the start follows once a refresh sees it stopped.
    const ServiceRow second = RefreshUntil("SvcA", [&](const ServiceRow& row) {
        // The running state alone would be met at once by the old process. The new process id
        // shows that the service really stopped and started in between.
        return row.state == SERVICE_RUNNING && row.processId != first.processId;
    });
    EXPECT_EQ(second.state, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(second.processId, first.processId);
    EXPECT_FALSE(controller_.RestartPending("SvcA"));
    EXPECT_TRUE(controller_.TakeRestartFailures().empty());
}

// A stop refused with 1051: the running dependents in the order they must stop (the one
// that needs another first; a stopped one is not listed). A restart with them stops them in
// that order and starts again the service and those that ran, each in a new process; the
// stopped one stays stopped.
TEST_F(ServicesModel, DependentsStopInOrderAndARestartStartsOnlyThoseThatRan) {
    ASSERT_NE(Create("Base", "Base"), nullptr);
    // The list of dependencies is a multi-string that ends with an empty string. The written \0
    // and the one the compiler adds give the two zeros needed after "Base".
    ASSERT_NE(Create("Mid", "Mid", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "Base\0"),
              nullptr);
    SC_HANDLE top = Create("Top", "Top", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "Mid\0");
    ASSERT_NE(top, nullptr);
    ASSERT_NE(Create("Idle", "Idle", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "Base\0"),
              nullptr);
    // Top needs Mid and Mid needs Base, so this one start brings up all three. Idle also depends
    // on Base, but nothing needs it, so it stays stopped.
    ASSERT_TRUE(StartServiceA(top, 0, nullptr)) << GetLastError();
    const char* const running[] = {"Base", "Mid", "Top"};
    std::map<std::string, DWORD> pids;
    for (const char* name : running) {
        const ServiceRow row = RefreshUntil(name, InState(SERVICE_RUNNING));
        ASSERT_EQ(row.state, static_cast<DWORD>(SERVICE_RUNNING)) << name;
        // Kept to tell later whether a running service is a new process or the one that was never
        // stopped.
        pids[name] = row.processId;
    }

    EXPECT_EQ(controller_.Control("Base", Action::Stop).code,
              static_cast<DWORD>(ERROR_DEPENDENT_SERVICES_RUNNING));
    std::vector<kvsc::DependentService> dependents;
    ASSERT_FALSE(controller_.RunningDependents("Base", dependents));
    ASSERT_EQ(dependents.size(), 2u);
    // The reverse of the start order: Mid cannot stop while Top still needs it.
    EXPECT_EQ(dependents[0].name, "Top");
    EXPECT_EQ(dependents[1].name, "Mid");

    ASSERT_FALSE(controller_.StopWithDependents("Base", true));
    for (const char* name : running) {
        const ServiceRow row = RefreshUntil(name, InState(SERVICE_RUNNING));
        EXPECT_EQ(row.state, static_cast<DWORD>(SERVICE_RUNNING)) << name;
        EXPECT_NE(row.processId, pids[name]) << name << " was not restarted";
    }
    EXPECT_EQ(RefreshUntil("Idle", InState(SERVICE_STOPPED)).state,
              static_cast<DWORD>(SERVICE_STOPPED));

    // A stop: the manager's log has Top stopping before Mid, and Mid before Base.
    ASSERT_FALSE(controller_.StopWithDependents("Base", false));
    // Holds the record number of each stop entry. These numbers grow with every entry, so they
    // give the order even if two stops fall within the same moment.
    std::map<std::string, int64_t> stoppedAt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stoppedAt.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        for (const char* name : running) {
            std::vector<kvwin32::EventLogRecord> records;
            // Asks for the newest entry alone. After the restart above, that is a start entry
            // until the service has stopped again, so the earlier stop is not mistaken for this
            // one.
            ASSERT_FALSE(controller_.ReadLog(name, 1, records));
            if (!records.empty() &&
                kvsc::EventMessage(records[0]).find("entered the stopped state") !=
                    std::string::npos) {
                stoppedAt[name] = records[0].recordNumber;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Has to come before the comparisons, because operator[] on a missing name would insert a 0
    // and compare that.
    ASSERT_EQ(stoppedAt.size(), 3u) << "waited 10 s for the stop entries of Base, Mid and Top";
    EXPECT_LT(stoppedAt["Top"], stoppedAt["Mid"]);
    EXPECT_LT(stoppedAt["Mid"], stoppedAt["Base"]);
    // Nothing runs that depends on Base: a stop with its dependents is a stop.
    ASSERT_FALSE(controller_.RunningDependents("Base", dependents));
    // The vector still held Top and Mid from the earlier call, so this also shows that the call
    // replaces its contents.
    EXPECT_TRUE(dependents.empty());
}

TEST_F(ServicesModel, SettingsRoundTripAndDependenciesShowBothWays) {
    ASSERT_NE(Create("SvcA", "SvcA"), nullptr);
    ASSERT_NE(Create("SvcB", "SvcB", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "SvcA\0"),
              nullptr);
    ServiceSettings before;
    ASSERT_FALSE(controller_.ReadSettings("SvcA", before));
    // SvcB is listed although it is not running: the settings show who is registered as a
    // dependent, unlike RunningDependents.
    EXPECT_EQ(before.dependents, std::vector<std::string>{"SvcB"});
    EXPECT_TRUE(before.dependencies.empty());
    EXPECT_TRUE(before.actions.empty());
    ServiceSettings b;
    ASSERT_FALSE(controller_.ReadSettings("SvcB", b));
    EXPECT_EQ(b.dependencies, std::vector<std::string>{"SvcA"});

    ServiceSettings after = before;
    after.displayName = "Service A";
    after.description = "The first service";
    after.binaryPath = HostCommand("--slow-stop SvcA");
    after.startType = SERVICE_AUTO_START;
    after.delayed = true;
    // The reset period is in seconds, here an hour, while the delays of the actions are in
    // milliseconds.
    after.resetPeriod = 3600;
    after.actions = {{SC_ACTION_RESTART, 1500}, {SC_ACTION_NONE, 0}};
    after.failureFlag = true;
    ASSERT_FALSE(controller_.ApplySettings("SvcA", before, after, "a password"));
    // A fresh object, so that the values compared below come from the manager and not from what
    // was just passed in.
    ServiceSettings read;
    ASSERT_FALSE(controller_.ReadSettings("SvcA", read));
    EXPECT_EQ(read.displayName, after.displayName);
    EXPECT_EQ(read.description, after.description);
    EXPECT_EQ(read.binaryPath, after.binaryPath);
    EXPECT_EQ(read.startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_TRUE(read.delayed);
    EXPECT_EQ(read.resetPeriod, 3600u);
    ASSERT_EQ(read.actions.size(), 2u);
    EXPECT_EQ(read.actions[0].Type, SC_ACTION_RESTART);
    EXPECT_EQ(read.actions[0].Delay, 1500u);
    EXPECT_EQ(read.actions[1].Type, SC_ACTION_NONE);
    EXPECT_TRUE(read.failureFlag);

    // Another start type clears the delay; an empty list removes the actions.
    ServiceSettings manual = read;
    // `delayed` is still true in this copy. That it reads back as false shows the delay going away
    // with the automatic start type, without the caller clearing it.
    manual.startType = SERVICE_DEMAND_START;
    manual.actions.clear();
    ASSERT_FALSE(controller_.ApplySettings("SvcA", read, manual, ""));
    ASSERT_FALSE(controller_.ReadSettings("SvcA", read));
    EXPECT_EQ(read.startType, static_cast<DWORD>(SERVICE_DEMAND_START));
    EXPECT_FALSE(read.delayed);
    EXPECT_TRUE(read.actions.empty());
    // Removing the actions leaves the reset period as it was.
    EXPECT_EQ(read.resetPeriod, 3600u);
}

TEST_F(ServicesModel, ARefusedStepNamesItselfAndWhatWasSavedBeforeIt) {
    ASSERT_NE(Create("SvcA", "SvcA"), nullptr);
    ServiceSettings before;
    ASSERT_FALSE(controller_.ReadSettings("SvcA", before));
    ServiceSettings after = before;
    // Two changes in one call: the start type, which the manager accepts, and a recovery action it
    // refuses. The start type is saved first, so the failure comes after something has been
    // written.
    after.startType = SERVICE_DISABLED;
    after.actions = {{SC_ACTION_REBOOT, 1000}};  // the manager refuses a reboot
    const Failure failed = controller_.ApplySettings("SvcA", before, after, "");
    ASSERT_EQ(failed.code, static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(failed.what, "Saving the recovery actions of SvcA (what came before it was saved)");
    ServiceSettings read;
    ASSERT_FALSE(controller_.ReadSettings("SvcA", read));
    // The earlier step is not rolled back, which is what the remark in the failure's text tells
    // the user.
    EXPECT_EQ(read.startType, static_cast<DWORD>(SERVICE_DISABLED));
    EXPECT_TRUE(read.actions.empty());

    // Nothing changed: nothing is written, so nothing can be refused.
    after = read;
    EXPECT_FALSE(controller_.ApplySettings("SvcA", read, after, ""));
}

TEST_F(ServicesModel, TheLogPaneGetsTheNewestEntriesAboutTheServiceOnly) {
    SC_HANDLE a = Create("SvcA", "SvcA");
    SC_HANDLE b = Create("SvcB", "SvcB");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    SERVICE_STATUS status{};
    // Both services take turns, so the entries of SvcB lie between those of SvcA and the pane has
    // to leave them out.
    for (int round = 0; round < 3; ++round) {
        for (SC_HANDLE service : {a, b}) {
            ASSERT_TRUE(StartServiceA(service, 0, nullptr));
            ASSERT_EQ(WaitState(service, SERVICE_RUNNING).dwCurrentState,
                      static_cast<DWORD>(SERVICE_RUNNING));
            ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
            ASSERT_EQ(WaitState(service, SERVICE_STOPPED).dwCurrentState,
                      static_cast<DWORD>(SERVICE_STOPPED));
        }
    }
    // An entry of the service's own source counts too.
    HANDLE source = RegisterEventSourceA(nullptr, "SvcA");
    ASSERT_NE(source, nullptr);
    const char* text = "written by the service";
    // No message file is registered for the source yet, so the message shown for this entry is its
    // one string.
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_WARNING_TYPE, 0, 7, nullptr, 1, 0, &text, nullptr));
    DeregisterEventSource(source);

    std::vector<kvwin32::EventLogRecord> records;
    // The name is given in lower case on purpose: it has to match SvcA regardless of case.
    ASSERT_FALSE(controller_.ReadLog("svca", 4, records));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].source, "SvcA");
    EXPECT_EQ(kvsc::EventMessage(records[0]), "written by the service");
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_TRUE(kvsc::EventIsAbout(records[i], "SvcA")) << kvsc::EventMessage(records[i]);
        if (i > 0) {
            // Newest first, so the record numbers fall; that is why the entry just written is
            // records[0].
            EXPECT_LT(records[i].recordNumber, records[i - 1].recordNumber);
        }
    }
    // Three starts and three stops of SvcA, and its own entry.
    ASSERT_FALSE(controller_.ReadLog("SvcA", 100, records));
    // Two entries in each of the three rounds plus the service's own make 7, well below the limit
    // of 100.
    EXPECT_EQ(records.size(), 7u);

    // The manager's own entry about a service: why it could not start it.
    SC_HANDLE bad =
        CreateServiceA(manager_, "SvcC", "SvcC", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/no/such/file", nullptr,
                       nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(bad, nullptr) << GetLastError();
    // The service could be created because the path is not checked until the start, which then
    // fails and leaves the entry looked for below.
    EXPECT_FALSE(StartServiceA(bad, 0, nullptr));
    CloseServiceHandle(bad);
    // Captures `records` by reference, so each call searches what the latest ReadLog brought.
    const auto managerEntry = [&] {
        return std::find_if(records.begin(), records.end(),
                            [](const auto& r) { return r.source == "kvetto-scm"; });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends when a read fails, when the entry is there or after 10 s. The assertion below tells
    // success from the other two.
    while (!controller_.ReadLog("SvcC", 5, records) && managerEntry() == records.end() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(managerEntry(), records.end()) << "waited 10 s for the manager's entry about SvcC";
    EXPECT_EQ(kvsc::EventMessage(*managerEntry()),
              "Cannot run /no/such/file for the SvcC service: No such file or directory");

    // A source that names its message file, as its installer registers it: the pane shows
    // the message with the entry's strings in place, as kvetto-sc log does, and the strings
    // of an entry whose id the file lacks.
    kvtest::TempDir dir;
    const std::string table = (dir.Path() / "MSG00409.bin").string();
    kvtest::WriteFile(table, kvtest::TestMessageTable());
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                              "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\SvcA", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size includes the terminating zero, which belongs to the data of a REG_SZ value.
    ASSERT_EQ(RegSetValueExA(key, "EventMessageFile", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(table.c_str()),
                             static_cast<DWORD>(table.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    source = RegisterEventSourceA(nullptr, "SvcA");
    ASSERT_NE(source, nullptr);
    const char* inserts[] = {"SvcA", "2"};
    // The two inserts fill the places in the message from the table, which gives "The SvcA service
    // started with 2 workers."
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, kvtest::kMsgStarted, nullptr, 2,
                             0, inserts, nullptr));
    DeregisterEventSource(source);
    std::vector<std::string> shown;
    // `shown` runs in step with the records, newest first. The second entry is the earlier warning
    // with id 7, which the table lacks, so its string stands in for the message.
    ASSERT_FALSE(controller_.ReadLog("SvcA", 2, records, &shown));
    EXPECT_EQ(shown, (std::vector<std::string>{"The SvcA service started with 2 workers.",
                                               "written by the service"}));
}

// Another local user (a child as uid 65534) sees every service with what a user may query
// (registration, figures) and may press OK on an unchanged dialog; the table on a handle
// that may not enumerate, a change and a start are refused with 5, and root's services are
// as they were.
TEST_F(ServicesModel, AUserWhoMayOnlyQuerySeesEverythingAndChangesNothing) {
    if (!kvtest::CanDropPrivileges()) {
        GTEST_SKIP() << "needs root to drop to another user";
    }
    ASSERT_NE(Create("SvcA", "SvcA"), nullptr);
    SC_HANDLE running = Create("SvcB", "SvcB");
    ASSERT_NE(running, nullptr);
    ASSERT_TRUE(StartServiceA(running, 0, nullptr));
    ASSERT_EQ(WaitState(running, SERVICE_RUNNING).dwCurrentState,
              static_cast<DWORD>(SERVICE_RUNNING));
    // The checks return a number instead of using the test macros, because they run in a child
    // process whose failures the parent would not record. Each number names the check that failed.
    const int result = kvtest::RunAsNobody([] {
        ServicesController user;
        std::vector<ServiceRow> rows;
        ServiceSettings settings;
        // The rows as root's: registration and figures, which a user may query.
        if (user.Connect("") || user.Refresh(rows) || rows.size() != 2 ||
            rows[0].startType != SERVICE_DEMAND_START || rows[0].account != "LocalSystem" ||
            rows[1].state != SERVICE_RUNNING || !rows[1].hasUsage || rows[1].usage.processes != 1) {
            return 10;
        }
        // The table is an enumeration: a handle without the right to enumerate gets none.
        SC_HANDLE connectOnly = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        kvwin32::ServiceTableMark mark;
        kvwin32::ServiceTableChanges changes;
        const bool listed = kvwin32::QueryServiceTable(connectOnly, mark, changes);
        // Read before the handle is closed, since a later call may change the last error.
        const DWORD refusal = GetLastError();
        CloseServiceHandle(connectOnly);
        if (listed || refusal != ERROR_ACCESS_DENIED || !changes.rows.empty()) {
            return 14;
        }
        // The same object is passed as before and after, so there is nothing to write and nothing
        // to refuse.
        if (user.ReadSettings("SvcA", settings) ||
            user.ApplySettings("SvcA", settings, settings, "")) {
            return 11;
        }
        ServiceSettings disabled = settings;
        disabled.startType = SERVICE_DISABLED;
        // Reading was allowed above, so this refusal is about the change itself and not about
        // reaching the service.
        if (user.ApplySettings("SvcA", settings, disabled, "").code != ERROR_ACCESS_DENIED) {
            return 12;
        }
        if (user.Control("SvcA", Action::Start).code != ERROR_ACCESS_DENIED) {
            return 13;
        }
        return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(WaitState(running, SERVICE_RUNNING).dwCurrentState,
              static_cast<DWORD>(SERVICE_RUNNING));
    ServiceSettings settings;
    ASSERT_FALSE(controller_.ReadSettings("SvcA", settings));
    EXPECT_EQ(settings.startType, static_cast<DWORD>(SERVICE_DEMAND_START));
    // The same start that the other user was refused works for root, so the refusal came from who
    // asked and not from the state of the service.
    ASSERT_FALSE(controller_.Control("SvcA", Action::Start));
    EXPECT_EQ(RefreshUntil("SvcA", InState(SERVICE_RUNNING)).state,
              static_cast<DWORD>(SERVICE_RUNNING));
}

TEST_F(ServicesModel, AMachineThatCannotBeOpenedKeepsTheConnectionThereIs) {
    ASSERT_NE(Create("SvcA", "SvcA"), nullptr);
    // Names under .invalid are reserved and never resolve, so this fails on a machine with or
    // without a network.
    const Failure failed = controller_.Connect("\\\\no-such-host.invalid");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed.what, "Connecting to the service manager of \\\\no-such-host.invalid");
    // ssh cannot resolve the name: the box says so below the Windows text.
    EXPECT_EQ(failed.code, static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
    EXPECT_NE(failed.detail.find("no-such-host.invalid"), std::string::npos) << failed.detail;
    // With a detail the message gets a third paragraph; the refused start of a running service,
    // which has none, ends after the Windows text.
    EXPECT_EQ(failed.Message(), failed.what + " failed.\n\nError " + std::to_string(failed.code) +
                                    ": " + kvsc::ErrorText(failed.code) + "\n\n" + failed.detail);
    // The failed attempt must leave both the machine's name and the connection alone: the refresh
    // below still lists the one service of the local manager.
    EXPECT_TRUE(controller_.Machine().empty());
    std::vector<ServiceRow> rows;
    ASSERT_FALSE(controller_.Refresh(rows));
    EXPECT_EQ(rows.size(), 1u);
}

}  // namespace
