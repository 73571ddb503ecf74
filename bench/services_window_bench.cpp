// Services window figures: one refresh of the table with 200 and 1,000 registered services,
// a repeated one (what the window does every second: what changed since the one before)
// and the first on a connection (every row), and the event log pane of a service among
// 5,000 entries of the manager about other services. Against a kvetto-scm of its own in a
// temporary platform root.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/ScmDaemon.h"
#include "servicesui/ServicesModel.h"

extern char** environ;

namespace {

using kvbench::BinDir;

// A daemon in a fresh root for the whole run, with the services registered so far.
struct Daemon {
    kvbench::ScmDaemon scm{"kvetto-window-bench-"};
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    int registered = 0;

    ~Daemon() { CloseServiceHandle(manager); }
    // Registers services until there are `count`.
    void Register(int count) {
        const std::string command = "\"" + BinDir() + "/scm_testhost\" Svc";
        for (; registered < count; ++registered) {
            const std::string name = "Svc" + std::to_string(10000 + registered);
            SC_HANDLE service = CreateServiceA(
                manager, name.c_str(), ("Service " + name).c_str(), SERVICE_ALL_ACCESS,
                SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                (command + name).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
            CloseServiceHandle(service);
        }
    }
};

Daemon& TheDaemon() {
    static Daemon daemon;
    return daemon;
}

void BM_RefreshRepeated(benchmark::State& state) {
    TheDaemon().Register(static_cast<int>(state.range(0)));
    servicesui::ServicesController controller;
    controller.Connect("");
    std::vector<servicesui::ServiceRow> rows;
    controller.Refresh(rows);  // every row; the later ones get what changed
    for (auto _ : state) {
        controller.Refresh(rows);
    }
    state.counters["services"] = static_cast<double>(rows.size());
}

void BM_RefreshFirst(benchmark::State& state) {
    TheDaemon().Register(static_cast<int>(state.range(0)));
    std::vector<servicesui::ServiceRow> rows;
    for (auto _ : state) {
        servicesui::ServicesController controller;
        controller.Connect("");
        controller.Refresh(rows);
    }
    state.counters["services"] = static_cast<double>(rows.size());
}
// In this order: the services registered for 200 stay for 1,000.
BENCHMARK(BM_RefreshRepeated)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshFirst)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshRepeated)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshFirst)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_LogPane(benchmark::State& state) {
    TheDaemon();
    static bool written = false;
    if (!written) {
        // 5,000 entries of the manager about other services, then three about Wanted.
        HANDLE source = RegisterEventSourceA(nullptr, "Service Control Manager");
        for (int i = 0; i < 5003; ++i) {
            std::string service = i < 5000 ? "Other" + std::to_string(i % 50) : "Wanted";
            const char* text = "entry";
            ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 7036, nullptr, 1,
                         static_cast<DWORD>(service.size()), &text, service.data());
        }
        DeregisterEventSource(source);
        written = true;
    }
    servicesui::ServicesController controller;
    controller.Connect("");
    std::vector<kvwin32::EventLogRecord> records;
    for (auto _ : state) {
        // Three entries exist: the pane looks back through the whole log for 50.
        controller.ReadLog("Wanted", 50, records);
    }
    state.counters["entries"] = static_cast<double>(records.size());
}
BENCHMARK(BM_LogPane)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
