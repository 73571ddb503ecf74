// The verbs that act on a running system: start, stop, restart, pause, continue,
// interrogate, control and shutdown.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sctool/Output.h"
#include "sctool/ScCalls.h"
#include "sctool/ScText.h"
#include "sctool/VerbHandlers.h"
#include "win32/service_state.h"

namespace kvsc {

namespace {

// Waits until a service has stopped, with a progress line on standard error; false when
// the time is up (the last status in `status`).
bool WaitStopped(SC_HANDLE service, const std::string& name, int timeoutSeconds,
                 SERVICE_STATUS& status) {
    // The deadline is fixed once on the steady clock, so changes to the system time neither
    // shorten nor stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    std::fprintf(stderr, "kvetto-sc: waiting for %s to stop (%d s at most)", name.c_str(),
                 timeoutSeconds);
    std::fflush(stderr);
    auto dot = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        // The status is asked for before the time is checked, so even a timeout of 0 s gets one
        // look at the service.
        if (!QueryServiceStatus(service, &status)) {
            std::fprintf(stderr, "\n");
            return false;
        }
        if (!kvwin32::IsActive(status)) {
            // This ends the progress line; the two failing exits print a bare line break, so that
            // the next message starts on a line of its own.
            std::fprintf(stderr, " stopped\n");
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            std::fprintf(stderr, "\n");
            return false;
        }
        if (now >= dot) {
            std::fputc('.', stderr);
            std::fflush(stderr);
            // The next dot counts from now and not from the last due time, so a slow query is
            // followed by one dot and not by a burst of them.
            dot = now + std::chrono::milliseconds(500);
        }
        // The service is polled about fifty times a second, which lets a quick stop return
        // quickly; the dots keep their own, slower pace.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Fail for a refused stop; for 1051 also which running services depend on the service and
// how to stop them with it.
int FailStop(SC_HANDLE service, const std::string& name, bool restarting) {
    // The code is taken before Fail runs, because calls made while reporting may replace the
    // thread's last error.
    const DWORD code = GetLastError();
    const int status = Fail("ControlService " + name);
    if (code != ERROR_DEPENDENT_SERVICES_RUNNING) {
        return status;
    }
    std::vector<DependentService> dependents;
    std::string names;
    if (RunningDependents(service, dependents)) {
        for (const DependentService& dependent : dependents) {
            // The first name opens the bracket and later ones follow a comma: A and B give " (A,
            // B)". With no names the string stays empty, and the message below reads on without a
            // list.
            names += (names.empty() ? " (" : ", ") + Printable(dependent.name);
        }
        names += names.empty() ? "" : ")";
    }
    // The advice names the stop verb even during a restart, as Restart goes through Stop, which
    // does not touch the dependents; the user is then told to start the service afterwards.
    std::fprintf(stderr,
                 "kvetto-sc: running services depend on %s%s: stop them first, or let "
                 "kvetto-sc do it with stop %s --with-dependents%s\n",
                 Printable(name).c_str(), names.c_str(), Printable(name).c_str(),
                 restarting ? " and then start it" : "");
    return status;
}

// Stops a service and, unless told not to, waits until it has.
// `restarting`: the stop of a restart, which prints nothing of its own.
int Stop(SC_HANDLE service, const std::string& name, const Switches& switches, bool restarting) {
    // ControlService fills this in first and WaitStopped overwrites it with each later status.
    // With noWait the printed status is therefore the one returned with the control, which may
    // still be a pending stop.
    SERVICE_STATUS s{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &s)) {
        return FailStop(service, name, restarting);
    }
    if (!switches.noWait && !WaitStopped(service, name, switches.timeoutSeconds, s)) {
        if (kvwin32::IsActive(s) && s.dwCurrentState != 0) {
            std::fprintf(stderr, "kvetto-sc: %s has not stopped within %d s (state %s)\n",
                         name.c_str(), switches.timeoutSeconds, StateName(s.dwCurrentState));
            // An exit status holds only 8 bits, so the Windows code is reduced to fit: 1053 % 256
            // gives 29.
            return static_cast<int>(ERROR_SERVICE_REQUEST_TIMEOUT % 256);
        }
        return Fail("QueryServiceStatus " + name);
    }
    if (!restarting) {
        PrintStatus(name, s, nullptr);
    }
    return 0;
}

// Stops the running services that depend on a service, each waited for, and then the
// service; names each dependent as it has stopped.
int StopWithDependents(const Opened& opened, const std::string& name, const Switches& switches) {
    StopOutcome outcome;
    // The qualified name reaches the function declared in kvsc itself; without it, this function
    // would hide that one. It returns its error code and puts the names of the stopped dependents,
    // and of the service it failed at, in outcome.
    const DWORD code = kvsc::StopWithDependents(opened.manager, name,
                                                std::chrono::seconds(switches.timeoutSeconds),
                                                !switches.noWait, outcome);
    // These are printed before the code is looked at, so the user also learns which dependents are
    // already down when a later stop fails.
    for (const DependentService& dependent : outcome.stopped) {
        std::printf("Stopped %s (%s), which depends on %s\n", dependent.name.c_str(),
                    dependent.displayName.c_str(), name.c_str());
    }
    if (code == ERROR_SERVICE_REQUEST_TIMEOUT) {
        std::fprintf(stderr, "kvetto-sc: %s has not stopped within %d s\n",
                     outcome.failedAt.c_str(), switches.timeoutSeconds);
        return StatusOf(code);
    }
    if (code != ERROR_SUCCESS) {
        // The code came back as a return value, while Fail is given only a text and elsewhere
        // follows a call that sets the last error; it is put there first.
        SetLastError(code);
        return Fail("Stopping " + outcome.failedAt);
    }
    SERVICE_STATUS s{};
    if (!QueryServiceStatus(opened.service, &s)) {
        return Fail("QueryServiceStatus " + name);
    }
    PrintStatus(name, s, nullptr);
    return 0;
}

// Starts a service with its arguments and shows the state it reports then.
int Start(SC_HANDLE service, const std::string& name, const std::vector<std::string>& args) {
    // The pointers borrow the text of args, which must stay unchanged until StartServiceA returns.
    std::vector<LPCSTR> pointers;
    for (const std::string& arg : args) {
        pointers.push_back(arg.c_str());
    }
    if (!StartServiceA(service, static_cast<DWORD>(pointers.size()), pointers.data())) {
        return Fail("StartService " + name);
    }
    SERVICE_STATUS s{};
    QueryServiceStatus(service, &s);
    // Nothing waits for the service to come up, so the state shown may still be a pending start.
    PrintStatus(name, s, nullptr);
    return 0;
}

// Stops the service only if it is active, since a stop control sent to a stopped one would fail
// and keep it from being started. A failed stop ends the restart with that stop's exit status.
int Restart(SC_HANDLE service, const std::string& name, const Switches& switches) {
    SERVICE_STATUS s{};
    if (!QueryServiceStatus(service, &s)) {
        return Fail("QueryServiceStatus " + name);
    }
    if (kvwin32::IsActive(s)) {
        const int stopped = Stop(service, name, switches, true);
        if (stopped != 0) {
            return stopped;
        }
    }
    // The service is started with no arguments, whatever it was started with before.
    return Start(service, name, {});
}

// Sends nothing itself: it stores the work in call.run and returns 0 for a well-formed command.
// The name and code are captured by value, so the stored function does not depend on the
// invocation still being there.
int SendControl(const Invocation& invocation, Call& call, DWORD code) {
    call.run = [name = invocation.Name(), code](const Opened& opened) {
        SERVICE_STATUS s{};
        if (!ControlService(opened.service, code, &s)) {
            return Fail("ControlService " + name);
        }
        PrintStatus(name, s, nullptr);
        return 0;
    };
    return 0;
}

}  // namespace

