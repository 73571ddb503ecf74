// Throughput of the stores: event log entries on both paths (every one flushed to the
// disk), a bare append-and-flush loop on the same disk for comparison, profile updates,
// registry reads and writes, and registry reads by another user through the manager. Run
// from a directory on the disk to measure; the platform root is a fresh directory under
// the current one.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/Kvetto_EventLog.h"
#include "platform/Kvetto_WinVer.h"
#include "runtime/SysUtils.h"

extern char** environ;

namespace {

const std::string kMessage = "Service starting failed : \"the tone device is busy\"";

// A fresh platform root for one benchmark, removed afterwards.
class BenchRoot {
  public:
    explicit BenchRoot(const char* platformIni) {
        // A name of its own for each run: a process keeps its connection to a store as long
        // as the store's path stays the same.
        static int runs = 0;
        path_ = std::filesystem::current_path() /
                ("kvetto-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_ / "windows");
        ::setenv("KVETTO_ROOT", path_.c_str(), 1);
        std::FILE* ini = std::fopen((path_ / "platform.ini").c_str(), "w");
        std::fputs(platformIni, ini);
        std::fclose(ini);
        kv::Kvetto_WinVer_Unit.initialize();
        kv::Kvetto_EventLog_Unit.initialize();
    }
    ~BenchRoot() {
        kv::Kvetto_EventLog_Unit.finalize();
        std::filesystem::remove_all(path_);
    }
    const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The floor for the day-file path: one write of a record-sized block at the end of a file
// and a flush, nothing else.
void BM_BareAppendAndFlush(benchmark::State& state) {
    BenchRoot root("[Version]\nPlatformId=1\n");
    const std::string record =
        "-------------------------\r\nType = Error\r\nCategory = 0\r\n"
        "ID = 1\r\nMessage = " +
        kMessage + "\r\n\r\n\r\n";
    const int fd = ::open((root.Path() / "windows" / "bare.log").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(fd, record.data(), record.size()));
        ::fdatasync(fd);
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareAppendAndFlush)->UseRealTime();

void BM_EventLogDayFile(benchmark::State& state) {
    BenchRoot root("[Version]\nPlatformId=1\n");
    kv::TNTEventLog log("KvettoTone.exe");
    for (auto _ : state) {
        log.LogMessage(kMessage, kv::etError, 0, 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventLogDayFile)->UseRealTime();

void BM_EventLogSystem(benchmark::State& state) {
    BenchRoot root("[Version]\nPlatformId=2\n");
    kv::TNTEventLog log("KvettoTone.exe");
    for (auto _ : state) {
        log.LogMessage(kMessage, kv::etError, 0, 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventLogSystem)->UseRealTime();

void BM_ProfileUpdate(benchmark::State& state) {
    BenchRoot root("");
    const std::string file = (root.Path() / "KvettoTone.DAT").string();
    // A file of a realistic size: a few services with a few keys each.
    for (int s = 0; s < 8; ++s) {
        for (int k = 0; k < 4; ++k) {
            WritePrivateProfileStringA(("ToneSvc" + std::to_string(s)).c_str(),
                                       ("Key" + std::to_string(k)).c_str(), "value", file.c_str());
        }
    }
    int i = 0;
    for (auto _ : state) {
        WritePrivateProfileStringA("ToneSvc3", "ThreadId", std::to_string(i++).c_str(),
                                   file.c_str());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProfileUpdate)->UseRealTime();

void BM_RegistryWrite(benchmark::State& state) {
    BenchRoot root("");
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\ToneSvcA", 0, nullptr,
                    0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    DWORD i = 0;
    for (auto _ : state) {
        ++i;
        RegSetValueExA(key, "Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), sizeof i);
    }
    RegCloseKey(key);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryWrite)->UseRealTime();

void BM_RegistryRead(benchmark::State& state) {
    BenchRoot root("");
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\ToneSvcA", 0, nullptr,
                    0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const char path[] = "C:\\Program Files\\Kvetto\\KvettoTone.exe";
    RegSetValueExA(key, "ImagePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path);
    char buffer[MAX_PATH];
    for (auto _ : state) {
        DWORD size = sizeof buffer;
        benchmark::DoNotOptimize(RegQueryValueExA(key, "imagepath", nullptr, nullptr,
                                                  reinterpret_cast<BYTE*>(buffer), &size));
    }
    RegCloseKey(key);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryRead)->UseRealTime();

// The same read by a user who does not own the platform root: it goes through the root's
// manager. The process takes the effective uid of nobody for the loop (so it must run as
// root), with a kvetto-scm of the bench root serving it.
void BM_RegistryReadBrokered(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root, to read as another user");
        return;
    }
    BenchRoot root("");
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\ToneSvcA", 0, nullptr,
                    0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const char path[] = "C:\\Program Files\\Kvetto\\KvettoTone.exe";
    RegSetValueExA(key, "ImagePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path);
    RegCloseKey(key);
    const std::string manager =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/kvetto-scm";
    char* argv[] = {const_cast<char*>("kvetto-scm"), const_cast<char*>("--foreground"), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, manager.c_str(), nullptr, nullptr, argv, environ) != 0) {
        state.SkipWithError("cannot start kvetto-scm");
        return;
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(root.Path() / "scm.sock"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::seteuid(65534) != 0) {
        state.SkipWithError("cannot take the uid of nobody");
    } else {
        LSTATUS status = RegOpenKeyExA(
            HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\ToneSvcA", 0, KEY_READ, &key);
        if (status != ERROR_SUCCESS) {
            state.SkipWithError(("open failed: " + std::to_string(status)).c_str());
        }
        char buffer[MAX_PATH];
        for (auto _ : state) {
            if (status != ERROR_SUCCESS) {
                break;
            }
            DWORD size = sizeof buffer;
            status = RegQueryValueExA(key, "imagepath", nullptr, nullptr,
                                      reinterpret_cast<BYTE*>(buffer), &size);
            if (status != ERROR_SUCCESS) {
                state.SkipWithError(("read failed: " + std::to_string(status)).c_str());
                break;
            }
        }
        RegCloseKey(key);
        [[maybe_unused]] const int restored = ::seteuid(0);
        state.SetItemsProcessed(state.iterations());
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_RegistryReadBrokered)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
