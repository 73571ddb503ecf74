// winsvc_sample_driver EXE NAME INSTALL KEY VALUE DESCRIPTION [--failure-actions]
// winsvc_sample_driver --remove EXE NAME REMOVE
// The whole life of a sample Windows service through the service-manager calls, the same
// on both builds (kvetto-scm on Linux, Wine's manager under wine64): the program installs
// itself with its own switch, starts, counts in its registry key, pauses (the count
// stands still), continues (it counts again) and stops with exit code 0; then (--remove,
// once its log has been read while its event source is still registered) it removes
// itself. Prints "ok N - ..." per check and exits 1 at the first that fails.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/win32.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace {

// Number of the last check printed; Pass raises it before printing, so the first line is "ok 1".
int passed = 0;

// Ends the whole program, so callers need no error path after it. The last error belongs to the
// failure only if a system call failed just before; for a plain comparison it is whatever an
// earlier call left.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "FAILED: %s (last error %lu)\n", what.c_str(),
                 static_cast<unsigned long>(GetLastError()));
    std::exit(1);
}

void Pass(const std::string& what) {
    std::printf("ok %d - %s\n", ++passed, what.c_str());
    // Flushed so that each line appears at once, also when the output goes to a pipe.
    std::fflush(stdout);
}

// Runs the program with one switch and returns its exit status.
int RunProgram(const char* program, const char* option) {
    // Empties the buffer first, so that the child's output comes after the lines already printed.
    std::fflush(stdout);
#if defined(_WIN32)
    // Waits for the child and gives its exit code, or -1 if it could not be started.
    const intptr_t status = _spawnl(_P_WAIT, program, program, option, nullptr);
    return static_cast<int>(status);
#else
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(option), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so any value but 0 means that no child was
    // started.
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
        return -1;
    }
    int status = 0;
    // A child ended by a signal has no exit code and counts as -1, which callers treat as a
    // failure like any other nonzero result.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
#endif
}

// A failed query ends the program, so a returned value is a real state.
DWORD State(SC_HANDLE service) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) {
        Fail("QueryServiceStatus");
    }
    return status.dwCurrentState;
}

// Polls 50 times per second of the limit: 20 seconds make 1000 tries, 20 ms apart. A state that
// passes between two tries can be missed, so wait only for states that last.
bool WaitState(SC_HANDLE service, DWORD wanted, int seconds) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (State(service) == wanted) {
            return true;
        }
        Sleep(20);
    }
    return false;
}

// The DWORD value of HKLM\key, or -1 while it is not there.
long long Counter(const char* key, const char* value) {
    // Opened anew on each call, so a key that the service creates later is noticed.
    HKEY hkey = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &hkey) != ERROR_SUCCESS) {
        return -1;
    }
    DWORD data = 0;
    DWORD size = sizeof(data);
    DWORD type = 0;
    const LSTATUS result =
        RegQueryValueExA(hkey, value, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size);
    RegCloseKey(hkey);
    // The wider signed type holds every DWORD and leaves -1 free for "not there", which is below
    // any real count.
    return result == ERROR_SUCCESS && type == REG_DWORD ? static_cast<long long>(data) : -1;
}

// The count must be strictly greater than the floor. A missing value reads as -1 and so never
// passes a floor of 0.
bool WaitCounterAbove(const char* key, const char* value, long long floor, int seconds) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (Counter(key, value) > floor) {
            return true;
        }
        Sleep(20);
    }
    return false;
}

// A successful ControlService only means that the control was delivered; the service may still be
// in a pending state. So this waits up to 20 seconds for the lasting state and names the state it
// found if that does not come.
void Control(SC_HANDLE service, DWORD control, DWORD settled, const char* what) {
    SERVICE_STATUS status{};
    if (!ControlService(service, control, &status)) {
        Fail(std::string(what) + ": ControlService");
    }
    if (!WaitState(service, settled, 20)) {
        Fail(std::string(what) + ": the service did not settle (state " +
             std::to_string(State(service)) + ")");
    }
}

}  // namespace

int Remove(const char* program, const char* name, const char* option) {
    if (RunProgram(program, option) != 0) {
        Fail(std::string("the program's ") + option + " did not exit with 0");
    }
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        Fail("OpenSCManagerA");
    }
    SC_HANDLE service = OpenServiceA(manager, name, SERVICE_QUERY_STATUS);
    // Here the failed open is the wanted result, and only with this error. Another one, such as
    // denied access, would not prove that the service is gone.
    if (service != nullptr || GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
        Fail(std::string("the service is still there after ") + option);
    }
    CloseServiceHandle(manager);
    Pass(std::string(option) + " removes the service");
    return 0;
}

