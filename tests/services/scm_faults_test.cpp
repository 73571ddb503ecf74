// The manager's faults end to end against a daemon: whole saves, one validation, names with
// control characters, controls in the pause states, a stalled host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/services/ScmFixture.h"
#include "win32/eventlog.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

// Owns a service handle for one scope, so that a failed ASSERT, which returns from the test at
// once, still closes it. Null is allowed, because the tests also wrap calls that are expected to
// be refused. Code that closes the handle early must set it to null, as the full-disk test does,
// or it is closed twice.
struct Closer {
    SC_HANDLE handle;
    ~Closer() {
        if (handle != nullptr) {
            CloseServiceHandle(handle);
        }
    }
};

// Returns 0 when the query fails, which a caller cannot tell from a service that has no process.
DWORD HostPid(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS process{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&process),
                              sizeof process, &needed)) {
        return 0;
    }
    return process.dwProcessId;
}

class ScmFaultTest : public ScmTest {
  protected:
    // Brings up a fresh daemon, which can know only what the last one left on disk. An ASSERT that
    // fails in here leaves this helper alone and not the test that called it.
    void Restart() {
        // A test may have closed the handle already and set it to null, as the full-disk test does
        // before it calls this.
        if (manager_ != nullptr) {
            CloseServiceHandle(manager_);
            manager_ = nullptr;
        }
        daemon_.Stop();
        ASSERT_TRUE(daemon_.Start());
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr) << GetLastError();
    }
    // The text of every event-log entry once all of `wanted` are there (the manager logs
    // from a thread of its own), or after ten seconds.
    static std::string LogTextWith(std::initializer_list<const char*> wanted) {
        std::string text;
        // 1000 rounds of 10 ms make the ten seconds; the time spent reading the log comes on top.
        for (int i = 0; i < 1000; ++i) {
            text = LogText();
            // The log is read anew in each round and all the words must be in that one reading, in
            // whatever order and in whichever entries.
            bool all = true;
            for (const char* w : wanted) {
                all = all && text.find(w) != std::string::npos;
            }
            if (all) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Running out of time is no failure here: the last text goes back as it is, so callers
        // must check it themselves and can print it.
        return text;
    }
    // The text of every event-log entry.
    static std::string LogText() {
        std::vector<kvwin32::EventLogRecord> records;
        std::string error;
        kvwin32::ReadEventLog({}, records, error);
        std::string text;
        for (const auto& r : records) {
            for (const std::string& s : r.strings) {
                // The newline keeps a search from matching across the end of one string and the
                // start of the next.
                text += s + "\n";
            }
        }
        return text;
    }
    // The size comes from the string and not from a terminator, so text has to come through Sz,
    // which counts its NUL, and numbers through Dword.
    static void SetValue(HKEY key, const char* name, DWORD type, const std::string& data) {
        ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                 static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
    }
    static std::string Dword(DWORD value) {
        // The explicit length keeps the zero bytes: on a little-endian machine 2 is 02 00 00 00,
        // which a C string would end after one byte.
        return std::string(reinterpret_cast<const char*>(&value), sizeof value);
    }
    // Appending the literal "\0" would add nothing, since it reads as an empty C string; a string
    // of one NUL does add the byte.
    static std::string Sz(const std::string& text) { return text + std::string(1, '\0'); }
    std::string DisplayName(SC_HANDLE service) {
        std::vector<char> buffer(8192);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
        DWORD needed = 0;
        if (!QueryServiceConfigA(service, config, static_cast<DWORD>(buffer.size()), &needed)) {
            // An error comes back as text, so that a comparison with the expected name fails and
            // shows the code.
            return "error " + std::to_string(GetLastError());
        }
        // lpDisplayName points into the buffer, so the text is copied into the returned string
        // before the buffer goes.
        return config->lpDisplayName;
    }
};

