// The stores of a root's manager as another local user meets them: the user (a child that
// dropped to uid 65534) reads HKEY_LOCAL_MACHINE and the event log through the manager,
// writes entries of its own, and can neither change, lock nor read root's files, nor
// push root's entries out of the log; root's work carries on meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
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

// What kvetto-sc (the build's, or the copy `tool`) prints and returns for `args` with
// KVETTO_ROOT set to `root`.
std::pair<int, std::string> RunTool(const std::string& root, const std::string& args,
                                    const std::string& tool = ProgramDirectory() + "/kvetto-sc") {
    const std::string command = "KVETTO_ROOT='" + root + "' '" + tool + "' " + args + " 2>&1";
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
    const int opened = AwaitReport(report[0], "the attacker opening the stores");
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
    const ReachableCopies tool(
        {ProgramDirectory() + "/kvetto-sc", ProgramDirectory() + "/libkvwin32.so"});
    const int result = AsNobody([&] {
        const auto [status, output] = RunTool(root_.Str(), "--root", tool.Path("kvetto-sc"));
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

// ---- The event log's attacks, one table ----------------------------------------------

// About 250 KiB: eight strings of the longest length ReportEventA takes.
const std::vector<std::string>& BigStrings() {
    static const std::vector<std::string> strings(8,
                                                  std::string(kvwin32::kMaxEventStringLength, 'z'));
    return strings;
}

BOOL ReportBig(HANDLE source, DWORD id) {
    std::vector<LPCSTR> pointers;
    for (const std::string& s : BigStrings()) {
        pointers.push_back(s.c_str());
    }
    return ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, id, nullptr,
                        static_cast<WORD>(pointers.size()), 0, pointers.data(), nullptr);
}

// A manager of its own in a fresh root (a 300 MiB tmpfs when the row asks for one and one
// can be mounted), with the row's platform.ini. Root's records: 20 entries written first.
class LogSystem {
  public:
    LogSystem(bool tmpfs, const std::string& ini) {
        savedRoot_ = std::getenv("KVETTO_ROOT") != nullptr ? std::getenv("KVETTO_ROOT") : "";
        if (tmpfs) {
            mounted_ =
                ::mount("tmpfs", root_.Str().c_str(), "tmpfs", 0, "size=300m,mode=0755") == 0;
        }
        ::setenv("KVETTO_ROOT", root_.Str().c_str(), 1);
        WriteFile(root_.Path() / "platform.ini", ini);
        // The memory bound is about what the manager keeps, not about the sanitizer's
        // quarantine of freed blocks.
        const char* asan = std::getenv("ASAN_OPTIONS");
        savedAsan_ = asan != nullptr ? asan : "";
        ::setenv("ASAN_OPTIONS", (savedAsan_ + ":quarantine_size_mb=16").c_str(), 1);
        started_ = daemon_.Start();
        ::setenv("ASAN_OPTIONS", savedAsan_.c_str(), 1);
        source_ = RegisterEventSourceA(nullptr, "RootRecords");
        for (DWORD i = 0; i < 20; ++i) {
            WriteRootRecord(i);
        }
    }
    ~LogSystem() {
        DeregisterEventSource(source_);
        daemon_.Stop();
        if (mounted_) {
            ::umount2(root_.Str().c_str(), MNT_DETACH);
        }
        ::setenv("KVETTO_ROOT", savedRoot_.c_str(), 1);
    }
    bool Started() const { return started_; }
    bool Mounted() const { return mounted_; }
    pid_t ManagerPid() const { return daemon_.Pid(); }
    const TempDir& Root() const { return root_; }

    void WriteRootRecord(DWORD id) {
        const std::string text = "root record " + std::to_string(id);
        LPCSTR strings[] = {text.c_str()};
        EXPECT_TRUE(ReportEventA(source_, EVENTLOG_INFORMATION_TYPE, 0, id, nullptr, 1, 0, strings,
                                 nullptr))
            << "root's record " << id << ": " << GetLastError();
    }

    // Root's work after the attack: 20 more records, a service created and deleted, and
    // every one of root's 40 records still there.
    void CheckRootsWorkCarriesOn() {
        for (DWORD i = 20; i < 40; ++i) {
            WriteRootRecord(i);
        }
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr) << GetLastError();
        SC_HANDLE service =
            CreateServiceA(manager, "RootsService", "Root's service", SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                           "/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_NE(service, nullptr) << "root's create: " << GetLastError();
        if (service != nullptr) {
            EXPECT_TRUE(DeleteService(service));
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
        kvwin32::EventLogQuery query;
        query.source = "RootRecords";
        std::vector<kvwin32::EventLogRecord> records;
        std::string error;
        ASSERT_EQ(kvwin32::ReadEventLog(query, records, error), ERROR_SUCCESS) << error;
        std::vector<DWORD> ids;
        for (const auto& r : records) {
            ids.push_back(r.eventId);
        }
        std::vector<DWORD> expected(40);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(ids, expected) << "root's records";
    }

  private:
    TempDir root_;
    bool mounted_ = false;
    std::string savedRoot_;
    std::string savedAsan_;
    Daemon daemon_;
    bool started_ = false;
    HANDLE source_ = nullptr;
};

struct LogAttack {
    const char* name;
    bool tmpfs;
    std::string ini;
    // Root's preparation, the attack as uid 65534 (0: it ran and met the refusals it
    // should), and what it achieved, checked by root.
    std::function<void(LogSystem&)> prepare;
    std::function<void(LogSystem&)> attackAndCheck;
};

int ReadNewestThousand() {
    kvwin32::EventLogQuery query;
    query.last = 1000;
    std::vector<kvwin32::EventLogRecord> records;
    std::string error;
    return kvwin32::ReadEventLog(query, records, error) == ERROR_SUCCESS && records.size() == 1000
               ? 0
               : 1;
}

const LogAttack kLogAttacks[] = {
    {"two reads of the newest 1,000 entries of 250 KiB take the manager's memory", false,
     "[EventLog]\nMaxEntries=2000\n",
     [](LogSystem&) {
         const HANDLE source = RegisterEventSourceA(nullptr, "Bulk");
         for (DWORD i = 0; i < 1000; ++i) {
             ASSERT_TRUE(ReportBig(source, i)) << GetLastError();
         }
         DeregisterEventSource(source);
     },
     [](LogSystem& system) {
         const long before = ResidentKiB(system.ManagerPid());
         std::vector<std::unique_ptr<NobodyProcess>> readers;
         for (int i = 0; i < 2; ++i) {
             readers.push_back(std::make_unique<NobodyProcess>(ReadNewestThousand));
         }
         std::atomic<bool> reading{true};
         std::atomic<long> peak{0};
         std::thread sampler([&] {
             while (reading) {
                 peak = std::max(peak.load(), ResidentKiB(system.ManagerPid()));
                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
             }
         });
         // Root works while they read.
         system.CheckRootsWorkCarriesOn();
         std::vector<int> codes;
         for (auto& reader : readers) {
             codes.push_back(reader->Wait(std::chrono::minutes(4)));
         }
         reading = false;
         sampler.join();
         EXPECT_EQ(codes, std::vector<int>(2, 0))
             << "every reader gets its 1,000 entries within 4 minutes (-1: it did not finish)";
         // Each read holds one reply (about 256 KiB) at a time: two of them, and the store's
         // page cache, stay far below one read's 250 MB of entries. (The benchmark takes
         // the figure for four.)
         EXPECT_LT(peak - before, 64 * 1024)
             << "manager resident " << before << " KiB before, peak " << peak << " KiB";
     }},
    {"250 KiB entries as fast as the manager takes them store gigabytes", false, "",
     [](LogSystem&) {},
     [](LogSystem& system) {
         const int result = RunAsNobody([] {
             const HANDLE source = RegisterEventSourceA(nullptr, "Filler");
             int accepted = 0;
             for (DWORD i = 0; i < 400; ++i) {
                 accepted += ReportBig(source, i) ? 1 : 0;
             }
             return accepted >= 200 ? 0 : 1;
         });
         EXPECT_EQ(result, 0) << "the flood was taken (and its oldest entries evicted)";
         kvwin32::EventLogQuery query;
         query.source = "Filler";
         std::vector<kvwin32::EventLogRecord> records;
         std::string error;
         ASSERT_EQ(kvwin32::ReadEventLog(query, records, error), ERROR_SUCCESS) << error;
         size_t bytes = 0;
         for (const auto& r : records) {
             for (const auto& s : r.strings) {
                 bytes += s.size();
             }
         }
         EXPECT_LE(bytes, size_t{16} << 20) << "uid 65534 keeps at most its share";
         EXPECT_GT(records.size(), 0u);
         EXPECT_EQ(records.back().eventId, 399u) << "its newest entries stay";
         system.CheckRootsWorkCarriesOn();
     }},
    {"a flood fills a 300 MiB root under a share set too large", true,
     "[EventLog]\nMaxBytesPerUser=1073741824\n",
     [](LogSystem& system) {
         if (!system.Mounted()) {
             GTEST_SKIP() << "no tmpfs can be mounted here";
         }
     },
     [](LogSystem& system) {
         const int result = RunAsNobody(
             [] {
                 const HANDLE source = RegisterEventSourceA(nullptr, "Filler");
                 for (DWORD i = 0; i < 3000; ++i) {
                     if (!ReportBig(source, i)) {
                         if (GetLastError() == ERROR_DISK_FULL) {
                             return 0;
                         }
                         if (GetLastError() != ERROR_NOT_ENOUGH_QUOTA) {
                             return 2;
                         }
                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                     }
                 }
                 return 1;
             },
             std::chrono::minutes(3));
         EXPECT_EQ(result, 0) << "1: never refused, 2: refused with another code";
         struct statvfs fs {};
         ASSERT_EQ(::statvfs(system.Root().Str().c_str(), &fs), 0);
         // The reserve is 32 MiB; the write-ahead log may hold a second copy of the latest
         // entries until its next checkpoint.
         EXPECT_GE(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize, uint64_t{16} << 20)
             << "the reserve stays free";
         system.CheckRootsWorkCarriesOn();
     }},
    {"control characters in an entry forge lines and steer root's terminal", false, "",
     [](LogSystem&) {},
     [](LogSystem& system) {
         const std::string forgedSource =
             "Evil\n99 2026-01-01 00:00:00 Information Service Control Manager [7036]";
         const int result = RunAsNobody([&] {
             const HANDLE source = RegisterEventSourceA(nullptr, forgedSource.c_str());
             LPCSTR strings[] = {"\r\x1b[K", "\x1b]0;owned\x07"};
             return ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 7036, nullptr, 2, 0, strings,
                                 nullptr)
                        ? 0
                        : 1;
         });
         ASSERT_EQ(result, 0);
         const auto [status, output] = RunTool(system.Root().Str(), "log -n 3");
         EXPECT_EQ(status, 0);
         EXPECT_EQ(output.find_first_of("\r\x1b\x07"), std::string::npos) << output;
         EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 3) << output;
         EXPECT_NE(output.find(" (uid 65534) Evil\\n99 2026-01-01 00:00:00 Information Service "
                               "Control Manager [7036] [7036] \\r\\x1b[K \\x1b]0;owned\\x07\n"),
                   std::string::npos)
             << output;
         // What is stored stays byte for byte.
         kvwin32::EventLogQuery query;
         query.last = 1;
         std::vector<kvwin32::EventLogRecord> records;
         std::string error;
         ASSERT_EQ(kvwin32::ReadEventLog(query, records, error), ERROR_SUCCESS) << error;
         ASSERT_EQ(records.size(), 1u);
         EXPECT_EQ(records[0].source, forgedSource);
         EXPECT_EQ(records[0].strings, (std::vector<std::string>{"\r\x1b[K", "\x1b]0;owned\x07"}));
         // A description (the registration's one free text: names with control characters
         // are refused) prints the same way.
         SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
         ASSERT_NE(manager, nullptr);
         SC_HANDLE service =
             CreateServiceA(manager, "Texts", "Texts shown", SERVICE_ALL_ACCESS,
                            SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                            "/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr);
         ASSERT_NE(service, nullptr) << GetLastError();
         char text[] = "line\n[SC] forged\r";
         SERVICE_DESCRIPTIONA description{text};
         EXPECT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description));
         const auto [qdStatus, qd] = RunTool(system.Root().Str(), "qdescription Texts");
         EXPECT_EQ(qdStatus, 0);
         EXPECT_NE(qd.find("DESCRIPTION:  line\\n[SC] forged\\r\n"), std::string::npos) << qd;
         EXPECT_TRUE(DeleteService(service));
         CloseServiceHandle(service);
         CloseServiceHandle(manager);
         system.CheckRootsWorkCarriesOn();
     }},
};

void PrintTo(const LogAttack& attack, std::ostream* out) {
    *out << attack.name;
}

class LogAttacks : public testing::TestWithParam<LogAttack> {};

TEST_P(LogAttacks, FailsAndRootsWorkCarriesOn) {
    if (!CanDropPrivileges()) {
        GTEST_SKIP() << "needs root to drop to another user";
    }
    const LogAttack& row = GetParam();
    LogSystem system(row.tmpfs, row.ini);
    ASSERT_TRUE(system.Started()) << "the manager did not start";
    row.prepare(system);
    if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure()) {
        return;
    }
    row.attackAndCheck(system);
}

INSTANTIATE_TEST_SUITE_P(Table, LogAttacks, testing::ValuesIn(kLogAttacks),
                         [](const testing::TestParamInfo<LogAttack>& info) {
                             return "Row" + std::to_string(info.index);
                         });

}  // namespace
}  // namespace kvtest
