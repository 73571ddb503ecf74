// The debug library: stands in for the service control manager so that a service host
// runs its services in the foreground on a console.
//
// DebugStartServiceCtrlDispatcher starts every service of the table on a thread of its
// own with its start arguments (the service name first) and then serves controls on the
// calling thread, as the system's dispatcher does: commands typed on standard input and
// Ctrl-C become control requests for the services' handlers. It returns when every
// service has stopped. Every status report is printed as one line on standard error.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "win32/win32.h"

#if defined(_WIN32)
#define TRACEHOST_EXPORT extern "C" __declspec(dllexport)
#else
#include <poll.h>
#include <unistd.h>
#define TRACEHOST_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

struct Service {
    std::string name;
    LPSERVICE_MAIN_FUNCTIONA main = nullptr;
    LPHANDLER_FUNCTION handler = nullptr;
    DWORD state = SERVICE_START_PENDING;
    DWORD accepted = 0;
    bool finished = false;  // its ServiceMain has returned
};

// A control request: the code, and the service it is for (empty: every service).
struct Command {
    DWORD code;
    std::string service;
    bool all;  // Ctrl-C: a stop for every service, whatever it accepts
};

// The dispatcher's state. It lives as long as the process: the input reader may still be
// blocked on standard input when the dispatcher has returned.
struct Dispatcher {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Service>> services;  // fixed once the dispatcher runs
    std::deque<Command> commands;
    bool running = false;
    bool stopRequested = false;  // a Ctrl-C or the end of input has been turned into stops
};

Dispatcher& State() {
    static Dispatcher* d = new Dispatcher;  // never freed, see above
    return *d;
}

std::mutex g_outputMutex;

