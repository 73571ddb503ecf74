// The stores of a root's manager as another local user meets them: the user (a child that
// dropped to uid 65534) reads HKEY_LOCAL_MACHINE and the event log through the manager,
// writes entries of its own, and can neither change, lock nor read root's files, nor
// push root's entries out of the log; root's work carries on meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/services/ScmFixture.h"
#include "tests/support/Untrusted.h"
#include "win32/eventlog.h"

namespace kvtest {
namespace {

constexpr int kMaxEntries = 50;

// A manager of its own in a fresh root whose event log keeps kMaxEntries per user, and a
// state directory that the untrusted user owns (its own HKEY_CURRENT_USER goes there).
class StoreBrokerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!CanDropPrivileges()) {
            GTEST_SKIP() << "needs root to drop to another user";
        }
        savedRoot_ = kvwin32::PlatformRoot();
        ::setenv("KVETTO_ROOT", root_.Str().c_str(), 1);
        WriteFile(root_.Path() / "platform.ini",
                  "[EventLog]\nMaxEntries=" + std::to_string(kMaxEntries) + "\n");
        ASSERT_EQ(::chown(userState_.Str().c_str(), kNobody, kNobody), 0);
        ASSERT_TRUE(daemon_.Start());
    }
    void TearDown() override {
        daemon_.Stop();
        if (!savedRoot_.empty()) {
            ::setenv("KVETTO_ROOT", savedRoot_.c_str(), 1);
        }
    }
    // Runs `attack` as the untrusted user with its own state directory.
    int AsNobody(const std::function<int()>& attack) {
        return RunAsNobody([&] {
            ::setenv("XDG_STATE_HOME", userState_.Str().c_str(), 1);
            return attack();
        });
    }

    TempDir root_;
    TempDir userState_;
    std::string savedRoot_;
    Daemon daemon_;
};

