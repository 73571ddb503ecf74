// The service-manager calls at their edges, with the answers Windows gives: one table, run
// against kvetto-scm on Linux (scm_edges_test) and against Wine's manager by the Windows build
// (scm_edges_wine_test), which runs the rows where Wine answers as Windows does.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "win32/win32.h"

namespace kvtest {

// What a call gave: whether it succeeded, its last error (0 for a success that the row does
// not check it on) and the values of its out-parameters that the row looks at.
struct Answer {
    bool ok = false;
    DWORD error = 0;
    std::vector<DWORD> outs;
    bool operator==(const Answer& other) const {
        return ok == other.ok && error == other.error && outs == other.outs;
    }
};

inline void PrintTo(const Answer& answer, std::ostream* out) {
    *out << (answer.ok ? "succeeded" : "failed") << ", error " << answer.error << ", outs {";
    for (size_t i = 0; i < answer.outs.size(); ++i) {
        *out << (i == 0 ? "" : ", ") << answer.outs[i];
    }
    *out << "}";
}

// A failure's answer records the last error; a success's does not.
inline Answer Result(bool ok, std::vector<DWORD> outs = {}) {
    return Answer{ok, ok ? 0 : GetLastError(), std::move(outs)};
}

// What the rows work on. `hostCommand` gives the command line of a service program with its
// arguments; it is empty where there is none, and the rows that need one do not run.
struct EdgeSetup {
    SC_HANDLE manager = nullptr;      // all access
    SC_HANDLE connectOnly = nullptr;  // SC_MANAGER_CONNECT only
    SC_HANDLE service = nullptr;      // kEdgeName, all access
    std::function<std::string(const std::string&)> hostCommand;
    std::function<std::string(const std::string&)> readRootFile;  // what the host wrote
    std::string imagePath;  // the program of the registered services, an absolute path
};

constexpr const char* kEdgeName = "KvEdgeSvc";
constexpr const char* kEdgeDisplay = "Kvetto edge service";
constexpr const char* kEdgeOtherName = "KvEdgeSvc2";

// How Wine's manager answers a row: as Windows does, otherwise, or not at all (the row
// needs the test host, a Linux program).
enum class Wine { kAgrees, kDiffers, kLinuxOnly };

struct EdgeCase {
    const char* what;
    Wine wine;
    std::function<Answer(const EdgeSetup&)> call;
    Answer expected;
};

namespace edges {

inline DWORD Flag(bool value) {
    return value ? 1 : 0;
}

// Polls until the service leaves the pending states (or 10 s pass); gives the state.
inline DWORD SettledState(SC_HANDLE service) {
    SERVICE_STATUS status{};
    for (int i = 0; i < 1000; ++i) {
        if (!QueryServiceStatus(service, &status) ||
            (status.dwCurrentState != SERVICE_START_PENDING &&
             status.dwCurrentState != SERVICE_STOP_PENDING)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status.dwCurrentState;
}

// Registers a service of the host program, starts it and gives the start's answer with the
// state it settled in; the service is stopped and removed afterwards.
inline Answer StartHosted(const EdgeSetup& setup, const char* name, const std::string& hostArgs,
                          DWORD type) {
    const std::string command = setup.hostCommand(hostArgs);
    SC_HANDLE service = CreateServiceA(setup.manager, name, nullptr, SERVICE_ALL_ACCESS, type,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                       nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) {
        return Answer{false, GetLastError(), {0xDEAD}};  // not the start's answer: a mismatch
    }
    const BOOL started = StartServiceA(service, 0, nullptr);
    Answer answer = Result(started != FALSE);
    answer.outs.push_back(SettledState(service));
    SERVICE_STATUS status{};
    if (started) {
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        SettledState(service);
    }
    DeleteService(service);
    CloseServiceHandle(service);
    return answer;
}

// Registers a service of the host program, starts it, sends it `code` and gives the
// control's answer with the state its status showed; the service is stopped and removed
// afterwards.
inline Answer ControlHosted(const EdgeSetup& setup, const char* name, const std::string& hostArgs,
                            DWORD code) {
    const std::string command = setup.hostCommand(hostArgs);
    SC_HANDLE service =
        CreateServiceA(setup.manager, name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr,
                       nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) {
        return Answer{false, GetLastError(), {0xDEAD}};
    }
    Answer answer{false, 0, {0xDEAD}};
    if (StartServiceA(service, 0, nullptr) && SettledState(service) == SERVICE_RUNNING) {
        SERVICE_STATUS status{};
        const BOOL controlled = ControlService(service, code, &status);
        answer = Result(controlled != FALSE, {status.dwCurrentState});
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        SettledState(service);
    }
    DeleteService(service);
    CloseServiceHandle(service);
    return answer;
}

// ControlService with `code` through a handle of `access` to the registered service.
inline Answer ControlWith(const EdgeSetup& setup, DWORD access, DWORD code) {
    SC_HANDLE service = OpenServiceA(setup.manager, kEdgeName, access);
    if (service == nullptr) {
        return Answer{false, GetLastError(), {0xDEAD}};
    }
    SERVICE_STATUS status{};
    const Answer answer = Result(ControlService(service, code, &status) != FALSE);
    CloseServiceHandle(service);
    return answer;
}

// QueryServiceConfig2A of the preshutdown level: {the timeout, the size it reported}.
inline Answer PreshutdownTimeout(SC_HANDLE service) {
    SERVICE_PRESHUTDOWN_INFO info{0xDEAD};
    DWORD needed = 0;
    const BOOL ok = QueryServiceConfig2A(service, SERVICE_CONFIG_PRESHUTDOWN_INFO,
                                         reinterpret_cast<BYTE*>(&info), sizeof info, &needed);
    return Result(ok != FALSE, {info.dwPreshutdownTimeout, needed});
}

// Tries to register an interactive service under `account`; one that is registered after
// all is removed again.
inline Answer CreateInteractive(const EdgeSetup& setup, DWORD type, const char* account) {
    SC_HANDLE service = CreateServiceA(
        setup.manager, "KvEdgeInteractive", nullptr, SERVICE_ALL_ACCESS,
        type | SERVICE_INTERACTIVE_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
        setup.hostCommand ? setup.hostCommand("x").c_str() : "C:\\windows\\system32\\notepad.exe",
        nullptr, nullptr, nullptr, account, nullptr);
    const Answer answer = Result(service != nullptr);
    if (service != nullptr) {
        DeleteService(service);
        CloseServiceHandle(service);
    }
    return answer;
}

// A name lookup into a buffer of `size` characters: the answer with the size it reported
// and, after a success, whether the buffer holds `expected`.
template <typename Lookup>
Answer LookUpName(Lookup lookup, const EdgeSetup& setup, const char* key, DWORD size,
                  const char* expected) {
    char buffer[64] = "junk";
    DWORD cch = size;
    const BOOL ok = lookup(setup.manager, key, size == 0 ? nullptr : buffer, &cch);
    Answer answer = Result(ok != FALSE, {cch});
    if (ok) {
        answer.outs.push_back(Flag(std::strcmp(buffer, expected) == 0));
    }
    return answer;
}

// EnumServicesStatusA into a buffer whose counts start at 77, so that the row sees what the
// call wrote: {bytes needed, services returned}.
inline Answer EnumInto(SC_HANDLE manager, DWORD type, DWORD state) {
    alignas(ENUM_SERVICE_STATUSA) BYTE buffer[256];
    DWORD needed = 77;
    DWORD returned = 77;
    DWORD resume = 0;
    const BOOL ok =
        EnumServicesStatusA(manager, type, state, reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer),
                            sizeof buffer, &needed, &returned, &resume);
    return Result(ok != FALSE, {needed, returned});
}

// EnumServicesStatusA or ExA with one of its two count pointers null: the answer with the
// other count, which starts at 77 (a call refused for the missing pointer leaves it).
inline Answer EnumWithoutOneCount(SC_HANDLE manager, bool ex, bool withoutNeeded) {
    DWORD other = 77;
    DWORD* needed = withoutNeeded ? nullptr : &other;
    DWORD* returned = withoutNeeded ? &other : nullptr;
    const BOOL ok =
        ex ? EnumServicesStatusExA(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                   nullptr, 0, needed, returned, nullptr, nullptr)
           : EnumServicesStatusA(manager, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, needed,
                                 returned, nullptr);
    return Result(ok != FALSE, {other});
}

// The program path a service's registration holds, as QueryServiceConfigA gives it back.
inline std::string ImagePathOf(SC_HANDLE service) {
    alignas(QUERY_SERVICE_CONFIGA) BYTE buffer[8192];
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
    if (!QueryServiceConfigA(service, config, sizeof buffer, &needed) ||
        config->lpBinaryPathName == nullptr) {
        return "(no answer)";
    }
    return config->lpBinaryPathName;
}

// Registers KvEdgePath with `path` (or with the edge program, then changed to `path` when
// `byChange`), and gives whether the registration holds `path` as given; with `start`, then
// starts it and adds the state it settled in (the start's answer is the row's). Removed
// afterwards.
inline Answer RegisterPath(const EdgeSetup& setup, const char* path, bool byChange, bool start) {
    const char* registered = byChange ? setup.imagePath.c_str() : path;
    SC_HANDLE service =
        CreateServiceA(setup.manager, "KvEdgePath", nullptr, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       registered, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) {
        return Answer{false, GetLastError(), {0xDEAD}};
    }
    Answer answer{true, 0, {}};
    if (byChange &&
        !ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                              path, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        answer = Answer{false, GetLastError(), {}};
    }
    answer.outs.push_back(Flag(ImagePathOf(service) == path));
    if (answer.ok && start) {
        // A manager still starting its auto-start services (Wine's, just after its prefix
        // was made) holds the database lock; a start then waits for it, as callers do.
        BOOL started = FALSE;
        for (int i = 0; i < 100; ++i) {
            started = StartServiceA(service, 0, nullptr);
            if (started || GetLastError() != ERROR_SERVICE_DATABASE_LOCKED) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        answer = Result(started != FALSE, answer.outs);
        answer.outs.push_back(SettledState(service));
        SERVICE_STATUS status{};
        ControlService(service, SERVICE_CONTROL_STOP, &status);
    }
    DeleteService(service);
    CloseServiceHandle(service);
    return answer;
}

// A buffer just too small for all the services, whatever the layout of the records: the
// smallest size that holds them all, found by halving, less one byte. Into it, then the
// rest from the resume point. Gives {fewer than all came in the short buffer, it asked for
// more bytes, a resume point came back, the rest came whole, both parts add up to all}.
inline Answer EnumJustTooSmall(SC_HANDLE manager) {
    DWORD needed = 0;
    DWORD returned = 0;
    DWORD resume = 0;
    const auto enumInto = [&](std::vector<BYTE>& buffer) {
        return EnumServicesStatusA(manager, SERVICE_WIN32, SERVICE_STATE_ALL,
                                   reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer.data()),
                                   static_cast<DWORD>(buffer.size()), &needed, &returned,
                                   &resume) != FALSE;
    };
    EnumServicesStatusA(manager, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed, &returned,
                        &resume);
    std::vector<BYTE> whole(needed + 4096);
    resume = 0;
    if (!enumInto(whole)) {
        return Answer{false, GetLastError(), {0xDEAD}};
    }
    const DWORD all = returned;
    if (all < 2) {
        return Answer{false, ERROR_SERVICE_DOES_NOT_EXIST, {all}};  // nothing to split
    }
    size_t fails = 0;
    size_t holds = whole.size();
    while (holds - fails > 1) {
        std::vector<BYTE> trial(fails + (holds - fails) / 2);
        resume = 0;
        (enumInto(trial) ? holds : fails) = trial.size();
    }
    std::vector<BYTE> shortBuffer(fails);
    resume = 0;
    Answer answer = Result(enumInto(shortBuffer));
    const DWORD part = returned;
    answer.outs = {Flag(part < all), Flag(needed > 0), Flag(resume != 0)};
    answer.outs.push_back(Flag(enumInto(whole)));
    answer.outs.push_back(Flag(part + returned == all));
    return answer;
}

}  // namespace edges

inline std::vector<EdgeCase> EdgeCases() {
    using namespace edges;
    const DWORD displayLength = static_cast<DWORD>(std::strlen(kEdgeDisplay));
    const DWORD nameLength = static_cast<DWORD>(std::strlen(kEdgeName));
    std::vector<EdgeCase> cases{
        // The arguments, checked in the order Windows checks them.
        {"QueryServiceStatusEx checks the level before the handle",
         Wine::kAgrees,
         [](const EdgeSetup&) {
             SERVICE_STATUS_PROCESS process{};
             DWORD needed = 0;
             return Result(QueryServiceStatusEx(nullptr, static_cast<SC_STATUS_TYPE>(1),
                                                reinterpret_cast<BYTE*>(&process), sizeof process,
                                                &needed) != FALSE);
         },
         {false, ERROR_INVALID_LEVEL, {}}},
        {"QueryServiceStatusEx without a place for the size",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             SERVICE_STATUS_PROCESS process{};
             return Result(QueryServiceStatusEx(setup.service, SC_STATUS_PROCESS_INFO,
                                                reinterpret_cast<BYTE*>(&process), sizeof process,
                                                nullptr) != FALSE);
         },
         {false, ERROR_INVALID_ADDRESS, {}}},
        {"OpenServiceA without a name",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             return Result(OpenServiceA(setup.manager, nullptr, SERVICE_QUERY_STATUS) != nullptr);
         },
         {false, ERROR_INVALID_ADDRESS, {}}},
        {"OpenSCManagerA with a database that is none",
         Wine::kAgrees,
         [](const EdgeSetup&) {
             return Result(OpenSCManagerA(nullptr, "DoesNotExist", SC_MANAGER_CONNECT) != nullptr);
         },
         {false, ERROR_INVALID_NAME, {}}},
        {"OpenSCManagerA with the failed-services database",
         Wine::kAgrees,
         [](const EdgeSetup&) {
             return Result(OpenSCManagerA(nullptr, "ServicesFailed", SC_MANAGER_CONNECT) !=
                           nullptr);
         },
         {false, ERROR_DATABASE_DOES_NOT_EXIST, {}}},

