// The service host's side of its channel (StartServiceCtrlDispatcherA and the calls of its
// services), against a fake manager at the other end of a socket pair.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "tests/support/TestSupport.h"
#include "win32/advapi/scm_protocol.h"
#include "win32/win32.h"

namespace {

constexpr auto kBound = std::chrono::seconds(20);

// What the services of the table do, told by the test: service procedures and handlers
// are plain functions, so they reach the test through this.
struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    SERVICE_STATUS_HANDLE a = nullptr;
    SERVICE_STATUS_HANDLE b = nullptr;
    pid_t aThread = 0;
    bool aReports = false;  // A reports RUNNING now
    bool aDone = false;     // A has made its last report
    bool stop = false;      // every service reports STOPPED and returns

    template <typename Ready>
    bool Await(Ready ready) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kBound, ready);
    }
    void Set(bool Script::*flag) {
        {
            std::lock_guard lock(mutex);
            this->*flag = true;
        }
        changed.notify_all();
    }
};
Script* script = nullptr;

void WINAPI Ignore(DWORD) {}

BOOL Report(SERVICE_STATUS_HANDLE handle, DWORD state) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
    status.dwCurrentState = state;
    return SetServiceStatus(handle, &status);
}

void WINAPI MainA(DWORD, LPSTR*) {
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA("SvcA", Ignore);
    {
        std::lock_guard lock(script->mutex);
        script->a = handle;
        script->aThread = static_cast<pid_t>(::gettid());
    }
    script->changed.notify_all();
    script->Await([] { return script->aReports || script->stop; });
    Report(handle, SERVICE_RUNNING);
    script->Await([] { return script->stop; });
    Report(handle, SERVICE_STOPPED);
}

void WINAPI MainB(DWORD, LPSTR*) {
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA("SvcB", Ignore);
    {
        std::lock_guard lock(script->mutex);
        script->b = handle;
    }
    script->changed.notify_all();
    script->Await([] { return script->stop; });
    Report(handle, SERVICE_STOPPED);
}

// A service that reports STOPPED twice over, as a careless program may, and returns.
void WINAPI StopsTwice(DWORD, LPSTR*) {
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA("SvcA", Ignore);
    Report(handle, SERVICE_RUNNING);
    Report(handle, SERVICE_STOPPED);
    Report(handle, SERVICE_STOPPED);
    script->Set(&Script::aDone);
}

// The next frame from the host, within the bound.
std::optional<kvscm::Message> ReadFromHost(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) != 1) {
        return std::nullopt;
    }
    const auto payload = kvscm::ReadFrame(fd);
    return payload ? kvscm::DecodeHostMessage(*payload) : std::nullopt;
}

// Reads and drops what the host sends until it closes its end (or nothing comes within the
// bound).
void Drain(int fd) {
    char buffer[65536];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) == 1 &&
           ::read(fd, buffer, sizeof buffer) > 0) {
    }
}

