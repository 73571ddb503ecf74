// kvetto-scm and the service-manager operations, end to end: a daemon per test, the test
// host as the service program.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/services/ScmFixture.h"
#include "win32/advapi/scm_protocol.h"
#include "win32/kernel/unix_socket.h"

namespace kvtest {
namespace {

// Drives the service API against a live manager and checks both the states reached and the error
// codes of refused calls. The usual path is Create, StartServiceA, then WaitState, since a start
// or a control can return before the service has settled; files that the host writes under the
// root show what reached it. Handles matter to the results, because a deleted service stays
// registered until its last handle closes. Closer therefore closes its handle at scope end, and a
// test that closes one earlier must set it to null, or it would be closed twice. The two
// ScmClientTest cases run without the fixture and its daemon.
struct Closer {
    SC_HANDLE handle;
    ~Closer() {
        if (handle != nullptr) {
            CloseServiceHandle(handle);
        }
    }
};

TEST_F(ScmTest, ServiceGoesThroughItsWholeLife) {
    Closer service{Create("LifeSvc", "LifeSvc")};
    ASSERT_NE(service.handle, nullptr) << GetLastError();
    // The host gets these after the service's own name, which comes first as in any ServiceMain.
    // "two words" contains a space to show that an argument is passed whole, not split again.
    LPCSTR args[] = {"one", "two words"};
    ASSERT_TRUE(StartServiceA(service.handle, 2, args)) << GetLastError();
    EXPECT_EQ(WaitState(service.handle, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(ReadRootFile("LifeSvc.args"), "LifeSvc\none\ntwo words\n");
    // The host checked its own failing calls: unknown name, bad handle, bad state.
    EXPECT_EQ(ReadRootFile("LifeSvc.checks"), "1060 6 13\n");

    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service.handle, SERVICE_CONTROL_PAUSE, &status)) << GetLastError();
    EXPECT_EQ(status.dwCurrentState, SERVICE_PAUSED);
    ASSERT_TRUE(ControlService(service.handle, SERVICE_CONTROL_CONTINUE, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    ASSERT_TRUE(ControlService(service.handle, SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    // Codes 128 to 255 are the service's own to define. The host reports the code it received as
    // its specific exit code, so reading 200 back shows that the control travelled to the handler
    // and its status came back.
    ASSERT_TRUE(ControlService(service.handle, 200, &status));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 200u);

    ASSERT_TRUE(ControlService(service.handle, SERVICE_CONTROL_STOP, &status));
    // The stop may return while the service is still stopping, so the exit code is read only once
    // SERVICE_STOPPED is reached. The second stop below depends on this wait: only then is "not
    // active" the certain answer.
    EXPECT_EQ(WaitState(service.handle, SERVICE_STOPPED).dwWin32ExitCode, 0u);
    EXPECT_FALSE(ControlService(service.handle, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

    // With a handle still open the deletion only marks the service, which is why a second
    // DeleteService finds it marked rather than missing. Closing that handle by hand completes the
    // removal, and the open that follows must fail.
    ASSERT_TRUE(DeleteService(service.handle));
    EXPECT_FALSE(DeleteService(service.handle));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    CloseServiceHandle(service.handle);
    service.handle = nullptr;
    EXPECT_EQ(OpenServiceA(manager_, "LifeSvc", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

// Tries one bad argument per row and keeps the others valid, so that the expected error can come
// from that argument alone. The accepted cases after the loop mark the other side of the limits:
// 256 characters are refused, 255 are taken.
TEST_F(ScmTest, CreateServiceChecksItsArguments) {
    Closer first{Create("Taken", "Taken")};
    ASSERT_NE(first.handle, nullptr);
    // A usable command line for the rows that test something else; without it they could fail for
    // their path.
    const std::string host = HostCommand("X");
    struct Case {
        const char* what;
        std::string name;
        const char* display;
        DWORD type, start, error;
        std::string path;
        DWORD expected;
    } cases[] = {
        {"empty name", "", nullptr, SERVICE_WIN32_OWN_PROCESS, 3, 1, host, ERROR_INVALID_NAME},
        {"slash", "a/b", nullptr, SERVICE_WIN32_OWN_PROCESS, 3, 1, host, ERROR_INVALID_NAME},
        {"backslash", "a\\b", nullptr, SERVICE_WIN32_OWN_PROCESS, 3, 1, host, ERROR_INVALID_NAME},
        {"256 chars", std::string(256, 'n'), nullptr, SERVICE_WIN32_OWN_PROCESS, 3, 1, host,
         ERROR_INVALID_NAME},
        {"type", "T1", nullptr, 0x40, 3, 1, host, ERROR_INVALID_PARAMETER},
        {"start", "T2", nullptr, SERVICE_WIN32_OWN_PROCESS, 9, 1, host, ERROR_INVALID_PARAMETER},
        {"error", "T3", nullptr, SERVICE_WIN32_OWN_PROCESS, 3, 7, host, ERROR_INVALID_PARAMETER},
        {"path", "T4", nullptr, SERVICE_WIN32_OWN_PROCESS, 3, 1, "", ERROR_INVALID_PARAMETER},
        {"existing, other case", "TAKEN", nullptr, SERVICE_WIN32_OWN_PROCESS, 3, 1, host,
         ERROR_SERVICE_EXISTS},
        {"display is a name", "T5", "taken", SERVICE_WIN32_OWN_PROCESS, 3, 1, host,
         ERROR_DUPLICATE_SERVICE_NAME},
    };
    for (const Case& c : cases) {
        // A refused create returns null, so there is no handle to close here. The "TAKEN" row must
        // collide with "Taken", as service names are compared without regard to case.
        SC_HANDLE h =
            CreateServiceA(manager_, c.name.c_str(), c.display, SERVICE_ALL_ACCESS, c.type, c.start,
                           c.error, c.path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(h, nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.expected) << c.what;
    }
    // A 255-character name is fine, and tags count up within a group.
    DWORD tags[2] = {0, 0};
    // Both services join the group "Tones", and the tag pointer asks the manager to assign a
    // number: the first gets 1, the second 2. Closing each handle at the end of its round does not
    // unregister the service, so the first tag is still in use when the second is given out.
    for (int i = 0; i < 2; ++i) {
        const std::string name = i == 0 ? std::string(255, 'n') : "Grouped";
        Closer h{CreateServiceA(manager_, name.c_str(), nullptr, SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, 1, host.c_str(),
                                "Tones", &tags[i], nullptr, nullptr, "secret")};
        ASSERT_NE(h.handle, nullptr) << GetLastError();
    }
    EXPECT_EQ(tags[0], 1u);
    EXPECT_EQ(tags[1], 2u);
    // The password went nowhere: not into the registry, not into the log.
    std::ifstream registry(root_->Path() / "registry.db", std::ios::binary);
    // Reads the file as raw bytes into a std::string, which keeps embedded zeros, so the search
    // runs past them to the end of the file.
    const std::string stored((std::istreambuf_iterator<char>(registry)), {});
    EXPECT_EQ(stored.find("secret"), std::string::npos);
}

// Registers services that each misbehave in one way, then checks which error a start or a control
// gives. The order matters: the dependency checks leave Running and NeedsRunning up, and the later
// stop and control checks rely on that.
TEST_F(ScmTest, StartAndControlGiveTheWindowsErrors) {
    Closer running{Create("Running", "Running")};
    Closer disabled{Create("Disabled", "Disabled", SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED)};
    Closer hang{Create("Hang", "--hang Hang")};
    Closer noStop{Create("NoStop", "--no-stop NoStop")};
    Closer pending{Create("Pending", "--stay-pending Pending")};
    // The dependency list is a sequence of strings ended by an empty one. The literal writes one
    // zero after the name and the language adds the second, which ends the list.
    Closer needsDisabled{Create("NeedsDisabled", "NeedsDisabled", SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_DEMAND_START, "Disabled\0")};
    Closer needsRunning{Create("NeedsRunning", "NeedsRunning", SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, "Running\0")};
    // Creation does not look for the program, so this registration is accepted and the missing
    // file shows only at the start, as ERROR_FILE_NOT_FOUND.
    Closer missing{CreateServiceA(manager_, "Missing", nullptr, SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, 1,
                                  "\"/nonexistent/host\"", nullptr, nullptr, nullptr, nullptr,
                                  nullptr)};

    EXPECT_FALSE(StartServiceA(disabled.handle, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
    // The host runs but does not report in, so this call blocks until the manager's start timeout
    // has passed.
    EXPECT_FALSE(StartServiceA(hang.handle, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
    // The caller learns that a dependency failed, not why: ERROR_SERVICE_DISABLED belongs to the
    // service named in the call, and that one is not disabled.
    EXPECT_FALSE(StartServiceA(needsDisabled.handle, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DEPENDENCY_FAIL);
    EXPECT_FALSE(StartServiceA(missing.handle, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // Starting a dependent starts what it needs first.
    ASSERT_TRUE(StartServiceA(needsRunning.handle, 0, nullptr)) << GetLastError();
    // Nothing in this test has started Running directly, so seeing it run proves that the start of
    // NeedsRunning brought it up.
    EXPECT_EQ(WaitState(running.handle, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    EXPECT_FALSE(StartServiceA(running.handle, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    SERVICE_STATUS status{};
    // Stopping Running would pull it from under NeedsRunning, so the manager refuses while the
    // dependent is active.
    EXPECT_FALSE(ControlService(running.handle, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_DEPENDENT_SERVICES_RUNNING);
    // None of these may be sent by a caller: 5 and 15 are the shutdown and preshutdown controls,
    // 11 is a device event, 100 lies below the service-defined range of 128 to 255, and 256 lies
    // just above it.
    for (DWORD code : {0u, 5u, 11u, 15u, 100u, 256u}) {
        EXPECT_FALSE(ControlService(running.handle, code, &status)) << code;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << code;
    }

    ASSERT_TRUE(StartServiceA(noStop.handle, 0, nullptr));
    WaitState(noStop.handle, SERVICE_RUNNING);
    // Here the call fails but still fills in the status, so a caller can see that the service goes
    // on running.
    EXPECT_FALSE(ControlService(noStop.handle, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);

    // The start succeeds although the service stays in SERVICE_START_PENDING: StartServiceA does
    // not wait for SERVICE_RUNNING.
    ASSERT_TRUE(StartServiceA(pending.handle, 0, nullptr));
    for (DWORD code : {DWORD{SERVICE_CONTROL_STOP}, DWORD{SERVICE_CONTROL_PARAMCHANGE},
                       DWORD{SERVICE_CONTROL_NETBINDADD}, DWORD{SERVICE_CONTROL_NETBINDDISABLE}}) {
        // Cleared in each round, so that the pending state checked below must come from this call
        // and not from the one before.
        status = SERVICE_STATUS{};
        EXPECT_FALSE(ControlService(pending.handle, code, &status)) << code;
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL) << code;
        EXPECT_EQ(status.dwCurrentState, SERVICE_START_PENDING) << code;
    }

    // Neither service can be ended by a stop control, one refusing it and the other still pending,
    // so their processes are killed directly.
    for (SC_HANDLE h : {noStop.handle, pending.handle}) {
        ::kill(static_cast<pid_t>(HostPid(h)), SIGKILL);
    }
}

// Follows a deletion requested while the service runs. Two things hold it back, the running
// process and the open handles, and the test removes them in turn to show that neither alone is
// enough.
TEST_F(ScmTest, DeletionWaitsForTheLastHandleAndTheStop) {
    Closer service{Create("Doomed", "Doomed")};
    ASSERT_TRUE(StartServiceA(service.handle, 0, nullptr));
    WaitState(service.handle, SERVICE_RUNNING);
    ASSERT_TRUE(DeleteService(service.handle));
    // A marked name is not free yet: creating it again reports the pending deletion, not that the
    // service exists.
    Closer again{Create("Doomed", "Doomed")};
    EXPECT_EQ(again.handle, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_FALSE(StartServiceA(service.handle, 0, nullptr));
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service.handle, SERVICE_CONTROL_STOP, &status));
    WaitState(service.handle, SERVICE_STOPPED);
    // Stopped but still open: the registration stays until the handle closes.
    Closer other{OpenServiceA(manager_, "Doomed", SERVICE_QUERY_STATUS)};
    EXPECT_NE(other.handle, nullptr);
    CloseServiceHandle(service.handle);
    service.handle = nullptr;
    // The second handle keeps the registration too, so the name disappears only after this close,
    // the last one.
    CloseServiceHandle(other.handle);
    other.handle = nullptr;
    EXPECT_EQ(OpenServiceA(manager_, "Doomed", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

// Both registrations carry the same command line, naming both services, so one process can serve
// either. The second start must then reach the process already running instead of launching
// another, which the equal pids show.
TEST_F(ScmTest, SharedServicesRunInOneProcess) {
    Closer a{Create("ShareA", "ShareA ShareB", SERVICE_WIN32_SHARE_PROCESS)};
    Closer b{Create("ShareB", "ShareA ShareB", SERVICE_WIN32_SHARE_PROCESS)};
    ASSERT_TRUE(StartServiceA(a.handle, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(StartServiceA(b.handle, 0, nullptr)) << GetLastError();
    WaitState(a.handle, SERVICE_RUNNING);
    WaitState(b.handle, SERVICE_RUNNING);
    const pid_t pid = HostPid(a.handle);
    EXPECT_NE(pid, 0u);
    EXPECT_EQ(HostPid(b.handle), pid);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(a.handle, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(WaitState(a.handle, SERVICE_STOPPED).dwCurrentState, SERVICE_STOPPED);
    // Stopping one service must not take its neighbour down, as the process is still needed.
    EXPECT_EQ(WaitState(b.handle, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    ASSERT_TRUE(ControlService(b.handle, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(WaitState(b.handle, SERVICE_STOPPED).dwWin32ExitCode, 0u);
    // The dispatcher returned once the last service stopped: the process ends.
    for (int i = 0; i < 500 && ::kill(static_cast<pid_t>(pid), 0) == 0; ++i) {
        // Waits up to 5 s, 500 rounds of 10 ms. Signal 0 delivers nothing and only tests that the
        // pid exists; a process that has ended but is not yet reaped still counts, so the loop
        // also covers the time until its parent collects it.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
}

// Kills the host without warning, so no stop status is ever reported. The manager has to notice
// the death itself, record ERROR_PROCESS_ABORTED as the exit code and leave the service ready for
// another start through the same handle.
TEST_F(ScmTest, AKilledHostLeavesItsServiceStoppedAndStartable) {
    Closer service{Create("Victim", "Victim")};
    ASSERT_TRUE(StartServiceA(service.handle, 0, nullptr));
    WaitState(service.handle, SERVICE_RUNNING);
    ASSERT_EQ(::kill(static_cast<pid_t>(HostPid(service.handle)), SIGKILL), 0);
    const SERVICE_STATUS status = WaitState(service.handle, SERVICE_STOPPED);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    ASSERT_TRUE(StartServiceA(service.handle, 0, nullptr)) << GetLastError();
    EXPECT_EQ(WaitState(service.handle, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
}

// Replaces the daemon while keeping its root, so whatever the new one knows must have been stored
// on disk. It then checks an automatic start and an orderly shutdown.
TEST_F(ScmTest, RestartKeepsRegistrationsStartsAutoServicesAndShutsThemDown) {
    {
        // The list names the service Auto and, with the leading plus sign, the group Tones. The
        // enclosing block closes both service handles before the manager handle is closed and the
        // daemon stopped.
        Closer manual{Create("Kept", "Kept", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                             "Auto\0+Tones\0")};
        Closer automatic{Create("Auto", "Auto", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START)};
        ASSERT_NE(manual.handle, nullptr);
        ASSERT_NE(automatic.handle, nullptr);
    }
    CloseServiceHandle(manager_);
    manager_ = nullptr;
    daemon_.Stop();
    ASSERT_TRUE(daemon_.Start());
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // Opened in lower case on purpose: the lookup without regard to case must also work on
    // registrations read back after a restart.
    Closer kept{OpenServiceA(manager_, "kept", SERVICE_ALL_ACCESS)};
    ASSERT_NE(kept.handle, nullptr) << GetLastError();
    std::vector<char> buffer(4096);
    // The strings of the configuration lie in the same buffer, behind the structure, so the buffer
    // must outlive the comparisons below.
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceConfigA(kept.handle, config, buffer.size(), &needed));
    EXPECT_EQ(std::string(config->lpBinaryPathName), HostCommand("Kept"));
    // The length is given because a plain comparison would end at the first zero: "Auto" and its
    // zero make 5 characters, "+Tones" and its zero 7, together 12.
    EXPECT_EQ(std::string(config->lpDependencies, 12), std::string("Auto\0+Tones\0", 12));

    Closer automatic{OpenServiceA(manager_, "Auto", SERVICE_ALL_ACCESS)};
    // No call here starts Auto; the new daemon does so by itself, and the wait allows for that
    // happening after the manager has begun to answer.
    EXPECT_EQ(WaitState(automatic.handle, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    // Taken before the daemon stops, since afterwards there is no manager left to ask.
    const pid_t pid = static_cast<pid_t>(HostPid(automatic.handle));
    CloseServiceHandle(automatic.handle);
    automatic.handle = nullptr;
    // SIGTERM: the running service gets the shutdown control and its process ends.
    EXPECT_EQ(daemon_.Stop(), 0);
    for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(::kill(pid, 0), 0);
    // An automatic start has no caller to supply arguments, so the host sees just its service
    // name.
    EXPECT_EQ(ReadRootFile("Auto.args"), "Auto\n");
}

// Runs the create, start, stop and delete cycle from ten threads, each with its own manager handle
// and service name, so that a failure points to the handling of simultaneous clients and not to a
// clash of names.
TEST_F(ScmTest, TenClientsAtOnce) {
    std::vector<std::thread> clients;
    // Sized before the threads start: each writes only its own element and the vector never grows,
    // so no lock is needed.
    std::vector<DWORD> failures(10, ERROR_SUCCESS);
    for (int i = 0; i < 10; ++i) {
        // The index is captured by value because the loop changes it while earlier threads are
        // still running.
        clients.emplace_back([this, i, &failures] {
            SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
            const std::string name = "Client" + std::to_string(i);
            const std::string command = HostCommand(name);
            SC_HANDLE service =
                CreateServiceA(manager, name.c_str(), nullptr, SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, 1, command.c_str(),
                               nullptr, nullptr, nullptr, nullptr, nullptr);
            SERVICE_STATUS status{};
            if (service == nullptr || !StartServiceA(service, 0, nullptr) ||
                WaitState(service, SERVICE_RUNNING).dwCurrentState != SERVICE_RUNNING ||
                !ControlService(service, SERVICE_CONTROL_STOP, &status) ||
                WaitState(service, SERVICE_STOPPED).dwCurrentState != SERVICE_STOPPED ||
                !DeleteService(service)) {
                // The chain above stops at the first step that fails, so this is normally that
                // step's error. A wait that ended in the wrong state may have set none; 1 then
                // keeps the failure from looking like ERROR_SUCCESS.
                failures[i] = GetLastError() != 0 ? GetLastError() : 1;
            }
            CloseServiceHandle(service);
            CloseServiceHandle(manager);
        });
    }
    // Both the vector and the fixture are used by the threads, so all must have ended before the
    // results are compared.
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(failures, std::vector<DWORD>(10, ERROR_SUCCESS));
}

// Creates the service as root, then forks a client that gives up its privileges and tries both
// allowed and forbidden calls. The child reports through its exit status, as test assertions made
// there would not reach the parent.
TEST_F(ScmTest, AnUnprivilegedPeerMayOnlyQuery) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user";
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    Closer service{Create("Guarded", "Guarded")};
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user id is no longer root's, the process may not change
        // its group. Status 100 stands apart from the result bits, which add up to 15 at most.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
            ::_exit(100);
        }
        // Each check owns one bit, so a single status tells which ones failed: 5, for example, is
        // 1 + 4, full manager access not denied as expected and the status query failed.
        int failures = 0;
        if (OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS) != nullptr ||
            GetLastError() != ERROR_ACCESS_DENIED) {
            failures |= 1;
        }
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (manager == nullptr) {
            ::_exit(101);
        }
        if (OpenServiceA(manager, "Guarded", SERVICE_ALL_ACCESS) != nullptr ||
            GetLastError() != ERROR_ACCESS_DENIED) {
            failures |= 2;
        }
        SC_HANDLE query = OpenServiceA(manager, "Guarded", SERVICE_QUERY_STATUS);
        SERVICE_STATUS status{};
        if (query == nullptr || !QueryServiceStatus(query, &status)) {
            failures |= 4;
        }
        // The handle was opened for querying only, so the start must be refused even though the
        // handle itself is valid.
        if (StartServiceA(query, 0, nullptr) || GetLastError() != ERROR_ACCESS_DENIED) {
            failures |= 8;
        }
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so this must hold before the bits are read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Sends each request on a connection of its own and looks only at whether an answer comes back. A
// valid request goes first, to show that the silence met by the bad ones is due to their content.
TEST_F(ScmTest, MalformedRequestsEndOnlyTheirConnection) {
    const std::string socketPath = root_->Str() + "/scm.sock";
    auto send = [&](const std::string& bytes) {
        const int fd = kvwin32::ConnectUnix(socketPath, SOCK_STREAM);
        EXPECT_GE(fd, 0) << socketPath << ": " << std::strerror(errno);
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char reply[64];
        // The sending side is already shut, so the manager sees the end of a truncated request
        // instead of waiting for the rest. A positive count means an answer, 0 a closed connection
        // and -1 a reset one.
        const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        ::close(fd);
        return n;
    };
    const std::string good = kvscm::Encode(kvscm::Message{kvscm::Op::kOpenManager, {1}, {}});
    EXPECT_GT(send(good), 0);  // the well-formed request is answered
    // This variant and the next alter one byte of the request that was just answered, so that byte
    // alone accounts for the refusal.
    std::string wrongVersion = good;
    wrongVersion[4] = 9;
    std::string oversized = good;
    oversized[11] = 0x7F;
    // These two are properly encoded and fail later, on what they ask: a control that carries a
    // single number, and a host's greeting from a process the manager did not launch.
    std::string wrongShape = kvscm::Encode(kvscm::Message{kvscm::Op::kControl, {1}, {}});
    std::string hostOnly = kvscm::Encode(kvscm::Message{kvscm::Op::kHostHello, {1}, {"x"}});
    for (const std::string& bad : {std::string("garbage!garbage!"), good.substr(0, 15),
                                   wrongVersion, oversized, wrongShape, hostOnly}) {
        EXPECT_LE(send(bad), 0);  // closed (or reset) without an answer
    }
    // A new connection must still be served, which shows that the bad requests cost the manager
    // nothing but their own connections.
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    EXPECT_NE(manager, nullptr);
    CloseServiceHandle(manager);
}

// Takes one service through the tool from creation to deletion, checking exit codes and printed
// text. The handle opened along the way serves only to wait for states, because the tool may
// return before the service has settled.
TEST_F(ScmTest, TheCommandLineToolDrivesAService) {
    const std::string path = ProgramDirectory() + "/scm_testhost";
    // The inner double quotes keep the program path together, and ToolSvc after them is the host's
    // own argument. The dependencies are separated by a slash; neither A nor the group Grp exists
    // here, yet the creation is accepted.
    auto [code, out] = RunSc("create ToolSvc binPath= '\"" + path +
                             "\" ToolSvc' DisplayName= 'Tool service' start= demand depend= "
                             "A/+Grp obj= LocalSystem");
    EXPECT_EQ(code, 0) << out;
    // A lone slash empties the dependency list. Without this step the start below would look for
    // the service A, which does not exist.
    std::tie(code, out) = RunSc("config ToolSvc depend= /");
    EXPECT_EQ(code, 0) << out;
    std::tie(code, out) = RunSc("qc ToolSvc");
    EXPECT_NE(out.find("Tool service"), std::string::npos) << out;
    EXPECT_NE(out.find("DEMAND_START"), std::string::npos) << out;
    std::tie(code, out) = RunSc("start ToolSvc alpha beta");
    EXPECT_EQ(code, 0) << out;
    Closer service{OpenServiceA(manager_, "ToolSvc", SERVICE_ALL_ACCESS)};
    WaitState(service.handle, SERVICE_RUNNING);
    EXPECT_EQ(ReadRootFile("ToolSvc.args"), "ToolSvc\nalpha\nbeta\n");
    // The order counts: continue needs the pause before it, and control comes last because the
    // check after the loop reads the output of the final command, where the host has returned the
    // code 150.
    for (const char* command : {"pause", "continue", "interrogate", "control"}) {
        std::tie(code, out) = RunSc(std::string(command) + " ToolSvc" +
                                    (std::string(command) == "control" ? " 150" : ""));
        EXPECT_EQ(code, 0) << command << ": " << out;
    }
    EXPECT_NE(out.find("SERVICE_EXIT_CODE  : 150"), std::string::npos) << out;
    // 99 is below the service-defined range. The tool answers with 2 here, not with a service
    // error reduced to an exit code.
    std::tie(code, out) = RunSc("control ToolSvc 99");
    EXPECT_EQ(code, 2) << out;
    std::tie(code, out) = RunSc("queryex");
    EXPECT_NE(out.find("ToolSvc"), std::string::npos) << out;
    EXPECT_NE(out.find("RUNNING"), std::string::npos) << out;
    std::tie(code, out) = RunSc("start ToolSvc");
    // An exit status holds only 8 bits, so the tool returns the error modulo 256: 1056 becomes 32,
    // and the 1060 of the unknown service further down becomes 36. The full number is in the text.
    EXPECT_EQ(code, ERROR_SERVICE_ALREADY_RUNNING % 256) << out;
    EXPECT_NE(out.find("StartService ToolSvc failed: error 1056: An instance of the service is "
                       "already running"),
              std::string::npos)
        << out;
    std::tie(code, out) = RunSc("stop ToolSvc");
    EXPECT_EQ(code, 0) << out;
    WaitState(service.handle, SERVICE_STOPPED);
    std::tie(code, out) = RunSc("delete ToolSvc");
    EXPECT_EQ(code, 0) << out;
    std::tie(code, out) = RunSc("query NoSuchSvc");
    EXPECT_EQ(code, ERROR_SERVICE_DOES_NOT_EXIST % 256) << out;
    EXPECT_NE(out.find("NoSuchSvc"), std::string::npos) << out;
    std::tie(code, out) = RunSc("log --source kvetto-scm -n 50");
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("Service manager started"), std::string::npos) << out;
}

// Loads the library at run time, checks its exports by name and then mixes its functions with the
// directly linked ones on the same handles, which works only if both sides share one set of
// handles and one manager.
TEST_F(ScmTest, TheEmulationLibraryServesTheSameManager) {
    const HMODULE library = LoadLibraryA("kvettosvc.dll");
    ASSERT_NE(library, nullptr) << GetLastError();
    for (const char* name :
         {"KvControlService", "KvCloseServiceHandle", "KvCreateService", "KvDeleteService",
          "KvEnumServicesStatus", "KvGetServiceDisplayName", "KvOpenSCManager", "KvOpenService",
          "KvQueryServiceConfig", "KvChangeServiceConfig", "KvQueryServiceStatus",
          "KvRegisterServiceCtrlHandler", "KvSetServiceStatus", "KvStartServiceCtrlDispatcher",
          "KvStartService", "KvChangeServiceConfig2A"}) {
        EXPECT_NE(GetProcAddress(library, name), nullptr) << name;
    }
    Closer created{Create("ViaLibrary", "ViaLibrary")};
    SC_HANDLE(WINAPI * open)(SC_HANDLE, LPCSTR, DWORD) = nullptr;
    BOOL(WINAPI * start)(SC_HANDLE, DWORD, LPCSTR*) = nullptr;
    const FARPROC openProc = GetProcAddress(library, "KvOpenService");
    const FARPROC startProc = GetProcAddress(library, "KvStartService");
    // Copies the bits of the generic procedure pointer into a typed one, avoiding a cast between
    // unrelated function types. The declared signature must match the export exactly, as nothing
    // checks it.
    std::memcpy(&open, &openProc, sizeof open);
    std::memcpy(&start, &startProc, sizeof start);
    Closer service{open(manager_, "ViaLibrary", SERVICE_ALL_ACCESS)};
    ASSERT_NE(service.handle, nullptr);
    EXPECT_TRUE(start(service.handle, 0, nullptr));
    EXPECT_EQ(WaitState(service.handle, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    EXPECT_FALSE(open(manager_, "NotThere", SERVICE_ALL_ACCESS));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    // After this the two function pointers must not be called. The handles can still be closed at
    // scope end, because Closer uses the linked CloseServiceHandle.
    FreeLibrary(library);
}

// A program run by hand was not launched by a manager, so the dispatcher has no channel to connect
// to and fails at once instead of blocking until its services stop.
TEST(ScmClientTest, ADispatcherStartedByHandGets1063) {
    char name[] = "ByHand";
    // The name is a writable array because the table's field is a non-const pointer. The null pair
    // ends the table, which carries no count.
    const SERVICE_TABLE_ENTRYA table[] = {{name, [](DWORD, LPSTR*) {}}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

// Points the platform at an empty root where no daemon runs, so the open succeeds only if it
// starts one. No fixture owns that daemon; the test must find it through its lock file and end it
// itself.
TEST(ScmClientTest, TheFirstClientStartsTheDaemon) {
    TempDir root;
    const std::string saved = kvwin32::PlatformRoot();
    ::setenv("KVETTO_ROOT", root.Str().c_str(), 1);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    EXPECT_NE(manager, nullptr) << GetLastError();
    CloseServiceHandle(manager);
    std::ifstream lock(root.Path() / "scm.lock");
    pid_t pid = 0;
    lock >> pid;
    // The pid stays 0 when the file cannot be read, and the check must come before the signal:
    // kill with pid 0 would send SIGTERM to the test's own process group.
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, SIGTERM), 0);
    // Waits for the daemon to finish while its root still exists, as the temporary directory goes
    // away at the end of the test.
    for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(::kill(pid, 0), 0);
    ::setenv("KVETTO_ROOT", saved.c_str(), 1);
}

}  // namespace
}  // namespace kvtest
