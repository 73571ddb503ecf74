/*
 * Runs two small services through function pointers bound from Tracehost.dll. LoadTracehost has to
 * fill a Library first; RunServices copies it into a global and hands the dispatcher a table with
 * both ServiceMains. Each of these records its thread and argument and then stays in Serve, which
 * registers the handler, reports states and obeys controls. The handlers merely queue control
 * codes, and Serve takes them out on the service's own thread. The recorded values are read
 * without a lock, so ask for them after RunServices has returned.
 */
#include "tests/tracehost/TestServices.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace tracetest {

namespace {

// The mutex guards the control queue, the one part that handlers and the service's thread share.
// The handle and status are touched on the service's thread alone.
struct TestService {
    TestService(const char* n, DWORD a, LPHANDLER_FUNCTION h) : name(n), accepted(a), handler(h) {}
    const char* name;
    DWORD accepted;
    LPHANDLER_FUNCTION handler;
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status{};
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<DWORD> controls;
    DWORD thread = 0;
    std::string argument;
};

Library g_library;
bool g_selfStop = false;

// Declared ahead because the table below needs the handlers' addresses and the handlers in turn
// use the table.
void WINAPI HandlerOne(DWORD code);
void WINAPI HandlerTwo(DWORD code);

TestService g_services[2] = {
    {"SvcOne", SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE, HandlerOne},
    {"SvcTwo", SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, HandlerTwo},
};

void Post(TestService& s, DWORD code) {
    std::lock_guard lock(s.mutex);
    s.controls.push_back(code);
    s.arrived.notify_one();
}

// A handler receives a code but nothing that says which service it is for, so each service has its
// own function tied to its slot in g_services.
void WINAPI HandlerOne(DWORD code) {
    Post(g_services[0], code);
}
void WINAPI HandlerTwo(DWORD code) {
    Post(g_services[1], code);
}

void Report(TestService& s, DWORD state, DWORD checkPoint = 0, DWORD waitHint = 0) {
    s.status.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
    s.status.dwCurrentState = state;
    // While starting, a service accepts no controls; in every other state it announces its full
    // set. SvcOne thus changes from none to stop and pause/continue when it reports RUNNING.
    s.status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : s.accepted;
    s.status.dwCheckPoint = checkPoint;
    s.status.dwWaitHint = waitHint;
    g_library.setStatus(s.handle, &s.status);
}

void Serve(TestService& s) {
    // The name must match the one in RunServices' table, since the library refuses names it does
    // not know.
    s.handle = g_library.registerHandler(s.name, s.handler);
    if (s.handle == nullptr) {
        std::fprintf(stderr, "%s: no handle (error %u)\n", s.name,
                     static_cast<unsigned>(GetLastError()));
        return;
    }
    Report(s, SERVICE_START_PENDING, 1, 2000);
    Report(s, SERVICE_RUNNING);
    if (g_selfStop) {
        Report(s, SERVICE_STOPPED);
        return;
    }
    for (;;) {
        DWORD code;
        {
            std::unique_lock lock(s.mutex);
            // The predicate also covers a control queued before the wait began: the queue is then
            // not empty and the wait returns at once. The lock ends with this block, so new
            // controls can be queued while a state is being reported.
            s.arrived.wait(lock, [&] { return !s.controls.empty(); });
            code = s.controls.front();
            s.controls.pop_front();
        }
        switch (code) {
            case SERVICE_CONTROL_STOP:
            case SERVICE_CONTROL_SHUTDOWN:
                Report(s, SERVICE_STOP_PENDING, 1, 1000);
                Report(s, SERVICE_STOPPED);
                return;
            case SERVICE_CONTROL_PAUSE:
                Report(s, SERVICE_PAUSED);
                break;
            case SERVICE_CONTROL_CONTINUE:
                Report(s, SERVICE_RUNNING);
                break;
            case SERVICE_CONTROL_INTERROGATE:
                // Sends the last status again unchanged, so a paused service answers PAUSED.
                g_library.setStatus(s.handle, &s.status);
                break;
            // User-defined codes end up here; 130, for example, prints "SvcTwo got control 130".
            default:
                std::fprintf(stderr, "%s got control %u\n", s.name, static_cast<unsigned>(code));
                std::fflush(stderr);
                break;
        }
    }
}

void WINAPI MainOne(DWORD argc, LPSTR* argv) {
    g_services[0].thread = GetCurrentThreadId();
    g_services[0].argument = argc > 0 ? argv[0] : "";
    Serve(g_services[0]);
}

void WINAPI MainTwo(DWORD argc, LPSTR* argv) {
    g_services[1].thread = GetCurrentThreadId();
    g_services[1].argument = argc > 0 ? argv[0] : "";
    Serve(g_services[1]);
}

template <typename Fn>
bool Bind(HMODULE library, const char* name, Fn& fn) {
    const FARPROC proc = GetProcAddress(library, name);
    // FARPROC and Fn are different function pointer types of the same size, so the bits are copied
    // over. A null result stays null, and the check below relies on that.
    std::memcpy(&fn, &proc, sizeof fn);
    if (fn == nullptr) {
        std::fprintf(stderr, "Tracehost.dll has no %s\n", name);
    }
    return fn != nullptr;
}

}  // namespace

bool LoadTracehost(Library& library) {
    const HMODULE module = LoadLibraryA("Tracehost.dll");
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load Tracehost.dll (error %u)\n",
                     static_cast<unsigned>(GetLastError()));
        return false;
    }
    // Binding stops at the first export that is not found. The library is not unloaded, so the
    // bound pointers stay usable after this returns.
    return Bind(module, "DebugRegisterServiceCtrlHandler", library.registerHandler) &&
           Bind(module, "DebugSetServiceStatus", library.setStatus) &&
           Bind(module, "DebugStartServiceCtrlDispatcher", library.startDispatcher);
}

BOOL RunServices(const Library& library, bool selfStop) {
    // Both globals must be set before the dispatcher starts, because the service threads read
    // them.
    g_library = library;
    g_selfStop = selfStop;
    // The table takes non-const name pointers, hence arrays instead of literals. The null entry
    // marks its end.
    char one[] = "SvcOne";
    char two[] = "SvcTwo";
    const SERVICE_TABLE_ENTRYA table[] = {{one, MainOne}, {two, MainTwo}, {nullptr, nullptr}};
    return library.startDispatcher(table);
}

DWORD ServiceThread(int index) {
    return g_services[index].thread;
}

// The index, 0 or 1, is not checked. The pointer is good until a later run assigns the argument
// again.
const char* ServiceArgument(int index) {
    return g_services[index].argument.c_str();
}

}  // namespace tracetest