// What kvetto-sc prints and returns for `args` with KVETTO_ROOT set to `root`.
std::pair<int, std::string> RunTool(const std::string& root, const std::string& args) {
    const std::string command =
        "KVETTO_ROOT='" + root + "' '" + ProgramDirectory() + "/kvetto-sc' " + args + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[256];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

void SetString(HKEY key, const char* name, const std::string& value) {
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
}

std::string GetString(HKEY base, const char* path, const char* name) {
    char buffer[256] = {};
    DWORD size = sizeof buffer;
    HKEY key = nullptr;
    if (RegOpenKeyExA(base, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return "<no key>";
    }
    const LSTATUS status =
        RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::string(buffer) : "<" + std::to_string(status) + ">";
}

TEST_F(StoreBrokerTest, AnotherUserReadsTheMachineKeysThroughTheManagerAndChangesNothing) {
    HKEY shared = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kvetto\\Shared", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &shared, nullptr),
              ERROR_SUCCESS);
    SetString(shared, "Name", "tone");
    std::string blob(40000, '\0');  // more than one string of a frame, with NULs inside
    for (size_t i = 0; i < blob.size(); ++i) {
        blob[i] = static_cast<char>(i * 7);
    }
    ASSERT_EQ(
        RegSetValueExA(shared, "Blob", 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                       static_cast<DWORD>(blob.size())),
        ERROR_SUCCESS);
    HKEY sub = nullptr;
    ASSERT_EQ(RegCreateKeyExA(shared, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(sub);
    HKEY secret = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Secret", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &secret, nullptr),
              ERROR_SUCCESS);
    SetString(secret, "Pin", "1234");
    RegCloseKey(secret);

    const int result = AsNobody([&] {
        int failures = 0;
        const auto check = [&](bool ok, int bit) { failures |= ok ? 0 : bit; };
        HKEY key = nullptr;
        check(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\KVETTO\\shared", 0, KEY_READ, &key) ==
                  ERROR_SUCCESS,
              1);
        char text[16] = {};
        DWORD size = 2;
        DWORD type = 0;
        check(RegQueryValueExA(key, "name", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
                      ERROR_MORE_DATA &&
                  size == 5,
              2);
        check(GetString(HKEY_LOCAL_MACHINE, "Software\\Kvetto\\Shared", "Name") == "tone", 2);
        std::string read(blob.size(), '\0');
        size = static_cast<DWORD>(read.size());
        check(RegQueryValueExA(key, "Blob", nullptr, &type, reinterpret_cast<BYTE*>(read.data()),
                               &size) == ERROR_SUCCESS &&
                  type == REG_BINARY && read == blob,
              4);
        char name[64];
        DWORD nameSize = sizeof name;
        check(RegEnumKeyExA(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr) ==
                      ERROR_SUCCESS &&
                  std::string(name) == "Sub",
              8);
        nameSize = sizeof name;
        check(RegEnumKeyExA(key, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr) ==
                  ERROR_NO_MORE_ITEMS,
              8);
        nameSize = sizeof name;
        check(RegEnumValueA(key, 1, name, &nameSize, nullptr, &type, nullptr, nullptr) ==
                      ERROR_SUCCESS &&
                  std::string(name) == "Blob",
              8);
        HKEY other = nullptr;
        check(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\None", 0, KEY_READ, &other) ==
                  ERROR_FILE_NOT_FOUND,
              16);
        // Every change of the machine's keys is refused.
        const DWORD one = 1;
        check(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kvetto\\Shared", 0, KEY_WRITE, &other) ==
                  ERROR_ACCESS_DENIED,
              32);
        check(RegSetValueExA(key, "Name", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4) ==
                  ERROR_ACCESS_DENIED,
              32);
        check(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kvetto\\New", 0, nullptr, 0, KEY_READ,
                              nullptr, &other, nullptr) == ERROR_ACCESS_DENIED,
              32);
        check(RegDeleteKeyA(key, "Sub") == ERROR_ACCESS_DENIED, 32);
        check(RegDeleteValueA(key, "Name") == ERROR_ACCESS_DENIED, 32);
        RegCloseKey(key);
        // Root's own keys are not there to read; the user's go to a store of its own.
        check(GetString(HKEY_CURRENT_USER, "Software\\Secret", "Pin") == "<no key>", 64);
        check(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Secret", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr) == ERROR_SUCCESS,
              64);
        SetString(key, "Pin", "mine");
        check(GetString(HKEY_CURRENT_USER, "Software\\Secret", "Pin") == "mine", 64);
        return failures;
    });
    EXPECT_EQ(result, 0) << "1 open, 2 string, 4 binary, 8 enumerate, 16 missing, 32 change, "
                            "64 own keys";
    EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, "Software\\Kvetto\\Shared", "Name"), "tone");
    EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, "Software\\Kvetto\\Shared\\Sub", ""), "<2>");
    EXPECT_EQ(GetString(HKEY_CURRENT_USER, "Software\\Secret", "Pin"), "1234");
    RegCloseKey(shared);
}

