// A service host written directly on the service-manager operations, for the tests and
// benchmarks of kvetto-scm. Usage: scm_testhost [options] NAME... runs the named services
// in one process.
//   --hang          never connect the dispatcher (the manager's start timeout)
//   --no-stop       the services do not accept the stop control
//   --stay-pending  the services stay in the start-pending state
//   --hang-on-stop  a stop leaves the services stop-pending without progress
//   --slow-stop     a stop takes four check points, one every two wait hints
//   --hang-on-shutdown  the shutdown control leaves the services stop-pending for good
//   --hang-on-pause a pause (and a continue) leaves the services pause-pending
//                   (continue-pending), still accepting stop and pause/continue
//   --exit-at-once  end before the dispatcher connects
//   --unnamed       the dispatch table's entries are named "" (own-process services)
//   --accept-more   the services also accept parameter changes and binding controls
//   --accept-params the services also accept parameter changes (not binding controls)
//   --accept-bindings  the services also accept binding controls (not parameter changes)
//   --register-table-name  the services register their handlers by the names the table
//                   gives them, not by the names the dispatcher passes them
//   --preshutdown   the services accept the preshutdown control and stop on it
//   --hang-on-preshutdown  they accept it and go on running
//   --print-seal    print the open descriptors ("fd N TARGET") and the environment
//                   ("env NAME=VALUE") on standard output before anything else
//   --print-child-seal  each service runs a program once it has registered, which prints
//                   its open descriptors ("child fd N TARGET", then "child done")
//   --leave-child   leave a child behind, in the host's process group
//   --leave-grandchild  leave a grandchild (double fork) that ignores SIGTERM
//   --leave-escaped a grandchild that also leaves the process group (setsid)
//   --burn          spend 300 ms of CPU time before anything else
//   --crash-flag    the services end the process (exit code 3) soon after they run while
//                   <root>/<name>.crash exists
// Each process left behind is announced as "left PID" on standard output. The custom
// control 254 ends the process at once (exit code 3), as a crash would.
// Each service writes its start arguments to <root>/<name>.args, its place in the dispatch
// table to <root>/<name>.entry, the results of a few
// calls that must fail to <root>/<name>.checks, and reports the last custom control
// (128-255) it received as its service-specific exit code; the shutdown and preshutdown
// controls are noted, in the order they came, in <root>/<name>.shutdown.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/win32.h"

namespace {

bool g_noStop = false;
bool g_stayPending = false;
bool g_hangOnStop = false;
bool g_slowStop = false;
bool g_hangOnShutdown = false;
bool g_hangOnPause = false;
bool g_acceptParams = false;
bool g_acceptBindings = false;
bool g_registerTableName = false;
bool g_printChildSeal = false;
bool g_preshutdown = false;
bool g_hangOnPreshutdown = false;
bool g_crashFlag = false;

extern "C" char** environ;

void Say(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t ignored = ::write(1, text.data(), text.size());
}

// The open descriptors, each line led by `prefix`, and the environment when `environment`.
void PrintSeal(const std::string& prefix, bool environment) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds != nullptr) {
        while (const dirent* entry = ::readdir(fds)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(fds)) {
                continue;
            }
            char target[512] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            [[maybe_unused]] ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            Say(prefix + "fd " + entry->d_name + " " + target);
        }
        ::closedir(fds);
    }
    for (char** e = environ; environment && *e != nullptr; ++e) {
        Say(prefix + "env " + *e);
    }
}

// A program the service runs: this one again, which prints what it was handed.
void RunChildSeal() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/proc/self/exe", "scm_testhost", "--child-seal", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
}

[[noreturn]] void Linger(bool ignoreTerm) {
    if (ignoreTerm) {
        ::signal(SIGTERM, SIG_IGN);
    }
    for (;;) {
        ::pause();
    }
}

// A process left behind: a child, or (double fork) a grandchild whose parent has ended.
void Leave(bool grandchild, bool escape) {
    const pid_t child = ::fork();
    if (child != 0) {
        if (grandchild) {
            int status = 0;
            ::waitpid(child, &status, 0);
        } else {
            Say("left " + std::to_string(child));
        }
        return;
    }
    if (!grandchild) {
        Linger(false);
    }
    int ready[2];
    if (::pipe(ready) != 0) {
        ::_exit(1);
    }
    const pid_t second = ::fork();
    if (second == 0) {
        if (escape) {
            ::setsid();
        }
        ::signal(SIGTERM, SIG_IGN);
        ::close(ready[0]);
        ::close(ready[1]);  // set up: its parent may go
        Linger(true);
    }
    ::close(ready[1]);
    char byte;
    [[maybe_unused]] ssize_t n = ::read(ready[0], &byte, 1);
    Say("left " + std::to_string(second));
    ::_exit(0);
}

struct Slot {
    std::string name;
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status{};
    std::mutex mutex;
    std::condition_variable stop;
    bool stopRequested = false;
};