void Say(const std::string& line) {
    std::lock_guard lock(g_outputMutex);
    std::fputs(("tracehost: " + line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

bool SameName(const std::string& a, const std::string& b) {
    return CompareStringA(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, a.c_str(), -1, b.c_str(), -1) ==
           CSTR_EQUAL;
}

const char* StateName(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED:
            return "STOPPED";
        case SERVICE_START_PENDING:
            return "START_PENDING";
        case SERVICE_STOP_PENDING:
            return "STOP_PENDING";
        case SERVICE_RUNNING:
            return "RUNNING";
        case SERVICE_CONTINUE_PENDING:
            return "CONTINUE_PENDING";
        case SERVICE_PAUSE_PENDING:
            return "PAUSE_PENDING";
        case SERVICE_PAUSED:
            return "PAUSED";
        default:
            return nullptr;
    }
}

std::string AcceptedNames(DWORD accepted) {
    std::string names;
    const std::pair<DWORD, const char*> flags[] = {
        {SERVICE_ACCEPT_STOP, "STOP"},
        {SERVICE_ACCEPT_PAUSE_CONTINUE, "PAUSE_CONTINUE"},
        {SERVICE_ACCEPT_SHUTDOWN, "SHUTDOWN"}};
    for (const auto& [flag, name] : flags) {
        if (accepted & flag) {
            names += names.empty() ? name : std::string("|") + name;
            accepted &= ~flag;
        }
    }
    if (accepted != 0) {
        char rest[16];
        std::snprintf(rest, sizeof rest, "0x%X", static_cast<unsigned>(accepted));
        names += names.empty() ? rest : std::string("|") + rest;
    }
    return names.empty() ? "none" : names;
}

const char* ControlName(DWORD code) {
    switch (code) {
        case SERVICE_CONTROL_STOP:
            return "stop";
        case SERVICE_CONTROL_PAUSE:
            return "pause";
        case SERVICE_CONTROL_CONTINUE:
            return "continue";
        case SERVICE_CONTROL_INTERROGATE:
            return "interrogate";
        case SERVICE_CONTROL_SHUTDOWN:
            return "shutdown";
        default:
            return "control";
    }
}

// Whether a service in its current state takes the control, as the service manager
// decides before it calls a handler; the reason when it does not.
const char* Refusal(const Service& s, DWORD code) {
    if (s.state == SERVICE_STOPPED || s.finished) {
        return "is stopped";
    }
    if (s.handler == nullptr) {
        return "has no control handler yet";
    }
    switch (code) {
        case SERVICE_CONTROL_STOP:
            return (s.accepted & SERVICE_ACCEPT_STOP) ? nullptr : "does not accept stop";
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
            return (s.accepted & SERVICE_ACCEPT_PAUSE_CONTINUE)
                       ? nullptr
                       : "does not accept pause and continue";
        case SERVICE_CONTROL_SHUTDOWN:
            return (s.accepted & SERVICE_ACCEPT_SHUTDOWN) ? nullptr : "does not accept shutdown";
        default:
            return nullptr;
    }
}

void Post(Command command) {
    Dispatcher& d = State();
    std::lock_guard lock(d.mutex);
    d.commands.push_back(std::move(command));
    d.changed.notify_all();
}

void PrintHelp() {
    Say("commands (the service name is optional; without it the command goes to every "
        "service):\n"
        "  stop [name]         pause [name]      continue [name]\n"
        "  interrogate [name]  shutdown [name]   control N [name]  (N from 128 to 255)\n"
        "  help\n"
        "Ctrl-C stops every service; a second Ctrl-C ends the process.");
}

// One line of input: a command for the dispatcher, help, or a complaint.
void ParseLine(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    if (!(words >> verb)) {
        return;
    }
    Command command{0, "", false};
    const std::pair<const char*, DWORD> verbs[] = {{"stop", SERVICE_CONTROL_STOP},
                                                   {"pause", SERVICE_CONTROL_PAUSE},
                                                   {"continue", SERVICE_CONTROL_CONTINUE},
                                                   {"interrogate", SERVICE_CONTROL_INTERROGATE},
                                                   {"shutdown", SERVICE_CONTROL_SHUTDOWN}};
    bool known = false;
    for (const auto& [name, code] : verbs) {
        if (SameName(verb, name)) {
            command.code = code;
            known = true;
        }
    }
    if (SameName(verb, "help") || verb == "?") {
        PrintHelp();
        return;
    }
    if (SameName(verb, "control")) {
        std::string number;
        words >> number;
        char* end = nullptr;
        const unsigned long code = std::strtoul(number.c_str(), &end, 10);
        if (number.empty() || *end != '\0' || code < 128 || code > 255) {
            Say("control needs a code from 128 to 255, not '" + number + "'");
            return;
        }
        command.code = static_cast<DWORD>(code);
        known = true;
    }
    if (!known) {
        Say("unknown command '" + verb + "' (try help)");
        return;
    }
    words >> command.service;
    std::string extra;
    if (words >> extra) {
        Say("unexpected '" + extra + "' after the service name (try help)");
        return;
    }
    Post(std::move(command));
}

// The end of standard input (a script's here-document, </dev/null, Ctrl-D) ends the run as
// Ctrl-C does: a stop to every service once each can take it, so that a script that runs
// a host this way is not left waiting for ever. A service that is still starting has no
// handler or is in START_PENDING: the stop waits for it.
void StopEveryServiceAtEndOfInput() {
    Dispatcher& d = State();
    {
        std::unique_lock lock(d.mutex);
        d.changed.wait(lock, [&] {
            return !d.running ||
                   std::all_of(d.services.begin(), d.services.end(), [](const auto& s) {
                       return s->finished ||
                              (s->handler != nullptr && s->state != SERVICE_START_PENDING);
                   });
        });
        if (!d.running || d.stopRequested) {
            return;
        }
        d.stopRequested = true;
    }
    Say("standard input ended: stopping every service");
    Post(Command{SERVICE_CONTROL_STOP, "", true});
}

// Reads commands from standard input for as long as there is input, then stops every
// service.
void ReadInput() {
#if defined(_WIN32)
    std::string line;
    while (std::getline(std::cin, line)) {
        ParseLine(line);
    }
    StopEveryServiceAtEndOfInput();
#else
    std::string pending;
    char buffer[512];
    for (;;) {
        pollfd p{0, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
            ParseLine(pending.substr(0, eol));
            pending.erase(0, eol + 1);
        }
    }
    if (!pending.empty()) {
        ParseLine(pending);  // a last line without its newline
    }
    StopEveryServiceAtEndOfInput();
#endif
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    Dispatcher& d = State();
    {
        std::lock_guard lock(d.mutex);
        if (!d.running || d.stopRequested) {
            return FALSE;  // a second Ctrl-C: the process ends as usual
        }
        d.stopRequested = true;
    }
    Say("Ctrl-C: stopping every service (press it again to end the process)");
    Post(Command{SERVICE_CONTROL_STOP, "", true});
    return TRUE;
}

void RunService(Service* service) {
    std::vector<char> name(service->name.begin(), service->name.end());
    name.push_back('\0');
    LPSTR argv[] = {name.data(), nullptr};
    service->main(1, argv);
    Dispatcher& d = State();
    std::lock_guard lock(d.mutex);
    service->finished = true;
    d.changed.notify_all();
}

// Carries out one command on the dispatcher's thread; the handlers run here, unlocked.
void Execute(const Command& command) {
    Dispatcher& d = State();
    std::vector<std::pair<std::string, LPHANDLER_FUNCTION>> targets;
    {
        std::unique_lock lock(d.mutex);
        bool matched = command.service.empty();
        for (const auto& s : d.services) {
            if (!command.service.empty() && !SameName(s->name, command.service)) {
                continue;
            }
            matched = true;
            const char* refusal = Refusal(*s, command.code);
            if (command.all && refusal != nullptr && s->handler != nullptr &&
                s->state != SERVICE_STOPPED && !s->finished) {
                refusal = nullptr;  // Ctrl-C stops even a service that does not accept stop
            }
            if (refusal != nullptr) {
                if (!command.service.empty() || command.code != SERVICE_CONTROL_STOP ||
                    (s->state != SERVICE_STOPPED && !s->finished)) {
                    lock.unlock();
                    Say(s->name + " " + refusal + ": " + ControlName(command.code) + " not sent");
                    lock.lock();
                }
                continue;
            }
            targets.emplace_back(s->name, s->handler);
        }
        if (!matched) {
            lock.unlock();
            Say("no service named '" + command.service + "' in this host");
            return;
        }
    }
    for (const auto& [name, handler] : targets) {
        Say(std::string(ControlName(command.code)) +
            (command.code >= 128 ? " " + std::to_string(command.code) : "") + " -> " + name);
        handler(command.code);
    }
}

}  // namespace

TRACEHOST_EXPORT BOOL WINAPI DebugStartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYA* table) {
    if (table == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Dispatcher& d = State();
    {
        std::lock_guard lock(d.mutex);
        if (d.running) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
        d.services.clear();
        d.commands.clear();
        d.stopRequested = false;
        for (const SERVICE_TABLE_ENTRYA* e = table; e->lpServiceName != nullptr; ++e) {
            if (e->lpServiceProc == nullptr) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            auto s = std::make_unique<Service>();
            s->name = e->lpServiceName;
            s->main = e->lpServiceProc;
            d.services.push_back(std::move(s));
        }
        d.running = true;
    }
    static std::once_flag inputStarted;
    std::call_once(inputStarted, [] { std::thread(ReadInput).detach(); });
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    Say("running " + std::to_string(d.services.size()) + " service(s); type help for commands");

    std::vector<std::thread> threads;
    for (const auto& s : d.services) {
        threads.emplace_back(RunService, s.get());
    }
    for (;;) {
        std::unique_lock lock(d.mutex);
        d.changed.wait(lock, [&] {
            return !d.commands.empty() || std::all_of(d.services.begin(), d.services.end(),
                                                      [](const auto& s) { return s->finished; });
        });
        if (d.commands.empty()) {
            break;
        }
        const Command command = std::move(d.commands.front());
        d.commands.pop_front();
        lock.unlock();
        Execute(command);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    {
        std::lock_guard lock(d.mutex);
        d.running = false;
    }
    Say("every service has stopped");
    return TRUE;
}

TRACEHOST_EXPORT SERVICE_STATUS_HANDLE WINAPI
DebugRegisterServiceCtrlHandler(LPCSTR name, LPHANDLER_FUNCTION handler) {
    Dispatcher& d = State();
    std::lock_guard lock(d.mutex);
    if (name != nullptr && handler != nullptr) {
        for (const auto& s : d.services) {
            if (SameName(s->name, name)) {
                s->handler = handler;
                d.changed.notify_all();
                return reinterpret_cast<SERVICE_STATUS_HANDLE>(s.get());
            }
        }
    }
    SetLastError(handler == nullptr ? ERROR_INVALID_PARAMETER : ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
}

TRACEHOST_EXPORT BOOL WINAPI DebugSetServiceStatus(SERVICE_STATUS_HANDLE handle,
                                                   LPSERVICE_STATUS status) {
    Dispatcher& d = State();
    std::string line;
    {
        std::lock_guard lock(d.mutex);
        const auto found = std::find_if(d.services.begin(), d.services.end(), [&](const auto& s) {
            return reinterpret_cast<SERVICE_STATUS_HANDLE>(s.get()) == handle;
        });
        if (handle == nullptr || found == d.services.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        const char* state = status != nullptr ? StateName(status->dwCurrentState) : nullptr;
        if (state == nullptr) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        Service& s = **found;
        s.state = status->dwCurrentState;
        s.accepted = status->dwControlsAccepted;
        line = s.name + ": " + state + ", accepts " + AcceptedNames(s.accepted) + ", check point " +
               std::to_string(status->dwCheckPoint) + ", wait hint " +
               std::to_string(status->dwWaitHint) + " ms";
        if (status->dwWin32ExitCode != NO_ERROR) {
            line += ", exit code " + std::to_string(status->dwWin32ExitCode);
            if (status->dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
                line += " (service code " + std::to_string(status->dwServiceSpecificExitCode) + ")";
            }
        }
        d.changed.notify_all();
    }
    Say(line);
    return TRUE;
}