// A manager that stops reading its host's channel: a service whose status report waits
// in the write (the channel full) holds up neither a registration by another thread nor
// the start of another service, whose thread registers its handler meanwhile. Once the
// manager reads again, every report goes out and the dispatcher returns.
TEST(ServiceHost, AReportWaitingForTheManagerHoldsUpNoRegistrationOrStart) {
    Script shared;
    script = &shared;
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const int manager = ends[0];
    const int hostEnd = ends[1];  // the dispatcher takes it and closes it when done
    ::setenv("KVETTO_SCM_CHANNEL", std::to_string(hostEnd).c_str(), 1);

    std::future<void> drained;  // the last to end: the host closes its end at its very end
    std::future<BOOL> dispatcher;
    std::future<SERVICE_STATUS_HANDLE> registration;
    struct Release {  // the first to run at the end, so that nothing above waits for ever
        std::future<void>& drained;
        int manager;
        ~Release() {
            if (!drained.valid()) {
                drained = std::async(std::launch::async, Drain, manager);
            }
            script->Set(&Script::stop);
        }
    };
    Release release{drained, manager};

    dispatcher = std::async(std::launch::async, [] {
        char a[] = "SvcA";
        char b[] = "SvcB";
        const SERVICE_TABLE_ENTRYA table[] = {{a, MainA}, {b, MainB}, {nullptr, nullptr}};
        return StartServiceCtrlDispatcherA(table);
    });
    const auto hello = ReadFromHost(manager);
    ASSERT_TRUE(hello && kvscm::Unpack<kvscm::HostHello>(*hello)) << "no hello from the host";
    ASSERT_TRUE(kvscm::WriteFrame(manager, kvscm::Pack(kvscm::HostStart{"SvcA", {}})));
    // The dispatcher's answer to the start is read before the channel fills, so that the
    // write left waiting below is SvcA's report, not that answer.
    const auto started = ReadFromHost(manager);
    ASSERT_TRUE(started && kvscm::Unpack<kvscm::HostStarted>(*started))
        << "the start was not taken";
    ASSERT_TRUE(shared.Await([&] { return shared.a != nullptr; })) << "SvcA did not register";

    // The manager reads no more and the channel towards it fills up.
    const std::string filler(4096, 'x');
    while (::send(hostEnd, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    shared.Set(&Script::aReports);
    ASSERT_TRUE(
        kvtest::AwaitThreadBlockedIn(shared.aThread, {SYS_sendto, SYS_sendmsg, SYS_write}, kBound))
        << "SvcA's report never waited for the manager";

    registration =
        std::async(std::launch::async, [] { return RegisterServiceCtrlHandlerA("SvcA", Ignore); });
    ASSERT_EQ(registration.wait_for(kBound), std::future_status::ready)
        << "a registration waited for SvcA's report";
    EXPECT_NE(registration.get(), nullptr);
    ASSERT_TRUE(kvscm::WriteFrame(manager, kvscm::Pack(kvscm::HostStart{"SvcB", {}})));
    ASSERT_TRUE(shared.Await([&] { return shared.b != nullptr; }))
        << "SvcB was not started, or could not register, while SvcA's report waited";

    drained = std::async(std::launch::async, Drain, manager);
    shared.Set(&Script::stop);
    ASSERT_EQ(dispatcher.wait_for(kBound), std::future_status::ready)
        << "the dispatcher did not return after both services stopped";
    EXPECT_TRUE(dispatcher.get()) << GetLastError();
    ASSERT_EQ(drained.wait_for(kBound), std::future_status::ready)
        << "the host did not close its end of the channel";
    ::close(manager);
}

// The channel with the manager at the test's end of a socket pair, taken by a dispatcher of
// SvcA and SvcB (`a` and `b` their procedures); at the end both services are let go, what
// the host still sends is read, and the dispatcher must have returned.
class Dispatched {
  public:
    Dispatched(Script& shared, LPSERVICE_MAIN_FUNCTIONA a, LPSERVICE_MAIN_FUNCTIONA b)
        : shared_(shared) {
        script = &shared;
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        manager = ends[0];
        ::setenv("KVETTO_SCM_CHANNEL", std::to_string(ends[1]).c_str(), 1);
        dispatcher = std::async(std::launch::async, [a, b] {
            char nameA[] = "SvcA";
            char nameB[] = "SvcB";
            const SERVICE_TABLE_ENTRYA table[] = {{nameA, a}, {nameB, b}, {nullptr, nullptr}};
            return StartServiceCtrlDispatcherA(table);
        });
    }
    ~Dispatched() {
        std::future<void> drained = std::async(std::launch::async, Drain, manager);
        shared_.Set(&Script::stop);
        EXPECT_EQ(dispatcher.wait_for(kBound), std::future_status::ready)
            << "the dispatcher did not return after both services stopped";
        drained.wait();
        ::close(manager);
    }
    bool Start(const char* name) {
        return kvscm::WriteFrame(manager, kvscm::Pack(kvscm::HostStart{name, {}}));
    }
    // Reads frames until the one that says control `sequence` was handled; false when the
    // host closed its end or nothing came within the bound first.
    bool AwaitControlDone(uint32_t sequence) {
        while (const auto message = ReadFromHost(manager)) {
            const auto done = kvscm::Unpack<kvscm::HostControlDone>(*message);
            if (done && done->sequence == sequence) {
                return true;
            }
        }
        return false;
    }

    int manager = -1;
    std::future<BOOL> dispatcher;

  private:
    Script& shared_;
};

// A service of a shared process that reports STOPPED again has stopped once: the process
// still counts its other service as running, so the dispatcher goes on reading and carries
// out the controls for it.
TEST(ServiceHost, ASecondStoppedReportIsNotCountedAsAnotherStop) {
    // SvcA's thread still touches it after its last report, when nothing waits for that
    // thread any more: it is never destroyed.
    Script& shared = *new Script;
    Dispatched host(shared, StopsTwice, MainB);
    const auto hello = ReadFromHost(host.manager);
    ASSERT_TRUE(hello && kvscm::Unpack<kvscm::HostHello>(*hello)) << "no hello from the host";
    ASSERT_TRUE(host.Start("SvcB"));
    ASSERT_TRUE(shared.Await([&] { return shared.b != nullptr; })) << "SvcB did not register";
    ASSERT_TRUE(host.Start("SvcA"));
    ASSERT_TRUE(shared.Await([&] { return shared.aDone; })) << "SvcA did not report";

    EXPECT_TRUE(kvscm::WriteFrame(
        host.manager, kvscm::Pack(kvscm::HostControl{SERVICE_CONTROL_INTERROGATE, 7, "SvcB"})))
        << "the host no longer reads its channel";
    EXPECT_TRUE(host.AwaitControlDone(7)) << "the control for SvcB, still running, was not handled";
    EXPECT_NE(host.dispatcher.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the dispatcher returned while SvcB still ran";
}

}  // namespace
