// Remote manager figures over a private sshd on 127.0.0.1 (run as root, with openssh-server):
// the set-up of a connection (OpenSCManagerA("\\alpha") to a usable handle, and its close),
// a query round trip over an established connection, and the same query to that manager
// locally for comparison; and `kvetto-sc -H alpha query` as a user runs it, the first call
// (which logs in and leaves the master connection) against a repeated one (which runs
// through that master) and against a local `kvetto-sc query`; and one query on 1, 5 and 20
// machines at once. The other machine is a second
// platform root with a manager of its own behind the keys' forced command.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ScmDaemon.h"
#include "tests/services/SshServer.h"
#include "win32/advapi/remote_manager.h"
#include "win32/win32.h"

extern char** environ;

namespace {

using kvbench::BinDir;

// Runs a program with its output thrown away; its exit status, -1 when it did not exit.
int Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int result = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (result != 0 || ::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
            Run(kvwin32::SshControlCommandLine(settings, host, path, operation));
        }
    }
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

bool Ready(benchmark::State& state) {
    if (!TheSetup().error.empty()) {
        state.SkipWithError(TheSetup().error.c_str());
        return false;
    }
    return true;
}

void QueryLoop(benchmark::State& state, SC_HANDLE service) {
    SERVICE_STATUS status{};
    for (auto _ : state) {
        if (!QueryServiceStatus(service, &status)) {
            state.SkipWithError("QueryServiceStatus failed");
            break;
        }
        benchmark::DoNotOptimize(status);
    }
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
    if (!Ready(state)) {
        return;
    }
    SC_HANDLE manager = OpenSCManagerA("\\\\alpha", nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceA(manager, "BenchTone", SERVICE_QUERY_STATUS);
    QueryLoop(state, service);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}
BENCHMARK(BM_RemoteQuery)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same query from that machine itself.
void BM_LocalQuery(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    ::setenv("KVETTO_ROOT", TheSetup().remoteRoot.c_str(), 1);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    ::setenv("KVETTO_ROOT", TheSetup().localRoot.c_str(), 1);
    SC_HANDLE service = OpenServiceA(manager, "BenchTone", SERVICE_QUERY_STATUS);
    QueryLoop(state, service);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}
BENCHMARK(BM_LocalQuery)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The logins of the other machine: root's shell here is bash, which runs root's ~/.bashrc
// for every session sshd starts; the test user's is /bin/sh with no home, which shows what
// the connection itself costs.
const char* const kLogins[] = {"alpha", "alpha-user"};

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
        if (Run(args) != 0) {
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
BENCHMARK(BM_ScFirstCall)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// Every later call, through the master connection the first one left.
void BM_ScRepeatedCall(benchmark::State& state) {
    if (Ready(state)) {
        ScLoop(state, false);
    }
}
BENCHMARK(BM_ScRepeatedCall)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30);

// Every call a login of its own, as before connections were shared (ConnectionPersist=0).
void BM_ScNoReuse(benchmark::State& state) {
    if (Ready(state)) {
        TheSetup().WriteSettings(0);
        ScLoop(state, false);
        TheSetup().WriteSettings(60);
    }
}
BENCHMARK(BM_ScNoReuse)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// The same query on that machine itself.
void BM_ScLocalCall(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    ::setenv("KVETTO_ROOT", TheSetup().remoteRoot.c_str(), 1);
    const std::vector<std::string> args{BinDir() + "/kvetto-sc", "query", "BenchTone"};
    for (auto _ : state) {
        if (Run(args) != 0) {
            state.SkipWithError("kvetto-sc failed");
            break;
        }
    }
    ::setenv("KVETTO_ROOT", TheSetup().localRoot.c_str(), 1);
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
    if (Run(args) != 0) {
        state.SkipWithError("kvetto-sc failed on the first call");
        return;
    }
    for (auto _ : state) {
        if (Run(args) != 0) {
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

}  // namespace

BENCHMARK_MAIN();
