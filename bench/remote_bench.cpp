// Remote manager figures over a private sshd on 127.0.0.1 (run as root, with openssh-server):
// the set-up of a connection (OpenSCManagerA("\\alpha") to a usable handle, and its close),
// a query round trip over an established connection, and the same query to that manager
// locally for comparison; `kvetto-sc -H alpha query` as a user runs it, the first call
// (which logs in and leaves the master connection) against a repeated one (which runs
// through that master) and against a local `kvetto-sc query`; one query on 1, 5 and 20
// machines at once; and the services window's refresh of 200 and 1,000 services there, over
// ssh and locally, against the separate calls per service it once made. The other machine is
// a second platform root with a manager of its own behind the keys' forced command.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/ScmDaemon.h"
#include "servicesui/ServicesModel.h"
#include "tests/services/SshServer.h"
#include "win32/advapi/remote_manager.h"
#include "win32/win32.h"

namespace {

using kvbench::BinDir;
using kvtest::RunProgram;

// The other machine (its root and manager), the sshd in front of it, and this machine's
// platform.ini that points ssh at the generated configuration.
struct Setup {
    std::string dir;
    std::string runtimeDir;
    std::string remoteRoot;
    std::string localRoot;
    pid_t manager = -1;
    kvtest::SshServer server;
    std::string error;

