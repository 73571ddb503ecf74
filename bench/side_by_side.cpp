// The side-by-side figures: one service-manager scenario written on the Windows calls
// alone, built for Linux (against kvetto-scm) and for Windows (run under wine64 against
// Wine's service manager). bench/side_by_side.sh runs both builds and compares them.
//   side_by_side [--rounds N]    measure; prints one "<figure> <value>" line per figure
//   side_by_side --host NAME     the service program that the manager launches
// Figures:
//   start_ms     StartServiceA to RUNNING, a host launched each time: median of N rounds
//   stop_ms      ControlService(STOP) to STOPPED: median of N rounds
//   cycle100_ms  create, start, stop and delete 100 services, one after the other
//   posts_per_s  thread messages from this process to a running service's thread, in
//                batches of 5,000 that the service acknowledges (a queue holds 10,000)
//   recovery_actions_set   1 when ChangeServiceConfig2A takes failure actions (restart
//                after 200 ms), 0 when it refuses them
//   recovery_actions_kept  1 when QueryServiceConfig2A gives those actions back, 0 when not
//   recovery_read_error    the error of that read back, 0 when it worked
//   recovery_ms  the service's host killed outright: from the kill until the service runs
//                again in a new process; "none" when the manager did not restart it
//                within 10 s
//   recovery_state_after   the service's state once that wait is over (4 = RUNNING,
//                1 = STOPPED) and recovery_pid_after, its process id then ("killed" when
//                the manager still names the killed host)
//   side_by_side --recovery      only the recovery figures
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/win32.h"

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr UINT kCounted = WM_USER + 10;
constexpr UINT kMarker = WM_USER + 11;  // wParam: the thread that waits for the count
constexpr UINT kCount = WM_USER + 12;   // wParam: the messages counted so far
constexpr UINT kLeave = WM_USER + 13;   // from the control handler to the service thread

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "side_by_side: %s failed: error %lu\n", what.c_str(),
                 static_cast<unsigned long>(GetLastError()));
    std::exit(1);
}

std::string ProgramPath() {
    char path[1024];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) {
        Die("GetModuleFileNameA");
    }
    return std::string(path, n);
}

// Where a running host leaves its service thread's id: beside the program.
std::string ThreadFile(const std::string& name) {
    const std::string program = ProgramPath();
    return program.substr(0, program.find_last_of("\\/") + 1) + "side_by_side-" + name + ".thread";
}

// ---- the service program ----

struct Hosted {
    std::string name;
    std::mutex mutex;  // the handler and the service thread both report
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status{};
    DWORD thread = 0;
};
Hosted g_hosted;

void Report(DWORD state) {
    std::lock_guard lock(g_hosted.mutex);
    g_hosted.status.dwCurrentState = state;
    SetServiceStatus(g_hosted.handle, &g_hosted.status);
}

void WINAPI Handler(DWORD control) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        Report(SERVICE_STOP_PENDING);
        PostThreadMessageA(g_hosted.thread, kLeave, 0, 0);
    } else {
        std::lock_guard lock(g_hosted.mutex);
        SetServiceStatus(g_hosted.handle, &g_hosted.status);
    }
}

void WINAPI ServiceMain(DWORD, LPSTR*) {
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    g_hosted.thread = GetCurrentThreadId();
    g_hosted.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_hosted.status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    g_hosted.handle = RegisterServiceCtrlHandlerA(g_hosted.name.c_str(), Handler);
    if (g_hosted.handle == nullptr) {
        return;
    }
    std::ofstream(ThreadFile(g_hosted.name)) << g_hosted.thread << '\n';
    Report(SERVICE_RUNNING);
    WPARAM counted = 0;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0 && msg.message != kLeave) {
        if (msg.message == kCounted) {
            ++counted;
        } else if (msg.message == kMarker) {
            PostThreadMessageA(static_cast<DWORD>(msg.wParam), kCount, counted, 0);
        }
    }
    Report(SERVICE_STOPPED);
}

