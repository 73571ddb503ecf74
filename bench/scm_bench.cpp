// Service manager figures: StartServiceA to RUNNING (with a launch, also while 50 clients
// query in a loop, and with the shared host already running), ControlService(STOP) to
// STOPPED (also while another host has stopped reading its channel), a cycle of 100 and of
// 1,000 services (create all, start all, all running, stop all, all stopped, delete all,
// from 8 clients), and the daemon's memory with 10,000 registered services (and its
// restart with them). Each runs against a kvetto-scm of its own in a temporary platform
// root; medians and 99th percentiles are reported as counters (ms).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ScmDaemon.h"
#include "win32/win32.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

using kvbench::BinDir;
using Daemon = kvbench::ScmDaemon;

// Built on the first call and then shared by all the benchmarks of the process. The reference is
// mutable because the memory benchmark stores a new pid in it after its restart.
Daemon& TheDaemon() {
    static Daemon daemon("kvetto-bench-");
    return daemon;
}

// TheDaemon() comes first, so that the connection is made to the bench's own daemon. The handle is
// opened once and kept for the rest of the run. It belongs to the daemon running at that moment,
// which is why the benchmark that restarts the daemon has to come after those that call this.
SC_HANDLE Manager() {
    TheDaemon();
    static SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    return manager;
}

// Registers a service without starting it. The quotes keep a program path with spaces in one
// piece, and `hostArgs` follows as the host's arguments. The caller owns the handle and has to
// delete the registration as well as close it, or the name stays taken.
SC_HANDLE CreateHostService(const std::string& name, const std::string& hostArgs, DWORD type) {
    std::string command = "\"";
    command += BinDir();
    command += "/scm_testhost\" ";
    command += hostArgs;
    return CreateServiceA(Manager(), name.c_str(), nullptr, SERVICE_ALL_ACCESS, type,
                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr,
                          nullptr, nullptr, nullptr, nullptr);
}

// Polls with a yield and no sleep, so that the timed figures carry no sleep interval. The loop
// ends when the state is seen or when the query fails.
void WaitState(SC_HANDLE service, DWORD state) {
    SERVICE_STATUS status{};
    while (QueryServiceStatus(service, &status) && status.dwCurrentState != state) {
        std::this_thread::yield();
    }
}