        // A success clears the last error.
        {"OpenSCManagerA clears the last error",
         Wine::kDiffers,
         [](const EdgeSetup&) {
             SetLastError(ERROR_ACCESS_DENIED);
             SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
             const Answer answer{manager != nullptr, GetLastError(), {}};
             CloseServiceHandle(manager);
             return answer;
         },
         {true, ERROR_SUCCESS, {}}},
        {"OpenServiceA clears the last error",
         Wine::kDiffers,
         [](const EdgeSetup& setup) {
             SetLastError(ERROR_ACCESS_DENIED);
             SC_HANDLE service = OpenServiceA(setup.manager, kEdgeName, SERVICE_QUERY_STATUS);
             const Answer answer{service != nullptr, GetLastError(), {}};
             CloseServiceHandle(service);
             return answer;
         },
         {true, ERROR_SUCCESS, {}}},

        // The out-parameters of a failure.
        {"EnumServicesStatusA refused for the right leaves no counts",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             return EnumInto(setup.connectOnly, SERVICE_WIN32, SERVICE_STATE_ALL);
         },
         {false, ERROR_ACCESS_DENIED, {0, 0}}},
        {"EnumServicesStatusA checks the type before the right",
         Wine::kAgrees,
         [](const EdgeSetup& setup) { return EnumInto(setup.connectOnly, 0, SERVICE_STATE_ALL); },
         {false, ERROR_INVALID_PARAMETER, {0, 0}}},
        {"EnumServicesStatusA checks the state before the right",
         Wine::kAgrees,
         [](const EdgeSetup& setup) { return EnumInto(setup.connectOnly, SERVICE_WIN32, 0); },
         {false, ERROR_INVALID_PARAMETER, {0, 0}}},
        {"EnumServicesStatusA checks the handle before its out-pointers",
         Wine::kAgrees,
         [](const EdgeSetup&) {
             return Result(EnumServicesStatusA(nullptr, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr,
                                               0, nullptr, nullptr, nullptr) != FALSE);
         },
         {false, ERROR_INVALID_HANDLE, {}}},
        {"EnumServicesStatusExA checks the handle before its out-pointers",
         Wine::kAgrees,
         [](const EdgeSetup&) {
             return Result(EnumServicesStatusExA(nullptr, SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                                 SERVICE_STATE_ALL, nullptr, 0, nullptr, nullptr,
                                                 nullptr, nullptr) != FALSE);
         },
         {false, ERROR_INVALID_HANDLE, {}}},
        {"EnumServicesStatusA on a bad handle leaves no counts",
         Wine::kDiffers,
         [](const EdgeSetup&) { return EnumInto(nullptr, SERVICE_WIN32, SERVICE_STATE_ALL); },
         {false, ERROR_INVALID_HANDLE, {0, 0}}},
        // A call without a place for one of the counts writes neither.
        {"EnumServicesStatusA without a place for the bytes needed leaves the count",
         Wine::kAgrees,
         [](const EdgeSetup& setup) { return EnumWithoutOneCount(setup.manager, false, true); },
         {false, ERROR_INVALID_ADDRESS, {77}}},
        {"EnumServicesStatusA without a place for the count leaves the bytes needed",
         Wine::kAgrees,
         [](const EdgeSetup& setup) { return EnumWithoutOneCount(setup.manager, false, false); },
         {false, ERROR_INVALID_ADDRESS, {77}}},
        {"EnumServicesStatusExA without a place for the bytes needed leaves the count",
         Wine::kAgrees,
         [](const EdgeSetup& setup) { return EnumWithoutOneCount(setup.manager, true, true); },
         {false, ERROR_INVALID_ADDRESS, {77}}},
        {"EnumServicesStatusExA without a place for the count leaves the bytes needed",
         Wine::kAgrees,
         [](const EdgeSetup& setup) { return EnumWithoutOneCount(setup.manager, true, false); },
         {false, ERROR_INVALID_ADDRESS, {77}}},
        {"GetServiceDisplayNameA of a missing service empties the buffer",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             char buffer[64] = "junk";
             DWORD cch = sizeof buffer;
             const BOOL ok = GetServiceDisplayNameA(setup.manager, "KvEdgeMissing", buffer, &cch);
             return Result(ok != FALSE, {Flag(buffer[0] == '\0')});
         },
         {false, ERROR_SERVICE_DOES_NOT_EXIST, {1}}},

        // The sizes of the A lookups: twice the length when short, the length and its
        // terminator are enough, the length when done.
        {"GetServiceDisplayNameA without a buffer",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             return LookUpName(GetServiceDisplayNameA, setup, kEdgeName, 0, kEdgeDisplay);
         },
         {false, ERROR_INSUFFICIENT_BUFFER, {2 * displayLength}}},
        {"GetServiceDisplayNameA into a buffer one short",
         Wine::kAgrees,
         [displayLength](const EdgeSetup& setup) {
             return LookUpName(GetServiceDisplayNameA, setup, kEdgeName, displayLength,
                               kEdgeDisplay);
         },
         {false, ERROR_INSUFFICIENT_BUFFER, {2 * displayLength}}},
        {"GetServiceDisplayNameA into a buffer of the length and one",
         Wine::kAgrees,
         [displayLength](const EdgeSetup& setup) {
             return LookUpName(GetServiceDisplayNameA, setup, kEdgeName, displayLength + 1,
                               kEdgeDisplay);
         },
         {true, 0, {displayLength + 1, 1}}},
        {"GetServiceDisplayNameA into a large buffer leaves its size as passed",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             return LookUpName(GetServiceDisplayNameA, setup, kEdgeName, 64, kEdgeDisplay);
         },
         {true, 0, {64, 1}}},
        {"GetServiceKeyNameA without a buffer",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             return LookUpName(GetServiceKeyNameA, setup, kEdgeDisplay, 0, kEdgeName);
         },
         {false, ERROR_INSUFFICIENT_BUFFER, {2 * nameLength}}},
        {"GetServiceKeyNameA into a buffer of the length and one, in another case",
         Wine::kAgrees,
         [nameLength](const EdgeSetup& setup) {
             return LookUpName(GetServiceKeyNameA, setup, "KVETTO EDGE SERVICE", nameLength + 1,
                               kEdgeName);
         },
         {true, 0, {nameLength + 1, 1}}},
        {"GetServiceKeyNameA into a large buffer leaves its size as passed",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             return LookUpName(GetServiceKeyNameA, setup, kEdgeDisplay, 64, kEdgeName);
         },
         {true, 0, {64, 1}}},
        {"GetServiceKeyNameA of a missing display name empties the buffer",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             char buffer[64] = "junk";
             DWORD cch = sizeof buffer;
             const BOOL ok = GetServiceKeyNameA(setup.manager, "No such display", buffer, &cch);
             return Result(ok != FALSE, {Flag(buffer[0] == '\0')});
         },
         {false, ERROR_SERVICE_DOES_NOT_EXIST, {1}}},

        // The second configuration's levels and values.
        {"QueryServiceConfig2A checks the level before the place of the size",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             BYTE buffer[64];
             return Result(
                 QueryServiceConfig2A(setup.service, 99, buffer, sizeof buffer, nullptr) != FALSE);
         },
         {false, ERROR_INVALID_LEVEL, {}}},
        {"QueryServiceConfig2A without a place for the size",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             BYTE buffer[64];
             return Result(QueryServiceConfig2A(setup.service, SERVICE_CONFIG_DESCRIPTION, buffer,
                                                sizeof buffer, nullptr) != FALSE);
         },
         {false, ERROR_INVALID_ADDRESS, {}}},
        {"ChangeServiceConfig2A refuses a delayed auto-start flag that is neither 0 nor 1",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             SERVICE_DELAYED_AUTO_START_INFO info{3};
             return Result(ChangeServiceConfig2A(setup.service,
                                                 SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                                                 &info) != FALSE);
         },
         {false, ERROR_INVALID_PARAMETER, {}}},
        // Wine keeps the default of the releases before build 15063, three minutes.
        {"QueryServiceConfig2A: the preshutdown timeout is 10 s unless set",
         Wine::kDiffers,
         [](const EdgeSetup& setup) { return PreshutdownTimeout(setup.service); },
         {true, 0, {10000, sizeof(SERVICE_PRESHUTDOWN_INFO)}}},
        {"ChangeServiceConfig2A sets the preshutdown timeout",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             SERVICE_PRESHUTDOWN_INFO info{4321};
             if (!ChangeServiceConfig2A(setup.service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info)) {
                 return Answer{false, GetLastError(), {0xDEAD}};
             }
             return PreshutdownTimeout(setup.service);
         },
         {true, 0, {4321, sizeof(SERVICE_PRESHUTDOWN_INFO)}}},

        // Interactive services run as LocalSystem only, in any kind of process.
        {"CreateServiceA: an interactive own process under another account",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             return CreateInteractive(setup, SERVICE_WIN32_OWN_PROCESS,
                                      "NT AUTHORITY\\LocalService");
         },
         {false, ERROR_INVALID_PARAMETER, {}}},
        {"CreateServiceA: an interactive shared process under another account",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             return CreateInteractive(setup, SERVICE_WIN32_SHARE_PROCESS,
                                      "NT AUTHORITY\\LocalService");
         },
         {false, ERROR_INVALID_PARAMETER, {}}},
        {"CreateServiceA: an interactive service as LocalSystem",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             return CreateInteractive(setup, SERVICE_WIN32_OWN_PROCESS, nullptr);
         },
         {true, 0, {}}},

        // Any program path is stored as given, relative or of another system's drive; only
        // its start fails, as for a file that is not there.
        {"CreateServiceA stores a relative program path as given",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             return RegisterPath(setup, "we_dont_care.exe", false, false);
         },
         {true, 0, {1}}},
        {"CreateServiceA stores a program path of a drive as given",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             return RegisterPath(setup, "c:\\no_such_file.exe", false, false);
         },
         {true, 0, {1}}},
        {"ChangeServiceConfigA stores a relative program path as given",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             return RegisterPath(setup, "bin\\we_dont_care.exe --flag", true, false);
         },
         {true, 0, {1}}},
        {"StartServiceA of a relative program path fails as for a missing file",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             return RegisterPath(setup, "we_dont_care.exe", false, true);
         },
         {false, ERROR_FILE_NOT_FOUND, {1, SERVICE_STOPPED}}},

        // Paging: a buffer just too small gives what fits and a resume point for the rest.
        {"EnumServicesStatusA into a buffer just too small",
         Wine::kDiffers,
         [](const EdgeSetup& setup) { return EnumJustTooSmall(setup.manager); },
         {false, ERROR_MORE_DATA, {1, 1, 1, 1, 1}}},

        // The controls 6 to 10: the pause right, then 1062 while stopped, and 1052 with the
        // status to a service that does not accept them (1061 while it starts or stops).
        {"ControlService: a network binding control without the pause right",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             return ControlWith(setup, SERVICE_QUERY_STATUS | SERVICE_STOP | SERVICE_INTERROGATE,
                                SERVICE_CONTROL_NETBINDADD);
         },
         {false, ERROR_ACCESS_DENIED, {}}},
        {"ControlService: a parameter change to a stopped service",
         Wine::kAgrees,
         [](const EdgeSetup& setup) {
             return ControlWith(setup, SERVICE_ALL_ACCESS, SERVICE_CONTROL_PARAMCHANGE);
         },
         {false, ERROR_SERVICE_NOT_ACTIVE, {}}},
        {"ControlService: a parameter change to a service that accepts it",
         Wine::kLinuxOnly,
         [](const EdgeSetup& setup) {
             return ControlHosted(setup, "KvEdgeParams", "--accept-more KvEdgeParams",
                                  SERVICE_CONTROL_PARAMCHANGE);
         },
         {true, 0, {SERVICE_RUNNING}}},
        {"ControlService: a network binding control to a service that accepts it",
         Wine::kLinuxOnly,
         [](const EdgeSetup& setup) {
             return ControlHosted(setup, "KvEdgeBind", "--accept-more KvEdgeBind",
                                  SERVICE_CONTROL_NETBINDDISABLE);
         },
         {true, 0, {SERVICE_RUNNING}}},

        // The service program: one that never connects, and the names in its table.
        {"StartServiceA of a program that ends before it connects",
         Wine::kLinuxOnly,
         [](const EdgeSetup& setup) {
             return StartHosted(setup, "KvEdgeQuits", "--exit-at-once x",
                                SERVICE_WIN32_OWN_PROCESS);
         },
         {false, ERROR_SERVICE_REQUEST_TIMEOUT, {SERVICE_STOPPED}}},
        {"StartServiceA of an own process whose table names no service",
         Wine::kLinuxOnly,
         [](const EdgeSetup& setup) {
             return StartHosted(setup, "KvEdgeUnnamed", "--unnamed x", SERVICE_WIN32_OWN_PROCESS);
         },
         {true, 0, {SERVICE_RUNNING}}},
        {"StartServiceA of an own process whose table names another service",
         Wine::kLinuxOnly,
         [](const EdgeSetup& setup) {
             return StartHosted(setup, "KvEdgeOther", "SomethingElse", SERVICE_WIN32_OWN_PROCESS);
         },
         {true, 0, {SERVICE_RUNNING}}},
        // A program that registers its handler by the name its own table gives the service
        // (a name fixed in the program), not by the one the dispatcher passes it.
        {"StartServiceA of an own process that registers by its table's other name",
         Wine::kLinuxOnly,
         [](const EdgeSetup& setup) {
             return StartHosted(setup, "KvEdgeByTable", "--register-table-name SomethingElse",
                                SERVICE_WIN32_OWN_PROCESS);
         },
         {true, 0, {SERVICE_RUNNING}}},
        {"StartServiceA of an own process whose table names it second",
         Wine::kLinuxOnly,
         [](const EdgeSetup& setup) {
             Answer answer = StartHosted(setup, "KvEdgeSecond", "SomethingElse KvEdgeSecond",
                                         SERVICE_WIN32_OWN_PROCESS);
             answer.outs.push_back(Flag(setup.readRootFile("KvEdgeSecond.entry") == "1\n"));
             return answer;
         },
         {true, 0, {SERVICE_RUNNING, 1}}},
        {"StartServiceA of a shared process whose table names another service",
         Wine::kLinuxOnly,
         [](const EdgeSetup& setup) {
             return StartHosted(setup, "KvEdgeShared", "SomethingElse",
                                SERVICE_WIN32_SHARE_PROCESS);
         },
         {false, ERROR_SERVICE_NOT_IN_EXE, {SERVICE_STOPPED}}},
    };
    // Each of them to a running service that accepts none of them.
    static const char* const kRefused[] = {
        "ControlService: a parameter change (6) to a service that does not accept it",
        "ControlService: a binding add (7) to a service that does not accept it",
        "ControlService: a binding remove (8) to a service that does not accept it",
        "ControlService: a binding enable (9) to a service that does not accept it",
        "ControlService: a binding disable (10) to a service that does not accept it",
    };
    for (DWORD code = SERVICE_CONTROL_PARAMCHANGE; code <= SERVICE_CONTROL_NETBINDDISABLE; ++code) {
        cases.push_back({kRefused[code - SERVICE_CONTROL_PARAMCHANGE],
                         Wine::kLinuxOnly,
                         [code](const EdgeSetup& setup) {
                             return ControlHosted(setup, "KvEdgeRefuses", "KvEdgeRefuses", code);
                         },
                         {false, ERROR_INVALID_SERVICE_CONTROL, {SERVICE_RUNNING}}});
    }
    // And each to a service that accepts only the other kind: one flag never stands in for
    // the other.
    static const char* const kOtherKind[] = {
        "ControlService: a parameter change (6) to a service that accepts only binding controls",
        "ControlService: a binding add (7) to a service that accepts only parameter changes",
        "ControlService: a binding remove (8) to a service that accepts only parameter changes",
        "ControlService: a binding enable (9) to a service that accepts only parameter changes",
        "ControlService: a binding disable (10) to a service that accepts only parameter changes",
    };
    for (DWORD code = SERVICE_CONTROL_PARAMCHANGE; code <= SERVICE_CONTROL_NETBINDDISABLE; ++code) {
        cases.push_back({kOtherKind[code - SERVICE_CONTROL_PARAMCHANGE],
                         Wine::kLinuxOnly,
                         [code](const EdgeSetup& setup) {
                             return ControlHosted(setup, "KvEdgeOtherKind",
                                                  code == SERVICE_CONTROL_PARAMCHANGE
                                                      ? "--accept-bindings KvEdgeOtherKind"
                                                      : "--accept-params KvEdgeOtherKind",
                                                  code);
                         },
                         {false, ERROR_INVALID_SERVICE_CONTROL, {SERVICE_RUNNING}}});
    }
    return cases;
}