int RunHost(const char* name) {
    g_hosted.name = name;
    SERVICE_TABLE_ENTRYA table[] = {{g_hosted.name.data(), ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}

// ---- the measurements ----

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

SC_HANDLE g_manager = nullptr;

// An own-process registration of this program as the service NAME. One left by an
// interrupted run is taken as it is: a name just deleted cannot be created again at once.
SC_HANDLE Register(const std::string& name) {
    if (SC_HANDLE old = OpenServiceA(g_manager, name.c_str(), SERVICE_ALL_ACCESS)) {
        SERVICE_STATUS status{};
        ControlService(old, SERVICE_CONTROL_STOP, &status);
        return old;
    }
    const std::string command = "\"" + ProgramPath() + "\" --host " + name;
    SC_HANDLE service =
        CreateServiceA(g_manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) {
        Die("CreateServiceA " + name);
    }
    return service;
}

// Deletes the registration and the thread file that its host left.
void Unregister(SC_HANDLE service, const std::string& name) {
    DeleteService(service);
    CloseServiceHandle(service);
    std::remove(ThreadFile(name).c_str());
}

void WaitState(SC_HANDLE service, DWORD state, const char* what) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    SERVICE_STATUS status{};
    while (QueryServiceStatus(service, &status) && status.dwCurrentState != state) {
        if (Clock::now() > deadline) {
            SetLastError(ERROR_TIMEOUT);
            Die(what);
        }
        std::this_thread::yield();
    }
    if (status.dwCurrentState != state) {
        Die(what);
    }
}

void Start(SC_HANDLE service) {
    if (!StartServiceA(service, 0, nullptr)) {
        Die("StartServiceA");
    }
    WaitState(service, SERVICE_RUNNING, "waiting for RUNNING");
}

void Stop(SC_HANDLE service) {
    SERVICE_STATUS status{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
        Die("ControlService(STOP)");
    }
    WaitState(service, SERVICE_STOPPED, "waiting for STOPPED");
}

void Progress(const char* what) {
    std::fprintf(stderr, "side_by_side: %s\n", what);
}

void StartAndStop(int rounds) {
    Progress("start to RUNNING and stop to STOPPED");
    SC_HANDLE service = Register("SbsStartStop");
    std::vector<double> starts;
    std::vector<double> stops;
    for (int i = 0; i < rounds; ++i) {
        const auto begin = Clock::now();
        Start(service);
        const auto running = Clock::now();
        Stop(service);
        const auto stopped = Clock::now();
        starts.push_back(Ms(running - begin));
        stops.push_back(Ms(stopped - running));
    }
    Unregister(service, "SbsStartStop");
    std::printf("start_ms %.3f\nstop_ms %.3f\n", Median(starts), Median(stops));
}

void Cycle100() {
    Progress("a cycle of 100 services");
    const auto begin = Clock::now();
    for (int i = 0; i < 100; ++i) {
        const std::string name = "SbsCycle" + std::to_string(i);
        SC_HANDLE service = Register(name);
        Start(service);
        Stop(service);
        Unregister(service, name);
    }
    std::printf("cycle100_ms %.1f\n", Ms(Clock::now() - begin));
}

void Posts(int batches) {
    Progress("cross-process posts");
    constexpr int kBatch = 5000;
    SC_HANDLE service = Register("SbsPosts");
    Start(service);
    DWORD target = 0;
    std::ifstream(ThreadFile("SbsPosts")) >> target;
    if (target == 0) {
        Die("reading the service's thread from " + ThreadFile("SbsPosts"));
    }
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    const DWORD self = GetCurrentThreadId();
    const auto begin = Clock::now();
    for (int b = 0; b < batches; ++b) {
        for (int i = 0; i < kBatch; ++i) {
            if (!PostThreadMessageA(target, kCounted, static_cast<WPARAM>(i), 0)) {
                Die("PostThreadMessageA");
            }
        }
        if (!PostThreadMessageA(target, kMarker, self, 0)) {
            Die("PostThreadMessageA(marker)");
        }
        while (GetMessageA(&msg, nullptr, 0, 0) > 0 && msg.message != kCount) {
        }
        if (msg.wParam != static_cast<WPARAM>(kBatch) * (b + 1)) {
            std::fprintf(stderr, "side_by_side: the service counted %lu messages, not %d\n",
                         static_cast<unsigned long>(msg.wParam), kBatch * (b + 1));
            std::exit(1);
        }
    }
    const double seconds = Ms(Clock::now() - begin) / 1000.0;
    std::printf("posts_per_s %.0f\n", kBatch * batches / seconds);
    Stop(service);
    Unregister(service, "SbsPosts");
}

DWORD HostPid(SC_HANDLE service, DWORD* state) {
    SERVICE_STATUS_PROCESS process{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&process),
                              sizeof process, &needed)) {
        Die("QueryServiceStatusEx");
    }
    *state = process.dwCurrentState;
    return process.dwProcessId;
}