int main(int argc, char** argv) {
    // Tested first, because its five arguments would be refused by the count check below.
    if (argc == 5 && std::strcmp(argv[1], "--remove") == 0) {
        return Remove(argv[2], argv[3], argv[4]);
    }
    // Seven entries are the plain form and eight add the switch, which must then be spelled
    // exactly. Wrong usage exits with 2, a failed check with 1.
    if (argc < 7 || argc > 8 || (argc == 8 && std::strcmp(argv[7], "--failure-actions") != 0)) {
        std::fputs(
            "usage: winsvc_sample_driver EXE NAME INSTALL KEY VALUE DESCRIPTION "
            "[--failure-actions]\n       winsvc_sample_driver --remove EXE NAME REMOVE\n",
            stderr);
        return 2;
    }
    const char* program = argv[1];
    const char* name = argv[2];
    const char* key = argv[4];
    const char* value = argv[5];
    const std::string description = argv[6];
    const bool failureActions = argc == 8;

    if (RunProgram(program, argv[3]) != 0) {
        Fail(std::string("the program's ") + argv[3] + " did not exit with 0");
    }
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        Fail("OpenSCManagerA");
    }
    SC_HANDLE service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
    if (service == nullptr) {
        Fail(std::string("OpenServiceA after ") + argv[3]);
    }
    // The call fills in a structure and places the strings it points to behind it in the same
    // buffer. Hence the extra room, the alignment for the structure, and the need to keep the
    // buffer while config is in use.
    alignas(QUERY_SERVICE_CONFIGA) BYTE configBuffer[8192];
    auto* config = reinterpret_cast<LPQUERY_SERVICE_CONFIGA>(configBuffer);
    DWORD needed = 0;
    if (!QueryServiceConfigA(service, config, sizeof(configBuffer), &needed)) {
        Fail("QueryServiceConfigA");
    }
    // The service must start on demand only, and its image path must contain the service's name.
    if (config->dwStartType != SERVICE_DEMAND_START ||
        std::strstr(config->lpBinaryPathName, name) == nullptr) {
        Fail(std::string("registration: start type ") + std::to_string(config->dwStartType) +
             ", image " + config->lpBinaryPathName);
    }
    alignas(SERVICE_DESCRIPTIONA) BYTE descriptionBuffer[8192];
    if (!QueryServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, descriptionBuffer,
                              sizeof(descriptionBuffer), &needed)) {
        Fail("QueryServiceConfig2A(SERVICE_CONFIG_DESCRIPTION)");
    }
    // The pointer is null when a service has no description, so it is tested before the
    // comparison.
    const char* stored = reinterpret_cast<LPSERVICE_DESCRIPTIONA>(descriptionBuffer)->lpDescription;
    if (stored == nullptr || description != stored) {
        Fail("description: '" + std::string(stored ? stored : "(none)") + "'");
    }
    if (failureActions) {
        alignas(SERVICE_FAILURE_ACTIONSA) BYTE actionsBuffer[8192];
        if (!QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, actionsBuffer,
                                  sizeof(actionsBuffer), &needed)) {
#if defined(_WIN32)
            // Wine's manager takes failure actions but does not give them back.
            if (GetLastError() == ERROR_INVALID_LEVEL) {
                // Only a note: the run goes on, but the failure actions stay unchecked on such a
                // manager.
                std::printf("note - this manager does not give failure actions back (124)\n");
            } else
#endif
            {
                // Under _WIN32 this block is the else branch of the check above; elsewhere it runs
                // for any failure of the query.
                Fail("QueryServiceConfig2A(SERVICE_CONFIG_FAILURE_ACTIONS)");
            }
        } else {
            const auto* actions = reinterpret_cast<LPSERVICE_FAILURE_ACTIONSA>(actionsBuffer);
            // The count is tested first, so the array is read only if it has entries. The delay is
            // in milliseconds and the reset period in seconds: restart after 1 second, and reset
            // the failure count after 86400 seconds, one day.
            if (actions->cActions != 2 || actions->lpsaActions[0].Type != SC_ACTION_RESTART ||
                actions->lpsaActions[0].Delay != 1000 || actions->dwResetPeriod != 86400) {
                Fail("failure actions as the installer set them");
            }
        }
    }
    if (State(service) != SERVICE_STOPPED) {
        Fail("a new service is not STOPPED");
    }
    Pass(std::string(argv[3]) + " registers the service as its program asked");

    if (!StartServiceA(service, 0, nullptr)) {
        Fail("StartServiceA");
    }
    if (!WaitState(service, SERVICE_RUNNING, 20)) {
        Fail("the service did not reach RUNNING");
    }
    // With a floor of 0 the service must have counted to at least 1 within 20 seconds.
    if (!WaitCounterAbove(key, value, 0, 20)) {
        Fail(std::string("the service does not count in ") + key + "\\" + value);
    }
    Pass("the service starts and works");

    Control(service, SERVICE_CONTROL_PAUSE, SERVICE_PAUSED, "pause");
    // A work item under way when the pause came may still add one.
    Sleep(200);
    // This reading is the reference: 400 ms later the count must be the same, and after the
    // continue it must rise above it. If it stands at 12, the later wait needs 13 or more.
    const long long paused = Counter(key, value);
    Sleep(400);
    if (Counter(key, value) != paused) {
        Fail("the count went on while the service was paused");
    }
    Pass("pause: PAUSED, and the work stands still");

    Control(service, SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING, "continue");
    if (!WaitCounterAbove(key, value, paused, 20)) {
        Fail("the count did not go on after the continue");
    }
    Pass("continue: RUNNING, and the work goes on");

    Control(service, SERVICE_CONTROL_STOP, SERVICE_STOPPED, "stop");
    SERVICE_STATUS status{};
    QueryServiceStatus(service, &status);
    // A service that ended with an error is STOPPED as well; only the exit code shows an orderly
    // stop.
    if (status.dwWin32ExitCode != NO_ERROR) {
        Fail("the stop's exit code is " + std::to_string(status.dwWin32ExitCode));
    }
    Pass("stop: STOPPED with exit code 0");

    // The handles are closed but the service stays registered, for the separate run with --remove.
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return 0;
}
