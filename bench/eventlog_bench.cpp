// The event log under big entries: ReportEventA and a read of the newest 1,000 entries by
// another user through the manager, with 1 KiB and 200 KiB entries; the manager's peak
// resident memory while four other users read the newest 1,000 entries at once; and how
// long another user's `kvetto-sc log -n 1` takes. Needs root (the readers drop to uid
// 65534); the platform root is a fresh directory in the temporary directory.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ScmDaemon.h"
#include "win32/eventlog.h"
#include "win32/win32.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr size_t kLast = 1000;

// An entry of about `bytes` bytes of text, in strings no longer than Windows takes.
std::vector<std::string> EntryStrings(size_t bytes) {
    std::vector<std::string> strings;
    for (size_t left = bytes; left > 0;) {
        const size_t n = std::min<size_t>(left, 30000);
        strings.emplace_back(n, static_cast<char>('a' + strings.size() % 26));
        left -= n;
    }
    return strings;
}

BOOL Report(HANDLE source, const std::vector<std::string>& strings) {
    std::vector<LPCSTR> pointers;
    for (const std::string& s : strings) {
        pointers.push_back(s.c_str());
    }
    return ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr,
                        static_cast<WORD>(pointers.size()), 0, pointers.data(), nullptr);
}

// A manager whose log holds `count` entries of `bytes` bytes each, written by root.
struct FilledLog {
    // One per entry size for the whole run: filling a log with 200 KiB entries takes a while.
    static FilledLog& Of(size_t bytes) {
        static std::map<size_t, std::unique_ptr<FilledLog>> logs;
        auto& log = logs[bytes];
        if (!log) {
            log = std::make_unique<FilledLog>(bytes, kLast + 10);
        }
        ::setenv("KVETTO_ROOT", log->daemon.root.c_str(), 1);
        return *log;
    }
    FilledLog(size_t bytes, size_t count)
        : daemon("kvetto-elog-bench-" + std::to_string(bytes) + "-") {
        const HANDLE source = RegisterEventSourceA(nullptr, "Bench");
        const auto strings = EntryStrings(bytes);
        for (size_t i = 0; i < count; ++i) {
            Report(source, strings);
        }
        DeregisterEventSource(source);
        // Others must reach the socket in the root.
        std::filesystem::permissions(
            daemon.root, std::filesystem::perms::others_exec | std::filesystem::perms::others_read,
            std::filesystem::perm_options::add);
    }
    kvbench::ScmDaemon daemon;
};

// The manager's peak resident set since the last reset, in KiB.
long PeakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

void ResetPeak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// A reader that takes longer than this is ended: the figure is then "did not finish".
constexpr unsigned kCapSeconds = 60;

// Forks a child that drops to uid 65534 and runs `body`, for at most kCapSeconds.
template <typename Body>
pid_t SpawnAsNobody(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(125);
        }
        ::alarm(kCapSeconds);
        ::_exit(body());
    }
    return pid;
}

int Reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ReadNewest() {
    kvwin32::EventLogQuery query;
    query.last = kLast;
    std::vector<kvwin32::EventLogRecord> records;
    std::string error;
    const DWORD code = kvwin32::ReadEventLog(query, records, error);
    return code == ERROR_SUCCESS && !records.empty() ? 0 : 1;
}

bool NeedRoot(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root, to read as another user");
        return false;
    }
    return true;
}

void BM_ReportEventA(benchmark::State& state) {
    kvbench::ScmDaemon daemon("kvetto-elog-report-");
    const HANDLE source = RegisterEventSourceA(nullptr, "Bench");
    const auto strings = EntryStrings(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        if (!Report(source, strings)) {
            state.SkipWithError(("ReportEventA failed: " + std::to_string(GetLastError())).c_str());
            break;
        }
    }
    DeregisterEventSource(source);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReportEventA)->Arg(1024)->Arg(200 * 1024)->UseRealTime();

// Another user's read of the newest 1,000 entries, through the manager.
void BM_ReadNewest1000(benchmark::State& state) {
    if (!NeedRoot(state)) {
        return;
    }
    FilledLog::Of(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // -1: ended after 60 s (counted as unfinished, timed as 60 s).
        if (Reap(SpawnAsNobody(ReadNewest)) != 0) {
            state.counters["unfinished"] += 1;
        }
    }
}
BENCHMARK(BM_ReadNewest1000)
    ->Arg(1024)
    ->Arg(200 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// Four other users read the newest 1,000 entries of 200 KiB at once; the figure is the
// manager's peak resident set meanwhile (counter manager_peak_MiB).
void BM_ManagerPeakFourReads(benchmark::State& state) {
    if (!NeedRoot(state)) {
        return;
    }
    FilledLog& log = FilledLog::Of(200 * 1024);
    long peak = 0;
    for (auto _ : state) {
        ResetPeak(log.daemon.pid);
        std::vector<pid_t> readers;
        for (int i = 0; i < 4; ++i) {
            readers.push_back(SpawnAsNobody(ReadNewest));
        }
        bool failed = false;
        for (pid_t reader : readers) {
            failed |= Reap(reader) != 0;  // -1: ended after 60 s
        }
        peak = std::max(peak, PeakKiB(log.daemon.pid));
        if (failed) {
            // The peak still counts: it is what the manager reached meanwhile.
            state.counters["unfinished"] += 1;
        }
    }
    state.counters["manager_peak_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_ManagerPeakFourReads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Another user's `kvetto-sc log -n 1`, a whole program run, over 1,010 entries.
void BM_LogLastOne(benchmark::State& state) {
    if (!NeedRoot(state)) {
        return;
    }
    FilledLog::Of(static_cast<size_t>(state.range(0)));
    const std::string tool = kvbench::BinDir() + "/kvetto-sc";
    for (auto _ : state) {
        const int code = Reap(SpawnAsNobody([&] {
            std::freopen("/dev/null", "w", stdout);
            ::execl(tool.c_str(), "kvetto-sc", "log", "-n", "1", static_cast<char*>(nullptr));
            return 127;
        }));
        if (code != 0) {
            state.counters["unfinished"] += 1;  // -1: ended after 60 s
        }
    }
}
BENCHMARK(BM_LogLastOne)
    ->Arg(1024)
    ->Arg(200 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
