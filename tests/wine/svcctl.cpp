// svcctl NAME start|stop|pause|continue|CODE: one request to the service manager, for the
// Wine tests (Wine's sc has no pause, continue or custom control).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win32/win32.h"

// Opens the service manager and the named service, sends the one request the verb stands for, and
// ends with 0 when it was accepted, 1 when it failed and 2 for wrong usage. Each step runs only if
// the one before gave a handle, so a failure anywhere leaves `done` FALSE and is reported in one
// place.
int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--help") == 0) {
        std::fputs("usage: svcctl NAME start|stop|pause|continue|CODE\n",
                   argc == 3 ? stdout : stderr);
        return argc == 3 ? 0 : 2;
    }
    const char* name = argv[1];
    const char* verb = argv[2];
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenServiceA(manager, name, SERVICE_ALL_ACCESS) : nullptr;
    BOOL done = FALSE;
    if (service != nullptr) {
        SERVICE_STATUS status{};
        if (std::strcmp(verb, "start") == 0) {
            done = StartServiceA(service, 0, nullptr);
        } else if (std::strcmp(verb, "stop") == 0) {
            done = ControlService(service, SERVICE_CONTROL_STOP, &status);
        } else if (std::strcmp(verb, "pause") == 0) {
            done = ControlService(service, SERVICE_CONTROL_PAUSE, &status);
        } else if (std::strcmp(verb, "continue") == 0) {
            done = ControlService(service, SERVICE_CONTROL_CONTINUE, &status);
        } else {
            // Any other verb is read as a decimal control code: "130" sends control 130, and text
            // without a leading number sends 0.
            done = ControlService(service, static_cast<DWORD>(std::atoi(verb)), &status);
        }
    }
    // Reported before the handles are closed, since closing them may change the last error.
    if (!done) {
        std::fprintf(stderr, "svcctl: %s %s failed: error %lu\n", name, verb,
                     static_cast<unsigned long>(GetLastError()));
    }
    if (service != nullptr) {
        CloseServiceHandle(service);
    }
    if (manager != nullptr) {
        CloseServiceHandle(manager);
    }
    return done ? 0 : 1;
}