// Waits until every service is in `state`, polling each at most every 200 us: a client
// that waits for many does not spin (Windows clients sleep a part of the wait hint).
void WaitAll(const std::vector<SC_HANDLE>& services, DWORD state) {
    // Waiting in turn costs no more than waiting for the slowest: a service that got there in the
    // meantime passes at its first query. This needs a state that services stay in, as RUNNING and
    // STOPPED are here; a passing one could be missed.
    for (SC_HANDLE service : services) {
        SERVICE_STATUS status{};
        while (QueryServiceStatus(service, &status) && status.dwCurrentState != state) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

// Comes back after the wait for STOPPED and not right after the request, because the next
// StartServiceA of a loop would be refused while the service still runs.
void Stop(SC_HANDLE service) {
    SERVICE_STATUS status{};
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    WaitState(service, SERVICE_STOPPED);
}

// Sorts the caller's vector in place, so the order of the rounds is lost. With no samples the
// counters stay unset, as there is no element to index.
void Report(benchmark::State& state, std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    if (samples.empty()) {
        return;
    }
    // The upper middle for an even count: 200 samples give index 100, the 101st smallest.
    state.counters["median_ms"] = samples[samples.size() / 2];
    // Integer arithmetic: 200 samples give index 198, the second largest, and 500 give index 495,
    // the fifth largest.
    state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// Converts to a floating-point count, so fractions survive: 1,500 us become 1.5.
double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Stopping the service after each sample makes the next start launch a host again. Only the span
// from the start call to RUNNING is reported.
void BM_StartWithLaunch(benchmark::State& state) {
    SC_HANDLE service = CreateHostService("BenchOwn", "BenchOwn", SERVICE_WIN32_OWN_PROCESS);
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        StartServiceA(service, 0, nullptr);
        WaitState(service, SERVICE_RUNNING);
        const auto end = Clock::now();
        // SetIterationTime takes seconds, while the samples for the counters are in milliseconds.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        samples.push_back(Ms(end - start));
        Stop(service);
    }
    Report(state, samples);
    DeleteService(service);
    CloseServiceHandle(service);
}
// With manual time the library uses what SetIterationTime was given, so the stop between two
// starts does not count. The fixed iteration count also keeps the library from calling the
// function repeatedly to find one, which would repeat the registration.
BENCHMARK(BM_StartWithLaunch)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// The same while 50 other clients, each on a connection of its own, query a service's
// status in a loop.
void BM_StartWithLaunchWhile50ClientsQuery(benchmark::State& state) {
    SC_HANDLE service = CreateHostService("BenchLoaded", "BenchLoaded", SERVICE_WIN32_OWN_PROCESS);
    // Never started: the clients' queries need only its registration, and no host of its own
    // competes with the measured launch.
    SC_HANDLE queried =
        CreateHostService("BenchQueried", "BenchQueried", SERVICE_WIN32_OWN_PROCESS);
    std::atomic<bool> done{false};
    std::atomic<long> queries{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 50; ++i) {
        // The threads use `done` and `queries` by reference, so they have to be joined before this
        // function returns.
        clients.emplace_back([&] {
            SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
            SC_HANDLE target = OpenServiceA(manager, "BenchQueried", SERVICE_QUERY_STATUS);
            SERVICE_STATUS status{};
            while (!done && QueryServiceStatus(target, &status)) {
                ++queries;
            }
            CloseServiceHandle(target);
            CloseServiceHandle(manager);
        });
    }
    std::vector<double> samples;
    const auto begin = Clock::now();
    for (auto _ : state) {
        const auto start = Clock::now();
        StartServiceA(service, 0, nullptr);
        WaitState(service, SERVICE_RUNNING);
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        samples.push_back(Ms(end - start));
        Stop(service);
    }
    // Taken before the clients are told to leave, so that the joins do not lengthen the span that
    // the query rate is divided by.
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    done = true;
    for (auto& t : clients) {
        t.join();
    }
    Report(state, samples);
    // Read after the joins, when no client can add to the count any more.
    state.counters["queries_per_s"] = static_cast<double>(queries.load()) / seconds;
    for (SC_HANDLE h : {service, queried}) {
        DeleteService(h);
        CloseServiceHandle(h);
    }
}
BENCHMARK(BM_StartWithLaunchWhile50ClientsQuery)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// The keeper service stays running in the shared host through the whole loop, so stopping the
// measured service does not end the process and its next start needs no launch. Both registrations
// carry the same command line, as services of one host must.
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
    // Only after the loop: without the keeper, each stop would leave the host with no running
    // service.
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
        // The clock starts once the service is RUNNING, so the launch is left out of the stop
        // figure.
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

// The same while a shared host has stopped reading its channel (SIGSTOP) with a start of
// its other service waiting in the channel: the stalled host must not slow the others.
void BM_StopToStoppedWhileAHostStalls(benchmark::State& state) {
    const std::string shared = "BenchStallA BenchStallB";
    SC_HANDLE stallA = CreateHostService("BenchStallA", shared, SERVICE_WIN32_SHARE_PROCESS);
    SC_HANDLE stallB = CreateHostService("BenchStallB", shared, SERVICE_WIN32_SHARE_PROCESS);
    StartServiceA(stallA, 0, nullptr);
    WaitState(stallA, SERVICE_RUNNING);
    SERVICE_STATUS_PROCESS process{};
    DWORD needed = 0;
    // The extended query is used because the plain SERVICE_STATUS has no process id, and the
    // signals below need one.
    QueryServiceStatusEx(stallA, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&process),
                         sizeof process, &needed);
    const pid_t stalledPid = static_cast<pid_t>(process.dwProcessId);
    ::kill(stalledPid, SIGSTOP);
    std::thread starter([] {
        // A connection of its own: the start waits for the stalled host.
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = OpenServiceA(manager, "BenchStallB", SERVICE_START);
        const std::string chunk(30000, 'a');
        // Seven pointers to the same string, so the start carries 7 x 30,000 = 210,000 characters
        // of arguments for a host that reads nothing.
        std::vector<LPCSTR> args(7, chunk.c_str());
        StartServiceA(service, static_cast<DWORD>(args.size()), args.data());
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    });
    // Gives the other thread time to get its start under way. Nothing signals that point, so the
    // delay has to be long enough for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A process of its own, so the measured service shares only the manager with the stalled host.
    SC_HANDLE service = CreateHostService("BenchStop2", "BenchStop2", SERVICE_WIN32_OWN_PROCESS);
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
    ::kill(stalledPid, SIGKILL);
    ::kill(stalledPid, SIGCONT);
    // Joined only after the host is killed, because the start in that thread waits for it. SIGKILL
    // goes out before SIGCONT so that the host does not resume and carry on with the start.
    starter.join();
    for (SC_HANDLE h : {service, stallA, stallB}) {
        DeleteService(h);
        CloseServiceHandle(h);
    }
}
BENCHMARK(BM_StopToStoppedWhileAHostStalls)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// Runs `work(i)` for i in [0, count) on `clients` threads, each with a connection of its
// own.
template <typename Work>
void InParallel(int count, int clients, Work work) {
    TheDaemon();  // before any client: a client that finds no manager would start one
    // Shared by all the threads: each increment hands out an index once, so a slow call holds up
    // one client and the others take the remaining work.
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
            // Each thread stops at its first index past the end: with a count of 100 and 8
            // clients, the values 100 to 107 are drawn and not used.
            for (int i = next++; i < count; i = next++) {
                work(manager, i);
            }
            CloseServiceHandle(manager);
        });
    }
    // Returning only when all the work is done lets callers use it as a barrier between phases.
    // `work` runs on several threads at once, so it may write only to what belongs to its own
    // index or is atomic.
    for (auto& t : threads) {
        t.join();
    }
}