inline void ForgetService(SC_HANDLE manager, const char* name) {
    if (SC_HANDLE service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS)) {
        DeleteService(service);
        CloseServiceHandle(service);
    }
}

// Registers the services the rows look at (two, so that paging has something to split),
// after removing any that an interrupted run left behind.
inline bool PrepareEdges(EdgeSetup& setup, const std::string& imagePath) {
    for (const char* name : {kEdgeName, kEdgeOtherName, "KvEdgeInteractive", "KvEdgePath"}) {
        ForgetService(setup.manager, name);
    }
    setup.imagePath = imagePath;
    setup.connectOnly = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    setup.service =
        CreateServiceA(setup.manager, kEdgeName, kEdgeDisplay, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       imagePath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    SC_HANDLE other =
        CreateServiceA(setup.manager, kEdgeOtherName, nullptr, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       imagePath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    const bool registered =
        setup.connectOnly != nullptr && setup.service != nullptr && other != nullptr;
    CloseServiceHandle(other);
    return registered;
}

// Removes them again.
inline void ForgetEdges(EdgeSetup& setup) {
    if (setup.service != nullptr) {
        DeleteService(setup.service);
        CloseServiceHandle(setup.service);
    }
    ForgetService(setup.manager, kEdgeOtherName);
    CloseServiceHandle(setup.connectOnly);
}

}  // namespace kvtest