// The lock of the stores: a user who could open a -shm file could hold a read lock on its
// write byte and freeze every writer. The files are root's alone; root's work goes on.
TEST_F(StoreBrokerTest, NobodyElseCanOpenOrLockTheStores) {
    HANDLE source = RegisterEventSourceA(nullptr, "RootApp");
    ASSERT_NE(source, nullptr);
    LPCSTR text[] = {"root's own entry"};
    ASSERT_TRUE(
        ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, text, nullptr));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kvetto", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::vector<std::string> files = {"registry.db", "registry.db-wal", "registry.db-shm",
                                            "eventlog.db", "eventlog.db-wal", "eventlog.db-shm"};
    for (const std::string& file : files) {
        struct stat st {};
        ASSERT_EQ(::stat((root_.Path() / file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
        EXPECT_EQ(st.st_uid, 0u) << file;
    }
    // The attack as it would come: open each file and hold a read lock on the whole of it,
    // for as long as root works. The child says what it got through a pipe.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    NobodyProcess attacker([&] {
        int opened = 0;
        for (size_t i = 0; i < files.size(); ++i) {
            const int fd = ::open((root_.Path() / files[i]).c_str(), O_RDONLY);
            if (fd >= 0) {
                struct flock lock {};
                lock.l_type = F_RDLCK;
                ::fcntl(fd, F_SETLK, &lock);
                opened |= 1 << i;
            } else if (errno != EACCES) {
                opened |= 1 << (i + 8);
            }
        }
        [[maybe_unused]] const ssize_t n = ::write(report[1], &opened, sizeof opened);
        ::pause();  // hold whatever it got until killed
        return 0;
    });
    ::close(report[1]);
    int opened = -1;
    ASSERT_EQ(::read(report[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
    ::close(report[0]);
    EXPECT_EQ(opened, 0) << "bit i: file i was opened, bit 8+i: failed otherwise";
    // Root writes on at once, with the attacker still there.
    auto done = std::make_shared<std::promise<bool>>();
    auto work = done->get_future();
    std::thread([done, key, source, text] {
        const DWORD one = 1;
        done->set_value(RegSetValueExA(key, "Count", 0, REG_DWORD,
                                       reinterpret_cast<const BYTE*>(&one), 4) == ERROR_SUCCESS &&
                        ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 2, nullptr, 1, 0,
                                     const_cast<LPCSTR*>(text), nullptr));
    }).detach();  // a writer stuck behind the attacker's lock is freed when the attacker ends
    ASSERT_EQ(work.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(work.get());
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service =
        CreateServiceA(manager, "AfterTheAttack", nullptr, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       "/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(service, nullptr) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    RegCloseKey(key);
    DeregisterEventSource(source);
}

// One user's entries, however many, never push out root's: each writer keeps its own newest
// kMaxEntries. A flood is refused beyond a steady rate with a clear code, the entries carry
// the uid and pid the manager saw, and the newest entries are still what the log shows.
TEST_F(StoreBrokerTest, OneUsersEntriesNeverEvictRootsAndTheNewestAreShown) {
    HANDLE source = RegisterEventSourceA(nullptr, "RootApp");
    ASSERT_NE(source, nullptr);
    constexpr int kRootEntries = 20;
    for (int i = 0; i < kRootEntries; ++i) {
        const std::string s = "root entry " + std::to_string(i);
        LPCSTR strings[] = {s.c_str()};
        ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 100 + i, nullptr, 1, 0,
                                 strings, nullptr));
    }
    constexpr int kFlood = 1000;
    pid_t attackerPid = 0;
    const int result = AsNobody([&] {
        const auto started = std::chrono::steady_clock::now();
        HANDLE intruder = RegisterEventSourceA(nullptr, "Intruder");
        if (intruder == nullptr) {
            return 1;
        }
        const unsigned char raw[] = {0, 1, 2, 0, 255};
        int accepted = 0;
        for (int i = 0; i < kFlood; ++i) {
            LPCSTR strings[] = {"forged: Service manager started"};
            if (ReportEventA(intruder, EVENTLOG_ERROR_TYPE, 0, 7, nullptr, 1, sizeof raw, strings,
                             const_cast<unsigned char*>(raw))) {
                ++accepted;
            } else if (GetLastError() != ERROR_NOT_ENOUGH_QUOTA) {
                return 2;  // a refusal must say why
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (accepted < kMaxEntries || accepted > 200 + 100 * (seconds + 1)) {
            return 4;  // the rate was not held (or nothing got through)
        }
        // The user reads the whole log, root's entries included, through the manager.
        std::vector<kvwin32::EventLogRecord> records;
        std::string error;
        if (kvwin32::ReadEventLog({}, records, error) != ERROR_SUCCESS) {
            return 8;
        }
        const auto mine = std::count_if(records.begin(), records.end(),
                                        [](const auto& r) { return r.source == "Intruder"; });
        const auto roots = std::count_if(records.begin(), records.end(),
                                         [](const auto& r) { return r.source == "RootApp"; });
        if (mine != kMaxEntries || roots != kRootEntries ||
            records.back().data != std::string(reinterpret_cast<const char*>(raw), sizeof raw)) {
            return 16;
        }
        return 0;
    });
    EXPECT_EQ(result, 0) << "1 source, 2 refusal code, 4 rate, 8 read, 16 what was read";

    std::vector<kvwin32::EventLogRecord> records;
    std::string error;
    ASSERT_EQ(kvwin32::ReadEventLog({}, records, error), ERROR_SUCCESS) << error;
    std::vector<int> rootIds;
    int intruders = 0;
    bool managerStarted = false;
    for (const auto& r : records) {
        if (r.source == "RootApp") {
            rootIds.push_back(static_cast<int>(r.eventId));
            EXPECT_EQ(r.userId, 0u);
        } else if (r.source == "Intruder") {
            ++intruders;
            EXPECT_EQ(r.userId, kNobody);
            if (attackerPid == 0) {
                attackerPid = static_cast<pid_t>(r.processId);
            }
            EXPECT_EQ(static_cast<pid_t>(r.processId), attackerPid);  // the connection's pid
        } else if (r.strings.size() == 1 && r.strings[0].find("Service manager started") == 0) {
            managerStarted = r.userId == 0;
        }
    }
    std::vector<int> expected(kRootEntries);
    for (int i = 0; i < kRootEntries; ++i) {
        expected[i] = 100 + i;
    }
    EXPECT_EQ(rootIds, expected);  // every one of root's entries, in order
    EXPECT_TRUE(managerStarted);
    EXPECT_EQ(intruders, kMaxEntries);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().source, "Intruder");  // the newest entry is still shown last
    EXPECT_NE(attackerPid, ::getpid());
    // kvetto-sc log shows the newest entry, and whose it is.
    const auto [status, output] = RunTool(root_.Str(), "log 1");
    EXPECT_EQ(status, 0);
    EXPECT_NE(output.find(" (uid 65534) Intruder [7] forged: Service manager started"),
              std::string::npos)
        << output;

    // And root's next entry goes in at once.
    LPCSTR strings[] = {"after the flood"};
    EXPECT_TRUE(
        ReportEventA(source, EVENTLOG_WARNING_TYPE, 0, 999, nullptr, 1, 0, strings, nullptr));
    DeregisterEventSource(source);
}

// A mistyped KVETTO_ROOT is named in the error, and neither the tool nor the manager it
// would start creates it.
TEST(WhichManager, AMistypedRootIsAnErrorThatNamesIt) {
    TempDir parent;
    const std::string typo = parent.Str() + "/kvetto-typo";
    const auto [status, output] = RunTool(typo, "query");
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find("the platform root " + typo + " (KVETTO_ROOT) does not exist"),
              std::string::npos)
        << output;
    EXPECT_FALSE(std::filesystem::exists(typo));
    EXPECT_NE(RunTool(typo, "--root")
                  .second.find(typo + " (chosen by KVETTO_ROOT), which does "
                                      "not exist"),
              std::string::npos);
}

// kvetto-sc --root says which manager it talks to, and with which rights: every right for
// root, query rights for another user, who starts no manager of its own.
TEST_F(StoreBrokerTest, TheToolSaysWhichManagerAndWithWhichRights) {
    EXPECT_EQ(RunTool(root_.Str(), "--root").second,
              "the manager of " + root_.Str() + " (chosen by KVETTO_ROOT), with every right\n");
    const int result = AsNobody([&] {
        const auto [status, output] = RunTool(root_.Str(), "--root");
        return status == 0 && output == "the manager of " + root_.Str() +
                                            " (chosen by KVETTO_ROOT), with query rights only\n"
                   ? 0
                   : 1;
    });
    EXPECT_EQ(result, 0);
    daemon_.Stop();
    // With no manager running, another user's client reports it and starts none.
    const int alone = AsNobody([&] {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        return manager == nullptr && GetLastError() == ERROR_DATABASE_DOES_NOT_EXIST ? 0 : 1;
    });
    EXPECT_EQ(alone, 0);
    EXPECT_FALSE(std::filesystem::exists(root_.Path() / "scm.sock"));
}

}  // namespace
}  // namespace kvtest