// Create all, start all, all running, stop all, all stopped, delete all: from 8 clients.
void BM_CycleServices(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    constexpr int kClients = 8;
    struct rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Raising the soft limit as far as the hard one needs no privilege. It holds for this process
    // and for children started afterwards.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    int round = 0;
    const std::string program = "\"" + BinDir() + "/scm_testhost\" ";
    // Where the time goes: each phase's total over the iterations.
    double phases[4] = {0, 0, 0, 0};
    for (auto _ : state) {
        // Sized in advance, so that each thread writes its own element without a lock; growing the
        // vector from the threads would be a race.
        std::vector<SC_HANDLE> services(count, nullptr);
        auto mark = Clock::now();
        // Adds the time since the previous lap to a phase and restarts from the same reading, so
        // no time falls between two phases.
        auto lap = [&](int phase) {
            const auto now = Clock::now();
            phases[phase] += Ms(now - mark);
            mark = now;
        };
        InParallel(count, kClients, [&](SC_HANDLE manager, int i) {
            // The round is part of the name, as in Cycle0_7 and Cycle1_7, so no iteration reuses a
            // name that the one before has just deleted.
            const std::string name = "Cycle" + std::to_string(round) + "_" + std::to_string(i);
            services[i] = CreateServiceA(manager, name.c_str(), nullptr, SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                         SERVICE_ERROR_NORMAL, (program + name).c_str(), nullptr,
                                         nullptr, nullptr, nullptr, nullptr);
        });
        lap(0);
        // The handles come from the create phase, whose manager connections are closed by now; a
        // service handle has to outlive the manager handle it was made with.
        InParallel(count, kClients,
                   [&](SC_HANDLE, int i) { StartServiceA(services[i], 0, nullptr); });
        WaitAll(services, SERVICE_RUNNING);
        lap(1);
        // Only sends the requests, unlike Stop(), so that the services can stop side by side. The
        // wait that follows belongs to the same phase.
        InParallel(count, kClients, [&](SC_HANDLE, int i) {
            SERVICE_STATUS status{};
            ControlService(services[i], SERVICE_CONTROL_STOP, &status);
        });
        WaitAll(services, SERVICE_STOPPED);
        lap(2);
        InParallel(count, kClients, [&](SC_HANDLE, int i) {
            DeleteService(services[i]);
            CloseServiceHandle(services[i]);
        });
        lap(3);
        ++round;
    }
    const char* names[4] = {"create_ms", "start_ms", "stop_ms", "delete_ms"};
    for (int i = 0; i < 4; ++i) {
        // The mean per iteration: totals over 5 rounds are divided by 5.
        state.counters[names[i]] = phases[i] / static_cast<double>(state.iterations());
    }
}
BENCHMARK(BM_CycleServices)->Arg(100)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CycleServices)->Arg(1000)->Iterations(2)->Unit(benchmark::kMillisecond);