constexpr int kMaxServices = 4;
// Never destroyed: a service thread may still be leaving when the process ends.
Slot* const g_slots = new Slot[kMaxServices];

void Report(Slot& slot, DWORD state) {
    slot.status.dwCurrentState = state;
    SetServiceStatus(slot.handle, &slot.status);
}

std::string RootFile(const std::string& name, const char* suffix);

template <int I>
void WINAPI Handler(DWORD control) {
    Slot& slot = g_slots[I];
    std::lock_guard lock(slot.mutex);
    if (control == SERVICE_CONTROL_SHUTDOWN || control == SERVICE_CONTROL_PRESHUTDOWN) {
        std::ofstream(RootFile(slot.name, ".shutdown"), std::ios::app)
            << (control == SERVICE_CONTROL_SHUTDOWN ? "shutdown\n" : "preshutdown\n");
        if (g_hangOnShutdown && control == SERVICE_CONTROL_SHUTDOWN) {
            Report(slot, SERVICE_STOP_PENDING);
            return;
        }
        if (g_hangOnPreshutdown && control == SERVICE_CONTROL_PRESHUTDOWN) {
            return;
        }
    }
    if (control == SERVICE_CONTROL_STOP && (g_hangOnStop || g_slowStop)) {
        slot.status.dwWaitHint = 30;
        slot.status.dwCheckPoint = 1;
        Report(slot, SERVICE_STOP_PENDING);
        if (g_slowStop) {
            std::thread([&slot] {
                for (DWORD point = 2; point <= 5; ++point) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(60));
                    std::lock_guard later(slot.mutex);
                    slot.status.dwCheckPoint = point;
                    Report(slot, SERVICE_STOP_PENDING);
                }
                std::lock_guard later(slot.mutex);
                slot.stopRequested = true;
                slot.stop.notify_all();
            }).detach();
        }
        return;
    }
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
        case SERVICE_CONTROL_PRESHUTDOWN:
            // A wait hint, as a service should give: a caller that waits for the stop (an
            // uninstall, say) then allows for a busy machine.
            slot.status.dwWaitHint = 500;
            slot.status.dwCheckPoint = 1;
            Report(slot, SERVICE_STOP_PENDING);
            slot.stopRequested = true;
            slot.stop.notify_all();
            break;
        case SERVICE_CONTROL_PAUSE:
            Report(slot, g_hangOnPause ? SERVICE_PAUSE_PENDING : SERVICE_PAUSED);
            break;
        case SERVICE_CONTROL_CONTINUE:
            Report(slot, g_hangOnPause ? SERVICE_CONTINUE_PENDING : SERVICE_RUNNING);
            break;
        default:
            if (control == 254) {
                ::_exit(3);
            }
            if (control >= 128 && control <= 255) {
                slot.status.dwServiceSpecificExitCode = control;
            }
            Report(slot, slot.status.dwCurrentState);  // interrogate: the status again
            break;
    }
}

constexpr LPHANDLER_FUNCTION kHandlers[kMaxServices] = {Handler<0>, Handler<1>, Handler<2>,
                                                        Handler<3>};

std::string RootFile(const std::string& name, const char* suffix) {
    const char* root = std::getenv("KVETTO_ROOT");
    return std::string(root != nullptr ? root : ".") + "/" + name + suffix;
}

template <int I>
void WINAPI ServiceMain(DWORD argc, LPSTR* argv) {
    Slot& slot = g_slots[I];
    {
        std::ofstream args(RootFile(argv[0], ".args"));
        for (DWORD i = 0; i < argc; ++i) {
            args << argv[i] << '\n';
        }
        std::ofstream(RootFile(argv[0], ".entry")) << I << '\n';
    }
    // Calls that must fail, each with its Windows code.
    SERVICE_STATUS bogus{SERVICE_WIN32_OWN_PROCESS, 99, 0, 0, 0, 0, 0};
    const bool unknownName = RegisterServiceCtrlHandlerA("NoSuchService", kHandlers[I]) == nullptr;
    const DWORD unknownNameError = GetLastError();
    const bool badHandle =
        SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(uintptr_t{77}), &bogus) == FALSE;
    const DWORD badHandleError = GetLastError();

    slot.handle = RegisterServiceCtrlHandlerA(g_registerTableName ? slot.name.c_str() : argv[0],
                                              kHandlers[I]);
    const bool badState = SetServiceStatus(slot.handle, &bogus) == FALSE;
    const DWORD badStateError = GetLastError();
    {
        std::ofstream checks(RootFile(argv[0], ".checks"));
        checks << (unknownName ? unknownNameError : 0) << ' ' << (badHandle ? badHandleError : 0)
               << ' ' << (badState ? badStateError : 0) << '\n';
    }
    if (g_printChildSeal) {
        RunChildSeal();
    }
    std::unique_lock lock(slot.mutex);
    slot.status =
        SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 1, 3000};
    Report(slot, SERVICE_START_PENDING);
    if (!g_stayPending) {
        slot.status.dwControlsAccepted =
            (g_noStop ? 0 : SERVICE_ACCEPT_STOP) | SERVICE_ACCEPT_PAUSE_CONTINUE |
            SERVICE_ACCEPT_SHUTDOWN | (g_acceptParams ? SERVICE_ACCEPT_PARAMCHANGE : 0) |
            (g_acceptBindings ? SERVICE_ACCEPT_NETBINDCHANGE : 0) |
            (g_preshutdown || g_hangOnPreshutdown ? SERVICE_ACCEPT_PRESHUTDOWN : 0);
        slot.status.dwCheckPoint = 0;
        slot.status.dwWaitHint = 0;
        Report(slot, SERVICE_RUNNING);
    }
    if (g_crashFlag && std::ifstream(RootFile(argv[0], ".crash"))) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::_exit(3);
    }
    slot.stop.wait(lock, [&] { return slot.stopRequested; });
    slot.stopRequested = false;
    slot.status.dwControlsAccepted = 0;
    Report(slot, SERVICE_STOPPED);
}

