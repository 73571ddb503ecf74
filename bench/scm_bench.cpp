// Service manager figures: StartServiceA to RUNNING (with a launch, and with the shared
// host already running), ControlService(STOP) to STOPPED, a cycle of 100 services, and the
// daemon's memory with 1,000 registered services. Each runs against a kvetto-scm of its own
// in a temporary platform root; medians and 99th percentiles are reported as counters (ms).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "win32/win32.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string BinDir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// A daemon in a fresh root for the whole run.
struct Daemon {
    std::filesystem::path root;
    pid_t pid = -1;
    Daemon() {
        root =
            std::filesystem::temp_directory_path() / ("kvetto-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(root);
        ::setenv("KVETTO_ROOT", root.c_str(), 1);
        const std::string path = BinDir() + "/kvetto-scm";
        char* argv[] = {const_cast<char*>("kvetto-scm"), const_cast<char*>("--foreground"),
                        nullptr};
        ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
        for (int i = 0; i < 500 && !std::filesystem::exists(root / "scm.sock"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~Daemon() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(root);
    }
};

Daemon& TheDaemon() {
    static Daemon daemon;
    return daemon;
}

SC_HANDLE Manager() {
    TheDaemon();
    static SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    return manager;
}

SC_HANDLE CreateHostService(const std::string& name, const std::string& hostArgs, DWORD type) {
    std::string command = "\"";
    command += BinDir();
    command += "/scm_testhost\" ";
    command += hostArgs;
    return CreateServiceA(Manager(), name.c_str(), nullptr, SERVICE_ALL_ACCESS, type,
                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr,
                          nullptr, nullptr, nullptr, nullptr);
}

void WaitState(SC_HANDLE service, DWORD state) {
    SERVICE_STATUS status{};
    while (QueryServiceStatus(service, &status) && status.dwCurrentState != state) {
        std::this_thread::yield();
    }
}

void Stop(SC_HANDLE service) {
    SERVICE_STATUS status{};
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    WaitState(service, SERVICE_STOPPED);
}

void Report(benchmark::State& state, std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    if (samples.empty()) {
        return;
    }
    state.counters["median_ms"] = samples[samples.size() / 2];
    state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void BM_StartWithLaunch(benchmark::State& state) {
    SC_HANDLE service = CreateHostService("BenchOwn", "BenchOwn", SERVICE_WIN32_OWN_PROCESS);
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        StartServiceA(service, 0, nullptr);
        WaitState(service, SERVICE_RUNNING);
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        samples.push_back(Ms(end - start));
        Stop(service);
    }
    Report(state, samples);
    DeleteService(service);
    CloseServiceHandle(service);
}
BENCHMARK(BM_StartWithLaunch)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_StartInRunningHost(benchmark::State& state) {
    SC_HANDLE keeper =
        CreateHostService("BenchKeep", "BenchKeep BenchShared", SERVICE_WIN32_SHARE_PROCESS);
    SC_HANDLE service =
        CreateHostService("BenchShared", "BenchKeep BenchShared", SERVICE_WIN32_SHARE_PROCESS);
    StartServiceA(keeper, 0, nullptr);
    WaitState(keeper, SERVICE_RUNNING);
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        StartServiceA(service, 0, nullptr);
        WaitState(service, SERVICE_RUNNING);
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        samples.push_back(Ms(end - start));
        Stop(service);
    }
    Report(state, samples);
    Stop(keeper);
    for (SC_HANDLE h : {service, keeper}) {
        DeleteService(h);
        CloseServiceHandle(h);
    }
}
BENCHMARK(BM_StartInRunningHost)->UseManualTime()->Iterations(500)->Unit(benchmark::kMillisecond);

void BM_StopToStopped(benchmark::State& state) {
    SC_HANDLE service = CreateHostService("BenchStop", "BenchStop", SERVICE_WIN32_OWN_PROCESS);
    std::vector<double> samples;
    for (auto _ : state) {
        StartServiceA(service, 0, nullptr);
        WaitState(service, SERVICE_RUNNING);
        const auto start = Clock::now();
        Stop(service);
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        samples.push_back(Ms(end - start));
    }
    Report(state, samples);
    DeleteService(service);
    CloseServiceHandle(service);
}
BENCHMARK(BM_StopToStopped)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_Cycle100Services(benchmark::State& state) {
    int round = 0;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            const std::string name = "Cycle" + std::to_string(round) + "_" + std::to_string(i);
            SC_HANDLE service = CreateHostService(name, name, SERVICE_WIN32_OWN_PROCESS);
            StartServiceA(service, 0, nullptr);
            WaitState(service, SERVICE_RUNNING);
            Stop(service);
            DeleteService(service);
            CloseServiceHandle(service);
        }
        ++round;
    }
}
BENCHMARK(BM_Cycle100Services)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_DaemonMemory1000Services(benchmark::State& state) {
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            const std::string name = "Registered" + std::to_string(i);
            CloseServiceHandle(CreateHostService(name, name, SERVICE_WIN32_OWN_PROCESS));
        }
    }
    std::ifstream status("/proc/" + std::to_string(TheDaemon().pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            state.counters["daemon_rss_MiB"] = std::stod(line.substr(6)) / 1024.0;
        }
    }
}
BENCHMARK(BM_DaemonMemory1000Services)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