// A registration cut short (as by a kill between its writes) or with
// values of the wrong type is named in the log and never run; the complete one loads.
TEST_F(ScmFaultTest, AnIncompleteOrWrongTypedRegistrationIsLoggedAndNeverRun) {
    // The keys are written while no daemon runs, so it is the loading at its next start that has
    // to judge them.
    CloseServiceHandle(manager_);
    manager_ = nullptr;
    daemon_.Stop();
    struct Registration {
        const char* name;
        // ObjectName is the last value written below, so a key without it looks like a
        // registration that was cut off just before its end.
        bool withAccount;
        // The text "2" is the digit of SERVICE_AUTO_START, so only the type of the value is wrong
        // and not what it says.
        bool startAsText;
    } registrations[] = {
        {"Complete", true, false}, {"NoAccount", false, false}, {"TextStart", true, true}};
    for (const Registration& r : registrations) {
        HKEY key = nullptr;
        const std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\") + r.name;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        SetValue(key, "Type", REG_DWORD, Dword(SERVICE_WIN32_OWN_PROCESS));
        if (r.startAsText) {
            SetValue(key, "Start", REG_SZ, Sz("2"));
        } else {
            // Automatic start makes the daemon run the service by itself, so a bad registration
            // that was loaded after all would show by running.
            SetValue(key, "Start", REG_DWORD, Dword(SERVICE_AUTO_START));
        }
        SetValue(key, "ErrorControl", REG_DWORD, Dword(SERVICE_ERROR_NORMAL));
        SetValue(key, "ImagePath", REG_EXPAND_SZ, Sz(HostCommand(r.name)));
        SetValue(key, "DisplayName", REG_SZ, Sz(r.name));
        if (r.withAccount) {
            SetValue(key, "ObjectName", REG_SZ, Sz("LocalSystem"));
        }
        RegCloseKey(key);
    }
    ASSERT_TRUE(daemon_.Start());
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    Closer complete{OpenServiceA(manager_, "Complete", SERVICE_ALL_ACCESS)};
    ASSERT_NE(complete.handle, nullptr) << GetLastError();
    // The control case: a daemon that turned down every registration would pass the checks below
    // but not this one.
    EXPECT_EQ(WaitState(complete.handle, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    for (const char* name : {"NoAccount", "TextStart"}) {
        // A registration that was turned down is not just stopped; clients cannot open it at all.
        EXPECT_EQ(OpenServiceA(manager_, name, SERVICE_QUERY_STATUS), nullptr) << name;
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST) << name;
        EXPECT_FALSE(std::filesystem::exists(root_->Path() / (std::string(name) + ".args")))
            << name << " ran";
    }
    const std::string log = LogTextWith({"NoAccount", "TextStart"});
    EXPECT_NE(log.find("NoAccount"), std::string::npos) << log;
    EXPECT_NE(log.find("TextStart"), std::string::npos) << log;
    // The first mention of the name must be the start of "Complete service". A complaint that put
    // "Complete" earlier with other words after it would make the two positions differ; if the
    // name is never logged, both are npos and equal.
    EXPECT_EQ(log.find("Complete"), log.find("Complete service"));  // not complained about
}

// On a full disk a create, a change and a delete either happen whole or
// not at all, and the client's answer says which.
TEST_F(ScmFaultTest, OnAFullDiskTheAnswerMatchesTheDisk) {
    // Declared before the guards below, so it is destroyed after them: the tmpfs is unmounted
    // before the directory under it goes.
    TempDir mountPoint;
    if (::mount("tmpfs", mountPoint.Str().c_str(), "tmpfs", 0, "size=1536k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << std::strerror(errno);
    }
    struct Unmount {
        std::string path;
        // MNT_DETACH takes the mount away even if a file on it is still open, as when a failed
        // ASSERT leaves the daemon running.
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint.Str()};
    // The old daemon has to be gone before the root changes, because a process that already runs
    // does not see a later setenv made here.
    CloseServiceHandle(manager_);
    manager_ = nullptr;
    daemon_.Stop();
    const std::string fixtureRoot = root_->Str();
    ::setenv("KVETTO_ROOT", mountPoint.Str().c_str(), 1);
    struct RestoreRoot {
        std::string root;
        // Destroyed before Unmount, so the environment points at the fixture's root again by the
        // time the tmpfs goes.
        ~RestoreRoot() { ::setenv("KVETTO_ROOT", root.c_str(), 1); }
    } restore{fixtureRoot};
    // Must be on the new root before Restart, so that the daemon finds it when it comes up.
    WriteFile(mountPoint.Path() / "platform.ini", "[ServiceManager]\nStartTimeout=1500\n");
    Restart();

    const std::string host = HostCommand("X");
    // Each display name is derived from the key name, "Keep" giving "Keep shown", so the checks
    // after the restart can tell a whole registration from a partial one. The lambda reads
    // manager_ when it is called and so uses the handle that Restart opened.
    auto create = [&](const std::string& name) {
        return CreateServiceA(manager_, name.c_str(), (name + " shown").c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, 1, host.c_str(),
                              "Group", nullptr, "Other\0", ".\\nobody", nullptr);
    };
    // Both are created while there is still room, since the change and the delete need something
    // to work on.
    Closer keep{create("Keep")};
    ASSERT_NE(keep.handle, nullptr) << GetLastError();
    Closer doomed{create("Doomed")};
    ASSERT_NE(doomed.handle, nullptr) << GetLastError();

    // Fill the disk.
    {
        std::FILE* filler = std::fopen((mountPoint.Path() / "filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        const std::string block(4096, 'x');
        // fwrite may only fill a buffer, so each block is flushed; a full disk then ends the loop
        // through either a short write or a failed flush.
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
               std::fflush(filler) == 0) {
        }
        std::fclose(filler);
    }
    std::map<std::string, bool> created;
    int diskFull = 0;
    // Some creates may still fit in what is left, and that is allowed: each answer is only noted
    // here and compared with the disk later.
    for (int i = 0; i < 40; ++i) {
        const std::string name = "Full" + std::to_string(i);
        SC_HANDLE h = create(name);
        created[name] = h != nullptr;
        if (h == nullptr) {
            // Only refusals with the disk-full error are counted, so a create that failed for
            // another reason cannot pass for a full disk.
            diskFull += GetLastError() == ERROR_DISK_FULL ? 1 : 0;
        } else {
            CloseServiceHandle(h);
        }
    }
    // Only the display name is named. Either answer is acceptable; it is kept to decide which name
    // must be there after the restart.
    const bool changed = ChangeServiceConfigA(keep.handle, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                              SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, "Keep changed") != FALSE;
    const bool deleted = DeleteService(doomed.handle) != FALSE;
    // Windows removes a deleted service once its last handle is closed, so this handle must go
    // before the restart.
    CloseServiceHandle(doomed.handle);
    doomed.handle = nullptr;
    CloseServiceHandle(keep.handle);
    keep.handle = nullptr;
    // If nothing was refused for lack of space, the comparisons below would prove nothing.
    EXPECT_GT(diskFull, 0) << "the disk never filled";

    // With room again and a new daemon, the answers below come from what was saved and not from
    // the old daemon's memory.
    std::filesystem::remove(mountPoint.Path() / "filler");
    Restart();
    for (const auto& [name, ok] : created) {
        Closer h{OpenServiceA(manager_, name.c_str(), SERVICE_QUERY_CONFIG)};
        // Checked both ways: a service reported as created must be back, and one reported as
        // refused must not turn up.
        EXPECT_EQ(h.handle != nullptr, ok) << name << (ok ? " was created" : " was refused");
        if (h.handle != nullptr) {
            EXPECT_EQ(DisplayName(h.handle), name + " shown");
        }
    }
    Closer keepAgain{OpenServiceA(manager_, "Keep", SERVICE_QUERY_CONFIG)};
    ASSERT_NE(keepAgain.handle, nullptr);
    EXPECT_EQ(DisplayName(keepAgain.handle), changed ? "Keep changed" : "Keep shown");
    Closer doomedAgain{OpenServiceA(manager_, "Doomed", SERVICE_QUERY_CONFIG)};
    // Equal only if the service is gone after a successful delete or still there after a refused
    // one.
    EXPECT_EQ(doomedAgain.handle == nullptr, deleted)
        << (deleted ? "deleted, yet back after a restart" : "refused, yet gone");
    // Done by hand because the guards above unmount the tmpfs when the test returns, and the
    // daemon must have left it by then.
    CloseServiceHandle(manager_);
    manager_ = nullptr;
    daemon_.Stop();
}

// One validation for create and change: an empty group is refused by both.
TEST_F(ScmFaultTest, CreateAndChangeRefuseAnEmptyGroupAlike) {
    Closer service{
        Create("Grouped", "Grouped", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "Other\0")};
    ASSERT_NE(service.handle, nullptr);
    // A leading plus marks the name of a load-order group; here no name follows it.
    Closer refused{
        Create("EmptyGroup", "EmptyGroup", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "+\0")};
    EXPECT_EQ(refused.handle, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ChangeServiceConfigA(service.handle, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                      SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, "+\0", nullptr,
                                      nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    std::vector<char> buffer(4096);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceConfigA(service.handle, config, buffer.size(), &needed));
    // Seven bytes are "Other" and the two NULs that end the list; a plain C-string comparison
    // would stop at the first NUL. The refused change must have left the old list alone.
    EXPECT_EQ(std::string(config->lpDependencies, 7), std::string("Other\0\0", 7));
    // The rules of a create hold for a change too.
    EXPECT_FALSE(ChangeServiceConfigA(service.handle, SERVICE_NO_CHANGE, 9, SERVICE_NO_CHANGE,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr));
    // Start types run from 0, boot, to 4, disabled, so 9 is none of them.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Control characters in a name would forge lines of output and the log.
TEST_F(ScmFaultTest, NamesWithControlCharactersAreRefused) {
    const std::string host = HostCommand("X");
    // DEL, 0x7f, lies above the printable characters, so a check for bytes below 0x20 alone would
    // let it through.
    for (const std::string& name : {std::string("Forged\nLine"), std::string("Tab\tbed"),
                                    std::string("Bell\a"), std::string("Del\x7f")}) {
        SC_HANDLE h = CreateServiceA(manager_, name.c_str(), nullptr, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, 1,
                                     host.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
    // The key name is valid here, so the refusal can only be about the display name.
    SC_HANDLE h = CreateServiceA(manager_, "Plain", "Shown\nForged", SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, 1, host.c_str(),
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    // The same key name now succeeds, so the refused create left nothing behind.
    Closer plain{Create("Plain", "Plain")};
    ASSERT_NE(plain.handle, nullptr);
    EXPECT_FALSE(ChangeServiceConfigA(plain.handle, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                      SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, "Shown\r\nForged"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

// In PAUSE_PENDING and CONTINUE_PENDING, INTERROGATE and the controls the
// last report accepts are delivered; the rest get 1052.
TEST_F(ScmFaultTest, ControlsInThePauseStatesFollowTheLastReport) {
    Closer service{Create("Pausing", "--hang-on-pause Pausing")};
    Closer noStop{Create("PausingNoStop", "--hang-on-pause --no-stop PausingNoStop")};
    // Both services are brought to PAUSE_PENDING; the loop below them relies on the host staying
    // there and not finishing the pause.
    for (SC_HANDLE h : {service.handle, noStop.handle}) {
        ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
        ASSERT_EQ(WaitState(h, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
        SERVICE_STATUS status{};
        ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_PAUSE, &status)) << GetLastError();
        EXPECT_EQ(status.dwCurrentState, SERVICE_PAUSE_PENDING);
    }
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service.handle, SERVICE_CONTROL_INTERROGATE, &status))
        << GetLastError();
    EXPECT_EQ(status.dwCurrentState, SERVICE_PAUSE_PENDING);
    EXPECT_TRUE(ControlService(service.handle, 200, &status)) << GetLastError();
    // 200 lies in the range for user-defined controls, 128 to 255. Its number comes back in the
    // status, which shows that it reached the host and was not just accepted by the manager.
    EXPECT_EQ(status.dwServiceSpecificExitCode, 200u);
    EXPECT_TRUE(ControlService(service.handle, SERVICE_CONTROL_CONTINUE, &status))
        << GetLastError();
    EXPECT_EQ(status.dwCurrentState, SERVICE_CONTINUE_PENDING);
    EXPECT_TRUE(ControlService(service.handle, SERVICE_CONTROL_INTERROGATE, &status))
        << GetLastError();
    EXPECT_EQ(status.dwCurrentState, SERVICE_CONTINUE_PENDING);

    // Not accepted by the last report: 1052, with the status.
    EXPECT_FALSE(ControlService(noStop.handle, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
    // The status still held CONTINUE_PENDING from the other service, so this value shows that the
    // refused call filled it in.
    EXPECT_EQ(status.dwCurrentState, SERVICE_PAUSE_PENDING);

    EXPECT_TRUE(ControlService(service.handle, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_EQ(WaitState(service.handle, SERVICE_STOPPED).dwCurrentState, SERVICE_STOPPED);
    // Stopped: not active.
    EXPECT_FALSE(ControlService(service.handle, SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    ::kill(static_cast<pid_t>(HostPid(noStop.handle)), SIGKILL);
}

// A host that has stopped reading its channel holds up only the requests
// for its own services.
TEST_F(ScmFaultTest, AStalledHostDelaysOnlyItsOwnServices) {
    // All four names go to one shared host process, so stopping that process stalls them together,
    // while Bystander has a process of its own.
    const std::string shared = "StallA StallB StallC StallD";
    Closer stalled[4] = {{Create("StallA", shared, SERVICE_WIN32_SHARE_PROCESS)},
                         {Create("StallB", shared, SERVICE_WIN32_SHARE_PROCESS)},
                         {Create("StallC", shared, SERVICE_WIN32_SHARE_PROCESS)},
                         {Create("StallD", shared, SERVICE_WIN32_SHARE_PROCESS)}};
    Closer other{Create("Bystander", "Bystander")};
    ASSERT_TRUE(StartServiceA(stalled[0].handle, 0, nullptr)) << GetLastError();
    ASSERT_EQ(WaitState(stalled[0].handle, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    ASSERT_TRUE(StartServiceA(other.handle, 0, nullptr)) << GetLastError();
    ASSERT_EQ(WaitState(other.handle, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    const pid_t hostPid = static_cast<pid_t>(HostPid(stalled[0].handle));
    // For kill, pid 0 means the caller's own process group, so a failed query has to end the test
    // here.
    ASSERT_GT(hostPid, 0);
    // A stopped process keeps its sockets open but reads nothing, so the daemon sees a live peer
    // whose channel fills up.
    ASSERT_EQ(::kill(hostPid, SIGSTOP), 0);

    // Starts with long arguments, from clients of their own, fill the stalled channel.
    const std::string chunk(12000, 'a');
    std::vector<std::thread> starts;
    // Counts from 1 because StallA already runs: 'A' + 1 gives StallB, and so on to StallD. From
    // here to the joins use EXPECT and not ASSERT, since returning with a joinable thread ends the
    // whole program.
    for (int i = 1; i < 4; ++i) {
        starts.emplace_back([&, i] {
            Closer manager{OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
            const std::string name = "Stall" + std::string(1, static_cast<char>('A' + i));
            Closer service{OpenServiceA(manager.handle, name.c_str(), SERVICE_START)};
            // Seven arguments of 12,000 bytes make 84,000 bytes a start, and 252,000 for the
            // three.
            std::vector<LPCSTR> args(7, chunk.c_str());
            // The result is ignored, because the host is killed below and the start may end either
            // way.
            StartServiceA(service.handle, static_cast<DWORD>(args.size()), args.data());
        });
    }
    // Gives the starts time to get stuck; measured too early, the requests below would meet no
    // stalled channel.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double worst = 0;
    for (int i = 0; i < 10; ++i) {
        // One measurement covers a status query, an interrogate that Bystander's own host has to
        // answer, and an open.
        const auto begin = Clock::now();
        SERVICE_STATUS status{};
        EXPECT_TRUE(QueryServiceStatus(other.handle, &status));
        EXPECT_TRUE(ControlService(other.handle, SERVICE_CONTROL_INTERROGATE, &status))
            << GetLastError();
        Closer opened{OpenServiceA(manager_, "Bystander", SERVICE_QUERY_STATUS)};
        EXPECT_NE(opened.handle, nullptr);
        worst = std::max(worst,
                         std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Before the fix each waited for the manager's 2 s send timeout.
    EXPECT_LT(worst, 1000.0) << "a request for another service waited on the stalled host";
    ::kill(hostPid, SIGKILL);
    ::kill(hostPid, SIGCONT);
    // The host is dead by now, so starts that waited for it can end. They use locals of this test
    // by reference and must be joined before it returns.
    for (auto& t : starts) {
        t.join();
    }
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(other.handle, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(WaitState(other.handle, SERVICE_STOPPED).dwCurrentState, SERVICE_STOPPED);
}

}  // namespace
}  // namespace kvtest