constexpr LPSERVICE_MAIN_FUNCTIONA kMains[kMaxServices] = {ServiceMain<0>, ServiceMain<1>,
                                                           ServiceMain<2>, ServiceMain<3>};

}  // namespace

int main(int argc, char** argv) {
    std::vector<SERVICE_TABLE_ENTRYA> table;
    bool hang = false;
    bool unnamed = false;
    static char noName[] = "";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--hang") == 0) {
            hang = true;
        } else if (std::strcmp(argv[i], "--exit-at-once") == 0) {
            return 0;
        } else if (std::strcmp(argv[i], "--unnamed") == 0) {
            unnamed = true;
        } else if (std::strcmp(argv[i], "--no-stop") == 0) {
            g_noStop = true;
        } else if (std::strcmp(argv[i], "--stay-pending") == 0) {
            g_stayPending = true;
        } else if (std::strcmp(argv[i], "--hang-on-stop") == 0) {
            g_hangOnStop = true;
        } else if (std::strcmp(argv[i], "--slow-stop") == 0) {
            g_slowStop = true;
        } else if (std::strcmp(argv[i], "--hang-on-shutdown") == 0) {
            g_hangOnShutdown = true;
        } else if (std::strcmp(argv[i], "--hang-on-pause") == 0) {
            g_hangOnPause = true;
        } else if (std::strcmp(argv[i], "--accept-more") == 0) {
            g_acceptParams = true;
            g_acceptBindings = true;
        } else if (std::strcmp(argv[i], "--accept-params") == 0) {
            g_acceptParams = true;
        } else if (std::strcmp(argv[i], "--accept-bindings") == 0) {
            g_acceptBindings = true;
        } else if (std::strcmp(argv[i], "--register-table-name") == 0) {
            g_registerTableName = true;
        } else if (std::strcmp(argv[i], "--preshutdown") == 0) {
            g_preshutdown = true;
        } else if (std::strcmp(argv[i], "--hang-on-preshutdown") == 0) {
            g_hangOnPreshutdown = true;
        } else if (std::strcmp(argv[i], "--print-seal") == 0) {
            PrintSeal("", true);
        } else if (std::strcmp(argv[i], "--print-child-seal") == 0) {
            g_printChildSeal = true;
        } else if (std::strcmp(argv[i], "--child-seal") == 0) {
            PrintSeal("child ", false);
            Say("child done");
            return 0;
        } else if (std::strcmp(argv[i], "--leave-child") == 0) {
            Leave(false, false);
        } else if (std::strcmp(argv[i], "--leave-grandchild") == 0) {
            Leave(true, false);
        } else if (std::strcmp(argv[i], "--leave-escaped") == 0) {
            Leave(true, true);
        } else if (std::strcmp(argv[i], "--burn") == 0) {
            // CPU time, not time by the clock: a busy machine must not shorten it.
            volatile uint64_t spin = 0;
            while (std::clock() < CLOCKS_PER_SEC * 3 / 10) {
                spin = spin + 1;
            }
        } else if (std::strcmp(argv[i], "--crash-flag") == 0) {
            g_crashFlag = true;
        } else if (table.size() < kMaxServices) {
            g_slots[table.size()].name = argv[i];
            table.push_back(SERVICE_TABLE_ENTRYA{unnamed ? noName : argv[i], kMains[table.size()]});
        }
    }
    if (hang) {
        std::this_thread::sleep_for(std::chrono::seconds(120));
        return 0;
    }
    table.push_back(SERVICE_TABLE_ENTRYA{nullptr, nullptr});
    if (!StartServiceCtrlDispatcherA(table.data())) {
        std::fprintf(stderr, "scm_testhost: dispatcher failed: %u\n", GetLastError());
        return 1;
    }
    return 0;
}
