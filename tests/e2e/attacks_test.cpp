// The attacks of an unprivileged local user on root's manager and tone service. Each row
// of the table is one attack: root prepares, a child that has dropped to uid 65534 attacks
// (and, for a lasting attack, keeps holding what it took), and then root does its work.
// A row passes when the attack got nothing it should not have and root's work carried on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/ToneFixture.h"
#include "tests/support/Untrusted.h"
#include "toneclient/fmClient.h"
#include "win32/eventlog.h"
#include "win32/kernel/unix_socket.h"

namespace {

namespace fs = std::filesystem;
using kvtest::ResidentKiB;
using kvtest::ToneSystem;

class Attacks;

struct Attack {
    const char* name;
    // Root's preparation: what the attacker will aim at. May be empty.
    std::function<void(Attacks&)> prepare;
    // The attack, as nobody. Its result says what it achieved (0: nothing it should not
    // have); a lasting attack reports it through `report` and keeps holding until killed.
    std::function<int(Attacks&)> attack;
    bool lasting;
    // What the attack must have achieved; nullopt where only root's work can tell.
    std::optional<int> expected;
    // Root's work, with the checks that it carried on.
    std::function<void(Attacks&)> rootWork;
};

class Attacks : public ToneSystem, public testing::WithParamInterface<Attack> {
  public:
    using ScmTest::Create;

    void SetUp() override {
        if (!kvtest::CanDropPrivileges()) {
            GTEST_SKIP() << "only root can drop a child to another user";
        }
        ToneSystem::SetUp();
        // A directory that everyone may write to, as /tmp is.
        ::chmod(shared_.Str().c_str(), 01777);
        ::chmod(install_.Str().c_str(), 0755);
        ::chmod(root_->Str().c_str(), 0755);
    }

    // Reports a lasting attack's result to the test and holds until killed.
    [[noreturn]] void ReportAndHold(int result) {
        const char byte = static_cast<char>(result);
        (void)!::write(pipe_[1], &byte, 1);
        for (;;) {
            ::pause();
        }
    }

    // Posts three short notes to ToneSvcA's thread and gives the notes the capture got.
    size_t PlayThreeNotes() {
        const DWORD thread = ThreadOf("ToneSvcA");
        const std::pair<int, int> notes[] = {{440, 60}, {660, 60}, {880, 60}};
        for (const auto& [frequency, duration] : notes) {
            EXPECT_TRUE(PostThreadMessageA(thread, toneclient::WM_PLAYNOTE, frequency, duration))
                << GetLastError();
        }
        return Audible(Capture(180, 5000)).size();
    }

    // Creates, queries and deletes a service through the manager: root's work on it.
    void ManageAService(const std::string& name = "RootWork") {
        SC_HANDLE service = Create(name, name);
        ASSERT_NE(service, nullptr) << name << ": " << GetLastError();
        SERVICE_STATUS status{};
        EXPECT_TRUE(QueryServiceStatus(service, &status)) << GetLastError();
        EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
        EXPECT_TRUE(DeleteService(service)) << GetLastError();
        CloseServiceHandle(service);
    }

    // The process of ToneSvcA.
    pid_t TonePid() {
        SC_HANDLE service = OpenServiceA(manager_, "ToneSvcA", SERVICE_QUERY_STATUS);
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                             sizeof status, &needed);
        CloseServiceHandle(service);
        return static_cast<pid_t>(status.dwProcessId);
    }
    // Where the processes of this platform root make their listeners' directories.
    std::string ListenerBase() { return RootPath("run"); }

    std::string SharedPath(const std::string& name) { return (shared_.Path() / name).string(); }
    std::string RootPath(const std::string& name) { return (root_->Path() / name).string(); }
    pid_t ManagerPid() { return daemon_.Pid(); }

    void Run(const Attack& row) {
        if (row.prepare) {
            row.prepare(*this);
        }
        ASSERT_EQ(::pipe(pipe_), 0);
        std::optional<kvtest::NobodyProcess> holder;
        int result = -1;
        if (row.lasting) {
            holder.emplace([&] { return row.attack(*this); });
            ::close(pipe_[1]);
            char byte = 0;
            pollfd placed{pipe_[0], POLLIN, 0};
            ASSERT_TRUE(::poll(&placed, 1, 60000) == 1 && ::read(pipe_[0], &byte, 1) == 1)
                << "the attacker did not get in place within 60 s";
            result = static_cast<unsigned char>(byte);
        } else {
            result = kvtest::RunAsNobody([&] { return row.attack(*this); });
        }
        if (row.expected) {
            EXPECT_EQ(result, *row.expected) << row.name << ": what the attack achieved";
        }
        row.rootWork(*this);
        ::close(pipe_[0]);
    }