void KillProcess(DWORD pid) {
#if defined(_WIN32)
    const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (process == nullptr || !TerminateProcess(process, 1)) {
        Die("TerminateProcess");
    }
    CloseHandle(process);
#else
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
        Die("kill");
    }
#endif
}

void Recovery() {
    Progress("a killed host and its failure actions");
    constexpr DWORD kDelayMs = 200;
    SC_HANDLE service = Register("SbsRecovery");
    SC_ACTION restart{SC_ACTION_RESTART, kDelayMs};
    SERVICE_FAILURE_ACTIONSA actions{};
    actions.dwResetPeriod = 86400;
    actions.cActions = 1;
    actions.lpsaActions = &restart;
    const bool set = ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions);
    const DWORD setError = set ? 0 : GetLastError();
    std::vector<BYTE> buffer(256);
    DWORD needed = 0;
    const bool read = QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                                           static_cast<DWORD>(buffer.size()), &needed);
    const DWORD readError = read ? 0 : GetLastError();
    const auto* back = reinterpret_cast<const SERVICE_FAILURE_ACTIONSA*>(buffer.data());
    const bool kept = set && read && back->cActions == 1 && back->lpsaActions != nullptr &&
                      back->lpsaActions[0].Type == SC_ACTION_RESTART &&
                      back->lpsaActions[0].Delay == kDelayMs;
    if (!set) {
        std::fprintf(stderr, "side_by_side: failure actions refused: error %lu\n",
                     static_cast<unsigned long>(setError));
    }
    std::printf("recovery_actions_set %d\nrecovery_actions_kept %d\nrecovery_read_error %lu\n",
                set ? 1 : 0, kept ? 1 : 0, static_cast<unsigned long>(readError));
    Start(service);
    DWORD state = 0;
    const DWORD first = HostPid(service, &state);
    const auto killed = Clock::now();
    KillProcess(first);
    DWORD pid = first;
    while (Clock::now() - killed < std::chrono::seconds(10)) {
        pid = HostPid(service, &state);
        if (pid != 0 && pid != first && state == SERVICE_RUNNING) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool restarted = pid != 0 && pid != first && state == SERVICE_RUNNING;
    if (restarted) {
        std::printf("recovery_ms %.1f\n", Ms(Clock::now() - killed));
    } else {
        std::printf("recovery_ms none\n");
    }
    std::printf("recovery_state_after %lu\n", static_cast<unsigned long>(state));
    if (pid != 0 && pid == first) {
        std::printf("recovery_pid_after killed\n");
    } else {
        std::printf("recovery_pid_after %lu\n", static_cast<unsigned long>(pid));
    }
    if (restarted) {
        Stop(service);
    } else {
        // Whatever is left of the killed host: the manager may still count it as running.
        SERVICE_STATUS status{};
        ControlService(service, SERVICE_CONTROL_STOP, &status);
    }
    Unregister(service, "SbsRecovery");
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 30;
    bool recoveryOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--recovery") == 0) {
            recoveryOnly = true;
            continue;
        }
        if (std::strcmp(argv[i], "--host") == 0 && i + 1 < argc) {
            return RunHost(argv[i + 1]);
        }
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else {
            const bool help = std::strcmp(argv[i], "--help") == 0;
            std::fprintf(help ? stdout : stderr,
                         "usage: side_by_side [--rounds N] [--recovery] | side_by_side --host "
                         "NAME\n"
                         "  Measures start, stop, a cycle of 100 services, cross-process posts\n"
                         "  and the restart of a killed host (--recovery: that alone);\n"
                         "  bench/side_by_side.sh compares Linux with Wine.\n");
            return help ? 0 : 2;
        }
    }
    if (rounds < 1) {
        std::fprintf(stderr, "side_by_side: --rounds wants a number from 1 up\n");
        return 2;
    }
    g_manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (g_manager == nullptr) {
        Die("OpenSCManagerA");
    }
    if (!recoveryOnly) {
        StartAndStop(rounds);
        Cycle100();
        Posts(40);
    }
    Recovery();
    CloseServiceHandle(g_manager);
    return 0;
}