// What reading the figures costs the manager: the processes, memory and CPU time of each of
// 1,000 running services, read one after the other from one client (handle opened, usage
// read, handle closed), as the services window did before its table came in one request.
// KVETTO_BENCH_CGROUPS=0 gives the process-group path's figure.
void BM_UsageOf1000RunningServices(benchmark::State& state) {
    constexpr int kCount = 1000;
    struct rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    const std::string program = "\"" + BinDir() + "/scm_testhost\" ";
    std::vector<SC_HANDLE> services(kCount, nullptr);
    std::vector<std::string> names(kCount);
    InParallel(kCount, 8, [&](SC_HANDLE manager, int i) {
        names[i] = "Costing" + std::to_string(i);
        services[i] = CreateServiceA(manager, names[i].c_str(), nullptr, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                     SERVICE_ERROR_NORMAL, (program + names[i]).c_str(), nullptr,
                                     nullptr, nullptr, nullptr, nullptr);
        // Created and started in one pass, since this is preparation and lies outside the timed
        // loop.
        StartServiceA(services[i], 0, nullptr);
    });
    WaitAll(services, SERVICE_RUNNING);
    int read = 0;
    double totalMs = 0;
    for (auto _ : state) {
        const auto begin = Clock::now();
        // Starts again in each iteration, so the counter shows the last pass: 1,000 when every
        // service could be read.
        read = 0;
        for (const std::string& name : names) {
            SC_HANDLE service = OpenServiceA(Manager(), name.c_str(), SERVICE_QUERY_STATUS);
            kvwin32::ServiceUsage usage;
            read += service != nullptr && kvwin32::QueryServiceUsage(service, usage) ? 1 : 0;
            CloseServiceHandle(service);
        }
        totalMs += Ms(Clock::now() - begin);
    }
    state.counters["read"] = read;
    // Milliseconds to microseconds, per service and pass: 150 ms over 3 passes give 150 x 1000 /
    // (1000 x 3) = 50.
    state.counters["us_per_service"] =
        totalMs * 1000 / (kCount * static_cast<double>(state.iterations()));
    // The clean-up runs after the timed loop, and all are stopped before the first is deleted.
    InParallel(kCount, 8, [&](SC_HANDLE, int i) {
        SERVICE_STATUS status{};
        ControlService(services[i], SERVICE_CONTROL_STOP, &status);
    });
    WaitAll(services, SERVICE_STOPPED);
    InParallel(kCount, 8, [&](SC_HANDLE, int i) {
        DeleteService(services[i]);
        CloseServiceHandle(services[i]);
    });
}
BENCHMARK(BM_UsageOf1000RunningServices)->Iterations(3)->Unit(benchmark::kMillisecond);

// Resident memory as the kernel reports it in /proc, or 0 when the file or the line is not there,
// for instance because the process has ended.
double RssMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the six characters of the label; stod passes over the blanks and stops before
            // the unit. The value is in kB, so 20480 gives 20.
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

void BM_DaemonMemory10000Services(benchmark::State& state) {
    const std::string program = "\"" + BinDir() + "/scm_testhost\" ";
    std::atomic<int> created{0};
    std::atomic<DWORD> lastError{0};
    // Meant for a single pass, as registered below: the names do not vary by iteration and are not
    // deleted, so a second pass would find them taken.
    for (auto _ : state) {
        InParallel(10000, 8, [&](SC_HANDLE manager, int i) {
            const std::string name = "Registered" + std::to_string(i);
            SC_HANDLE service = CreateServiceA(manager, name.c_str(), nullptr, SERVICE_ALL_ACCESS,
                                               SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                               SERVICE_ERROR_NORMAL, (program + name).c_str(),
                                               nullptr, nullptr, nullptr, nullptr, nullptr);
            if (service != nullptr) {
                ++created;
                // Closed at once, since the registration outlasts the handle; the memory figure is
                // then for registered services without 10,000 open handles.
                CloseServiceHandle(service);
            } else {
                // Read in the thread whose call failed, because the error code is kept per thread.
                // When several fail, the last one written remains.
                lastError = GetLastError();
            }
        });
    }
    state.counters["created"] = created.load();
    if (created < 10000) {
        state.counters["create_error"] = lastError.load();
    }
    state.counters["daemon_rss_MiB"] = RssMiB(TheDaemon().pid);
    // A restart reads the 10,000 back before it listens.
    Daemon& daemon = TheDaemon();
    kvbench::StopScm(daemon.pid);
    // Taken after the old daemon has been stopped, so only the start is timed.
    const auto begin = Clock::now();
    // The same root, where the registrations are kept. Storing the new pid makes the shared object
    // name the running process again, which the memory reading below relies on.
    daemon.pid = kvbench::StartScm(daemon.root);
    state.counters["restart_ms"] = Ms(Clock::now() - begin);
    state.counters["restarted_rss_MiB"] = RssMiB(daemon.pid);
}
BENCHMARK(BM_DaemonMemory10000Services)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