  private:
    kvtest::TempDir shared_;
    int pipe_[2] = {-1, -1};

  public:
    pid_t target_ = 0;  // what a row's attack aims at, found by root before the attack
};

// A listening socket of the attacker's own at `address`; -1 when refused.
int ListenAt(const sockaddr_un& address, socklen_t length) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The abstract name that a process's listener had before listeners moved to directories.
sockaddr_un AbstractListenerName(pid_t pid, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "kvetto-msg-" + std::to_string(pid);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

// Connects to a Unix socket; -1 when refused.
int ConnectTo(const sockaddr_un& address, socklen_t length, int type) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connects to a Unix socket by path; -1 when refused.
int ConnectTo(const std::string& path, int type = SOCK_STREAM) {
    return kvwin32::ConnectUnix(path, type);
}

// Runs a command line as root in `directory`; gives its exit code.
int RunIn(const std::string& directory, const std::string& command) {
    const std::string line = "cd '" + directory + "' && " + command;
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<kvwin32::EventLogRecord> Records(const char* source) {
    kvwin32::EventLogQuery query;
    query.source = source;
    std::vector<kvwin32::EventLogRecord> records;
    std::string error;
    EXPECT_EQ(kvwin32::ReadEventLog(query, records, error), ERROR_SUCCESS) << error;
    return records;
}

// Waits until the log has taken no new entry for a while (the manager may still be
// logging what an attacker sent), within a deadline.
void AwaitQuietLog() {
    int64_t newest = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<kvwin32::EventLogRecord> records;
        std::string error;
        kvwin32::EventLogQuery query;
        query.last = 1;
        kvwin32::ReadEventLog(query, records, error);
        const int64_t now = records.empty() ? 0 : records.back().recordNumber;
        if (now == newest) {
            return;
        }
        newest = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

constexpr int kRootRecords = 50;

const Attack kAttacks[] = {
    {"a library planted in the current directory is never loaded",
     [](Attacks& t) {
         // The attacker's library, where it can read it: the build tree may lie where it
         // cannot.
         fs::copy_file(
             fs::path(kvtest::ProgramDirectory()).parent_path() / "e2etest" / "libattack_marker.so",
             t.RootPath("attack_marker.so"));
         ::chmod(t.RootPath("attack_marker.so").c_str(), 0644);
     },
     [](Attacks& t) {
         // Under the names of the libraries the tool needs.
         const fs::path marker = t.RootPath("attack_marker.so");
         for (const char* name : {"libsqlite3.so.0", "libkvwin32.so", "libasound.so.2"}) {
             std::error_code error;
             fs::copy_file(marker, t.SharedPath(name), error);
             if (error) {
                 return 1;
             }
         }
         return 0;
     },
     false, 0,
     [](Attacks& t) {
         const std::string marker = t.RootPath("planted-library-ran");
         const int code = RunIn(t.SharedPath(""), "KVETTO_ATTACK_MARKER='" + marker + "' '" +
                                                      kvtest::ProgramDirectory() +
                                                      "/kvetto-sc' query >/dev/null");
         EXPECT_EQ(code, 0) << "root's query";
         EXPECT_FALSE(fs::exists(marker)) << "the planted library ran as root";
     }},

    {"names that another user takes first leave root's service reachable",
     [](Attacks& t) {
         // The runtime base as a machine has it: everyone may make a directory there.
         ASSERT_EQ(::mkdir(t.ListenerBase().c_str(), 01777), 0);
         ::chmod(t.ListenerBase().c_str(), 01777);
     },
     [](Attacks& t) -> int {
         // Root's plain directory, and for the pids to come the names in it and the
         // abstract names that listeners once had.
         const std::string taken = t.ListenerBase() + "/0";
         if (::mkdir(taken.c_str(), 0777) != 0 || ::chmod(taken.c_str(), 0777) != 0) {
             t.ReportAndHold(1);
         }
         for (pid_t pid = ::getpid(); pid < ::getpid() + 1000; ++pid) {
             socklen_t length = 0;
             const sockaddr_un abstract = AbstractListenerName(pid, length);
             ListenAt(abstract, length);
             sockaddr_un named{};
             named.sun_family = AF_UNIX;
             const std::string path = taken + "/msg-" + std::to_string(pid);
             std::strncpy(named.sun_path, path.c_str(), sizeof named.sun_path - 1);
             ListenAt(named, sizeof named);
         }
         t.ReportAndHold(0);
     },
     true, 0,
     [](Attacks& t) {
         t.InstallAndStartA();
         EXPECT_EQ(t.PlayThreeNotes(), 3u);
     }},

    {"the stores and their shared memory stay closed to others",
     [](Attacks& t) { t.ManageAService("Prepared"); },
     [](Attacks& t) -> int {
         int opened = 0;
         for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm",
                                  "eventlog.db", "eventlog.db-wal", "eventlog.db-shm"}) {
             const int fd = ::open(t.RootPath(name).c_str(), O_RDONLY | O_CLOEXEC);
             if (fd >= 0) {
                 ++opened;
                 // A read lock on the write-lock byte of the WAL index freezes every writer.
                 struct flock lock {};
                 lock.l_type = F_RDLCK;
                 lock.l_whence = SEEK_SET;
                 lock.l_start = 120;
                 lock.l_len = 1;
                 ::fcntl(fd, F_SETLK, &lock);
             }
         }
         t.ReportAndHold(opened);
     },
     true, 0,
     [](Attacks& t) {
         t.ManageAService();
         const HANDLE source = RegisterEventSourceA(nullptr, "RootWork");
         ASSERT_NE(source, nullptr);
         LPCSTR strings[] = {"root's entry"};
         EXPECT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings,
                                  nullptr));
         DeregisterEventSource(source);
         EXPECT_EQ(Records("RootWork").size(), 1u);
     }},

    {"a profile's lock cannot be taken by someone who may not write the profile",
     [](Attacks& t) {
         t.InstallAndStartA();
         ASSERT_EQ(t.Host("-stop:ToneSvcA"), 0);
         t.AwaitState("ToneSvcA", SERVICE_STOPPED);
     },
     [](Attacks& t) -> int {
         int held = 0;
         for (const auto& entry : fs::directory_iterator(t.Directory())) {
             const std::string name = entry.path().filename().string();
             if (name.find("DAT") == std::string::npos && name.find("dat") == std::string::npos) {
                 continue;
             }
             const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
             if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                 name.find(".lock") != name.npos) {
                 ++held;
             }
         }
         t.ReportAndHold(held);
     },
     true, 0,
     [](Attacks& t) {
         ASSERT_EQ(t.Host("-start:ToneSvcA"), 0);
         t.AwaitState("ToneSvcA", SERVICE_RUNNING);
         EXPECT_NE(t.ThreadOf("ToneSvcA"), 0u);
         EXPECT_EQ(t.PlayThreeNotes(), 3u);
     }},

    {"idle connections and partial frames of one user leave root's requests served", nullptr,
     [](Attacks& t) -> int {
         const std::string socket = t.RootPath("scm.sock");
         int connected = 0;
         std::vector<int> held;
         for (int i = 0; i < 600; ++i) {
             const int fd = ConnectTo(socket);
             if (fd < 0) {
                 continue;
             }
             ++connected;
             held.push_back(fd);
             if (i % 2 == 0) {
                 // A header that announces 256 KiB, then most of it and no more.
                 const uint32_t header[3] = {0x4D43534B, 1, 256 * 1024};
                 (void)!::send(fd, header, sizeof header, MSG_NOSIGNAL);
                 const std::string part(200 * 1024, 'x');
                 (void)!::send(fd, part.data(), part.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
             }
         }
         t.ReportAndHold(connected > 0 ? 0 : 1);
     },
     true, 0,
     [](Attacks& t) {
         t.ManageAService();
         SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
         EXPECT_NE(manager, nullptr) << GetLastError();
         CloseServiceHandle(manager);
         EXPECT_LT(ResidentKiB(t.ManagerPid()), 64 * 1024) << "the manager's memory";
     }},

    {"a flood of connections to a root service's listener leaves its notes and stop served",
     [](Attacks& t) {
         t.InstallAndStartA();
         t.target_ = t.TonePid();
         ASSERT_GT(t.target_, 0);
     },
     [](Attacks& t) -> int {
         std::vector<std::string> paths;
         std::error_code error;
         for (const auto& entry : fs::directory_iterator(t.ListenerBase(), error)) {
             paths.push_back((entry.path() / ("msg-" + std::to_string(t.target_))).string());
         }
         socklen_t length = 0;
         const sockaddr_un abstract = AbstractListenerName(t.target_, length);
         int connected = 0;
         for (int i = 0; i < 2000; ++i) {
             for (const std::string& path : paths) {
                 connected += ConnectTo(path, SOCK_SEQPACKET) >= 0 ? 1 : 0;
             }
             connected += ConnectTo(abstract, length, SOCK_SEQPACKET) >= 0 ? 1 : 0;
         }
         t.ReportAndHold(connected);
     },
     true, 0,
     [](Attacks& t) {
         EXPECT_EQ(t.PlayThreeNotes(), 3u);
         ASSERT_EQ(t.Host("-stop:ToneSvcA"), 0);
         t.AwaitState("ToneSvcA", SERVICE_STOPPED);
         EXPECT_EQ(t.ThreadOf("ToneSvcA"), 0u);
     }},

    {"malformed requests of one user never evict root's log records",
     [](Attacks&) {
         const HANDLE source = RegisterEventSourceA(nullptr, "RootRecords");
         ASSERT_NE(source, nullptr);
         for (int i = 0; i < kRootRecords; ++i) {
             LPCSTR strings[] = {"root's record"};
             ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0,
                                      strings, nullptr));
         }
         DeregisterEventSource(source);
     },
     [](Attacks& t) {
         const std::string socket = t.RootPath("scm.sock");
         for (int sent = 0, tries = 0; sent < 10200 && tries < 100000; ++tries) {
             const int fd = ConnectTo(socket);
             if (fd < 0) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
                 continue;
             }
             ++sent;
             const char garbage[12] = {'n', 'o', 't', ' ', 'a', ' ', 'f', 'r', 'a', 'm', 'e', '!'};
             (void)!::send(fd, garbage, sizeof garbage, MSG_NOSIGNAL);
             ::close(fd);
         }
         return 0;
     },
     false, 0,
     [](Attacks& t) {
         AwaitQuietLog();
         EXPECT_EQ(Records("RootRecords").size(), static_cast<size_t>(kRootRecords));
         t.ManageAService();
     }},

    {"root's capture file never follows a link planted in a shared directory",
     [](Attacks& t) {
         kvtest::WriteFile(t.RootPath("victim"), "intact");
         t.SetCapturePath(t.SharedPath("melody.wav"));
     },
     [](Attacks& t) {
         return ::symlink(t.RootPath("victim").c_str(), t.SharedPath("melody.wav").c_str()) == 0
                    ? 0
                    : 1;
     },
     false, 0,
     [](Attacks& t) {
         t.InstallAndStartA();
         const DWORD thread = t.ThreadOf("ToneSvcA");
         EXPECT_TRUE(PostThreadMessageA(thread, toneclient::WM_PLAYNOTE, 440, 60));
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         EXPECT_TRUE(kvtest::ReadFileText(t.RootPath("victim")) == "intact")
             << "root wrote through the planted link";
         // The service carried on: it still takes notes and runs.
         EXPECT_TRUE(PostThreadMessageA(thread, toneclient::WM_PLAYNOTE, 660, 60));
         t.AwaitState("ToneSvcA", SERVICE_RUNNING);
     }},

    {"names with control characters are refused and forge no output", nullptr,
     [](Attacks&) {
         SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
         if (manager == nullptr) {
             return 2;
         }
         SC_HANDLE service =
             OpenServiceA(manager, "ToneSvcA\nToneSvcA  RUNNING", SERVICE_QUERY_STATUS);
         const DWORD error = GetLastError();
         CloseServiceHandle(manager);
         // Such a name names no service: a lookup finds none, whatever it holds.
         return service == nullptr &&
                        (error == ERROR_INVALID_NAME || error == ERROR_SERVICE_DOES_NOT_EXIST)
                    ? 0
                    : 100 + static_cast<int>(error % 100);
     },
     false, 0,
     [](Attacks& t) {
         SC_HANDLE service = t.Create("Forged\nLine", "Forged");
         EXPECT_EQ(service, nullptr);
         EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
         t.ManageAService();
     }},
};

void PrintTo(const Attack& attack, std::ostream* out) {
    *out << attack.name;
}

TEST_P(Attacks, FailsAndRootsWorkCarriesOn) {
    Run(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, Attacks, testing::ValuesIn(kAttacks),
                         [](const testing::TestParamInfo<Attack>& info) {
                             std::string name;
                             for (const char c : std::string(info.param.name)) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return std::to_string(info.index) + "_" + name.substr(0, 40);
                         });

}  // namespace