// Needs at least one argument, as the copy begins after the first: with the arguments svc, a and
// b, the service is started with a and b.
int HandleStart(const Invocation& invocation, Call& call) {
    call.run = [name = invocation.Name(), args = std::vector<std::string>(
                                              invocation.args.begin() + 1, invocation.args.end())](
                   const Opened& opened) { return Start(opened.service, name, args); };
    return 0;
}

// Picks the kind of stop when the call runs. Both kinds honour noWait and timeoutSeconds from the
// copied switches.
int HandleStop(const Invocation& invocation, Call& call) {
    call.run = [name = invocation.Name(), switches = invocation.switches](const Opened& opened) {
        return switches.withDependents ? StopWithDependents(opened, name, switches)
                                       : Stop(opened.service, name, switches, false);
    };
    return 0;
}

int HandleRestart(const Invocation& invocation, Call& call) {
    call.run = [name = invocation.Name(), switches = invocation.switches](const Opened& opened) {
        return Restart(opened.service, name, switches);
    };
    return 0;
}

// Like the other verbs that go through SendControl, this prints the status returned with the
// control and does not wait for the service to reach the new state.
int HandlePause(const Invocation& invocation, Call& call) {
    return SendControl(invocation, call, SERVICE_CONTROL_PAUSE);
}

int HandleContinue(const Invocation& invocation, Call& call) {
    return SendControl(invocation, call, SERVICE_CONTROL_CONTINUE);
}

int HandleInterrogate(const Invocation& invocation, Call& call) {
    return SendControl(invocation, call, SERVICE_CONTROL_INTERROGATE);
}

// A custom control: the service's own codes, 128 to 255.
int HandleControl(const Invocation& invocation, Call& call) {
    // The code is the second argument, so the list must hold at least two. It is checked here,
    // before call.run is set, and a bad code never reaches a service.
    const std::string& text = invocation.args[1];
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Text left after the number is refused, as in "200x". An empty text converts to 0 and an
    // overflowing number to the limit of long, so the range check refuses both.
    if (*end != '\0' || value < 128 || value > 255) {
        return Usage("control needs a code from 128 to 255");
    }
    return SendControl(invocation, call, static_cast<DWORD>(value));
}

// Works on the manager's handle alone and takes nothing from the invocation.
int HandleShutdown(const Invocation&, Call& call) {
    call.run = [](const Opened& opened) {
        // The notice is printed first, as the call may take a while, and on standard error, which
        // leaves standard output to the result.
        std::fprintf(stderr, "kvetto-sc: stopping every service and then the manager...\n");
        if (!kvwin32::ShutdownServiceManager(opened.manager)) {
            return Fail("Shutdown");
        }
        std::printf("[SC] Shutdown SUCCESS\n");
        return 0;
    };
    return 0;
}

}  // namespace kvsc