    Setup() {
        if (std::string why = kvtest::SshServer::Unavailable(); !why.empty()) {
            error = why;
            return;
        }
        char pattern[] = "/tmp/kvetto-remote-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        // The master connections' directory, short enough for a socket address.
        char runtime[] = "/tmp/kvetto-run-XXXXXX";
        runtimeDir = ::mkdtemp(runtime);
        ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
        ::chmod(dir.c_str(), 0755);
        remoteRoot = dir + "/alpha-root";
        localRoot = dir + "/local-root";
        ::mkdir(remoteRoot.c_str(), 0755);
        ::mkdir(localRoot.c_str(), 0755);
        manager = kvbench::StartScm(remoteRoot, true);
        const std::string path = BinDir() + "/kvetto-scm";
        ::setenv("KVETTO_ROOT", localRoot.c_str(), 1);
        if (!server.Start(dir, "env KVETTO_ROOT=" + remoteRoot + " " + path + " --stdio", error)) {
            return;
        }
        WriteSettings(60);
        SC_HANDLE far = OpenSCManagerA("\\\\alpha", nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = CreateServiceA(
            far, "BenchTone", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
            SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, (BinDir() + "/scm_testhost").c_str(),
            nullptr, nullptr, nullptr, nullptr, nullptr);
        if (service == nullptr) {
            error = "cannot register a service over ssh: error " + std::to_string(GetLastError()) +
                    " " + kvwin32::LastRemoteManagerDiagnostic();
        }
        CloseServiceHandle(service);
        CloseServiceHandle(far);
    }

    ~Setup() {
        for (const char* host : {"alpha", "alpha-user"}) {
            AskMaster(host, "exit");
        }
        for (int i = 1; i <= kvtest::SshServer::kFanMachines; ++i) {
            AskMaster("fan-" + std::to_string(i), "exit");
        }
        server.Stop();
        kvbench::StopScm(manager);
        if (!dir.empty()) {
            std::filesystem::remove_all(dir);
            std::filesystem::remove_all(runtimeDir);
        }
    }

    int windowServices = 0;  // registered for the window's refresh so far

    void WriteSettings(int persistSeconds) const {
        std::ofstream(localRoot + "/platform.ini")
            << "[Remote]\nSshOptions=-F " << server.ClientConfig()
            << "\nConnectionPersist=" << persistSeconds << "\n";
    }

    // ssh -O `operation` for the master connection of `host`.
    static void AskMaster(const std::string& host, const char* operation) {
        const kvwin32::RemoteSettings settings = kvwin32::ReadRemoteSettings();
        const std::string path =
            kvwin32::SshControlPath(settings, host, kvwin32::SshControlDirectory());
        if (!path.empty()) {
            RunProgram(kvwin32::SshControlCommandLine(settings, host, path, operation));
        }
    }
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

// While it lives, this process's manager is the other machine's, reached without ssh.
struct OtherMachine {
    OtherMachine() { ::setenv("KVETTO_ROOT", TheSetup().remoteRoot.c_str(), 1); }
    ~OtherMachine() { ::setenv("KVETTO_ROOT", TheSetup().localRoot.c_str(), 1); }
    OtherMachine(const OtherMachine&) = delete;
    OtherMachine& operator=(const OtherMachine&) = delete;
};

bool Ready(benchmark::State& state) {
    if (!TheSetup().error.empty()) {
        state.SkipWithError(TheSetup().error.c_str());
        return false;
    }
    return true;
}

// QueryServiceStatus of BenchTone in a loop, on the manager of `machine` (nullptr: the
// other machine's own, without ssh).
void QueryLoop(benchmark::State& state, const char* machine) {
    SC_HANDLE manager = nullptr;
    if (machine != nullptr) {
        manager = OpenSCManagerA(machine, nullptr, SC_MANAGER_CONNECT);
    } else {
        OtherMachine there;
        manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    }
    SC_HANDLE service = OpenServiceA(manager, "BenchTone", SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    for (auto _ : state) {
        if (!QueryServiceStatus(service, &status)) {
            state.SkipWithError("QueryServiceStatus failed");
            break;
        }
        benchmark::DoNotOptimize(status);
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// OpenSCManagerA on another machine until its handle is usable: after the first, through
// the master connection (a session, the relay's start, its greeting and the open request).
// (The close, which ends and reaps ssh, is left out.)
void BM_RemoteConnect(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    for (auto _ : state) {
        SC_HANDLE manager = OpenSCManagerA("\\\\alpha", nullptr, SC_MANAGER_CONNECT);
        if (manager == nullptr) {
            state.SkipWithError("OpenSCManagerA failed");
            break;
        }
        state.PauseTiming();
        CloseServiceHandle(manager);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RemoteConnect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// QueryServiceStatus over an established connection: ssh both ways and the relay.
void BM_RemoteQuery(benchmark::State& state) {
    if (Ready(state)) {
        QueryLoop(state, "\\\\alpha");
    }
}
BENCHMARK(BM_RemoteQuery)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same query from that machine itself.
void BM_LocalQuery(benchmark::State& state) {
    if (Ready(state)) {
        QueryLoop(state, nullptr);
    }
}
BENCHMARK(BM_LocalQuery)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The logins of the other machine: root's shell here is bash, which runs root's ~/.bashrc
// for every session sshd starts; the test user's is /bin/sh with no home, which shows what
// the connection itself costs.
const char* const kLogins[] = {"alpha", "alpha-user"};

// A benchmark of a call on each login, in milliseconds of the clock.
void OnEachLogin(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// kvetto-sc as a user runs it, a process per call, on the login `state.range(0)`.
void ScLoop(benchmark::State& state, bool freshLogin) {
    const std::string host = kLogins[state.range(0)];
    const std::vector<std::string> args{BinDir() + "/kvetto-sc", "-H", host, "query", "BenchTone"};
    state.SetLabel(host);
    for (auto _ : state) {
        if (freshLogin) {
            state.PauseTiming();
            TheSetup().AskMaster(host, "exit");
            state.ResumeTiming();
        }
        if (RunProgram(args) != 0) {
            state.SkipWithError("kvetto-sc failed");
            break;
        }
    }
}

// The first call: ssh's login, which then stays as the master connection.
void BM_ScFirstCall(benchmark::State& state) {
    if (Ready(state)) {
        ScLoop(state, true);
    }
}
BENCHMARK(BM_ScFirstCall)->Apply(OnEachLogin)->Iterations(10);

// Every later call, through the master connection the first one left.
void BM_ScRepeatedCall(benchmark::State& state) {
    if (Ready(state)) {
        ScLoop(state, false);
    }
}
BENCHMARK(BM_ScRepeatedCall)->Apply(OnEachLogin)->Iterations(30);

// Every call a login of its own, as before connections were shared (ConnectionPersist=0).
void BM_ScNoReuse(benchmark::State& state) {
    if (Ready(state)) {
        TheSetup().WriteSettings(0);
        ScLoop(state, false);
        TheSetup().WriteSettings(60);
    }
}
BENCHMARK(BM_ScNoReuse)->Apply(OnEachLogin)->Iterations(10);

// The same query on that machine itself.
void BM_ScLocalCall(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    OtherMachine there;
    const std::vector<std::string> args{BinDir() + "/kvetto-sc", "query", "BenchTone"};
    for (auto _ : state) {
        if (RunProgram(args) != 0) {
            state.SkipWithError("kvetto-sc failed");
            break;
        }
    }
}
BENCHMARK(BM_ScLocalCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// One query on `state.range(0)` machines at once (names of alpha, each with a master
// connection of its own, made by a first call outside the timing): what several machines
// cost against one.
void BM_ScFanOut(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    std::vector<std::string> args{BinDir() + "/kvetto-sc"};
    for (int64_t i = 1; i <= state.range(0); ++i) {
        args.insert(args.end(), {"-H", "fan-" + std::to_string(i)});
    }
    args.insert(args.end(), {"query", "BenchTone"});
    if (RunProgram(args) != 0) {
        state.SkipWithError("kvetto-sc failed on the first call");
        return;
    }
    for (auto _ : state) {
        if (RunProgram(args) != 0) {
            state.SkipWithError("kvetto-sc failed");
            break;
        }
    }
}
BENCHMARK(BM_ScFanOut)
    ->Arg(1)
    ->Arg(5)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// The services window's refresh of `state.range(0)` services over there, five of them
// running, from where `state.range(1)` says: 0 root's login (\\alpha), 1 the test user's,
// 2 that machine itself.
const char* const kWindowMachines[] = {"\\\\alpha", "\\\\alpha-user", ""};

// Registers services of the test host over there until there are `count`, and starts the
// first five.
void RegisterWindowServices(int count) {
    static constexpr int kRunning = 5;
    OtherMachine there;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    const std::string command = "\"" + BinDir() + "/scm_testhost\" ";
    for (int& registered = TheSetup().windowServices; registered < count; ++registered) {
        const std::string name = "Window" + std::to_string(10000 + registered);
        SC_HANDLE service =
            CreateServiceA(manager, name.c_str(), ("Service " + name).c_str(), SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                           (command + name).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        if (registered < kRunning) {
            StartServiceA(service, 0, nullptr);
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

// The services of `state.range(0)` registered; the machine of `state.range(1)`.
std::string PrepareWindow(benchmark::State& state) {
    RegisterWindowServices(static_cast<int>(state.range(0)));
    const std::string machine = kWindowMachines[state.range(1)];
    state.SetLabel(machine.empty() ? "local" : machine.substr(2));
    return machine;
}

// A window's controller connected to the machine of `state.range(1)`; false (the benchmark
// skipped) when it cannot connect.
bool ConnectWindow(benchmark::State& state, servicesui::ServicesController& controller) {
    const std::string machine = PrepareWindow(state);
    std::optional<OtherMachine> there;
    if (machine.empty()) {
        there.emplace();
    }
    if (const servicesui::Failure failed = controller.Connect(machine)) {
        state.SkipWithError(failed.Message().c_str());
        return false;
    }
    return true;
}

void Refreshed(benchmark::State& state, const std::vector<servicesui::ServiceRow>& rows) {
    state.counters["services"] = static_cast<double>(rows.size());
    if (rows.size() < static_cast<size_t>(state.range(0))) {
        state.SkipWithError("the table lacks services");
    }
}

// Every refresh after the first (the window's, every second): what changed, the figures of
// the running services.
void BM_WindowRefresh(benchmark::State& state) {
    servicesui::ServicesController controller;
    if (!Ready(state) || !ConnectWindow(state, controller)) {
        return;
    }
    std::vector<servicesui::ServiceRow> rows;
    controller.Refresh(rows);
    for (auto _ : state) {
        if (controller.Refresh(rows)) {
            state.SkipWithError("Refresh failed");
            break;
        }
    }
    Refreshed(state, rows);
}

// The first refresh on a connection: every row.
void BM_WindowFirstRefresh(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    std::vector<servicesui::ServiceRow> rows;
    std::optional<servicesui::ServicesController> controller;
    for (auto _ : state) {
        state.PauseTiming();
        controller.reset();  // the close of the one before, which ends ssh, is left out
        controller.emplace();
        const bool connected = ConnectWindow(state, *controller);
        state.ResumeTiming();
        if (!connected || controller->Refresh(rows)) {
            state.SkipWithError("Refresh failed");
            break;
        }
    }
    Refreshed(state, rows);
}

// What the window's refresh cost before it was one request: the list, then per service its
// registration (open, QueryServiceConfigA, the delayed flag, close) and per running service
// its usage (open, kvwin32::QueryServiceUsage, close). The registrations were read every
// five seconds, the rest every second.
void BM_WindowRefreshPerService(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    const std::string machine = PrepareWindow(state);
    std::optional<OtherMachine> there;
    if (machine.empty()) {
        there.emplace();
    }
    SC_HANDLE manager = OpenSCManagerA(machine.empty() ? nullptr : machine.c_str(), nullptr,
                                       SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    there.reset();
    std::vector<BYTE> buffer(256 * 1024);
    std::vector<BYTE> config(8 * 1024);
    size_t services = 0;
    for (auto _ : state) {
        DWORD needed = 0;
        DWORD count = 0;
        DWORD resume = 0;
        if (!EnumServicesStatusExA(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                   buffer.data(), static_cast<DWORD>(buffer.size()), &needed,
                                   &count, &resume, nullptr)) {
            state.SkipWithError("EnumServicesStatusExA failed");
            break;
        }
        const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSA*>(buffer.data());
        for (DWORD i = 0; i < count; ++i) {
            SC_HANDLE service = OpenServiceA(manager, entries[i].lpServiceName,
                                             SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
            QueryServiceConfigA(service, reinterpret_cast<QUERY_SERVICE_CONFIGA*>(config.data()),
                                static_cast<DWORD>(config.size()), &needed);
            SERVICE_DELAYED_AUTO_START_INFO delayed{};
            QueryServiceConfig2A(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                                 reinterpret_cast<BYTE*>(&delayed), sizeof delayed, &needed);
            if (entries[i].ServiceStatusProcess.dwCurrentState == SERVICE_RUNNING) {
                kvwin32::ServiceUsage usage;
                kvwin32::QueryServiceUsage(service, usage);
            }
            CloseServiceHandle(service);
        }
        services = count;
    }
    state.counters["services"] = static_cast<double>(services);
    CloseServiceHandle(manager);
}

// Each of the three on `kServices` from each place; 200 services first, then 1,000 (the
// first 200 stay), so the benchmarks run in the order they are registered in.
template <int kServices>
void WindowOf(benchmark::internal::Benchmark* benchmark) {
    for (int machine = 0; machine < 3; ++machine) {
        benchmark->Args({kServices, machine});
    }
    benchmark->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_WindowRefresh)->Apply(WindowOf<200>)->Iterations(30);
BENCHMARK(BM_WindowFirstRefresh)->Apply(WindowOf<200>)->Iterations(5);
BENCHMARK(BM_WindowRefreshPerService)->Apply(WindowOf<200>)->Iterations(3);
BENCHMARK(BM_WindowRefresh)->Apply(WindowOf<1000>)->Iterations(30);
BENCHMARK(BM_WindowFirstRefresh)->Apply(WindowOf<1000>)->Iterations(5);
BENCHMARK(BM_WindowRefreshPerService)->Apply(WindowOf<1000>)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
