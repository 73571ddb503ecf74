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
};

constexpr const char* kEdgeName = "KvEdgeSvc";
constexpr const char* kEdgeDisplay = "Kvetto edge service";
constexpr const char* kEdgeOtherName = "KvEdgeSvc2";

struct EdgeCase {
    const char* what;
    bool onWine;  // Wine answers as Windows does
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

// A name lookup into a buffer of `size` characters that holds "junk" before the call: the
// answer with the size it reported and what the buffer then begins with (0 when empty, 1
// when it is `expected`, 2 otherwise).
template <typename Lookup>
Answer LookUpName(Lookup lookup, const EdgeSetup& setup, const char* key, DWORD size,
                  const char* expected) {
    char buffer[64] = "junk";
    DWORD cch = size;
    const BOOL ok = lookup(setup.manager, key, size == 0 ? nullptr : buffer, &cch);
    Answer answer = Result(ok != FALSE, {cch});
    answer.outs.push_back(buffer[0] == '\0' ? 0 : std::strcmp(buffer, expected) == 0 ? 1 : 2);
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

// All services in one call, then in a buffer one byte short of what they took, then the
// rest from the resume point. Gives {fewer than all came in the short buffer, it asked for
// more bytes, a resume point came back, the rest came whole, both parts add up to all}.
inline Answer EnumOneByteShort(SC_HANDLE manager) {
    DWORD needed = 0;
    DWORD returned = 0;
    DWORD resume = 0;
    EnumServicesStatusA(manager, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed, &returned,
                        &resume);
    std::vector<BYTE> whole(needed + 4096);
    auto* records = reinterpret_cast<ENUM_SERVICE_STATUSA*>(whole.data());
    resume = 0;
    if (!EnumServicesStatusA(manager, SERVICE_WIN32, SERVICE_STATE_ALL, records,
                             static_cast<DWORD>(whole.size()), &needed, &returned, &resume)) {
        return Answer{false, GetLastError(), {0xDEAD}};
    }
    const DWORD all = returned;
    size_t exact = 0;  // the bytes the records and their strings take, laid end to end
    for (DWORD i = 0; i < all; ++i) {
        exact += sizeof(ENUM_SERVICE_STATUSA) + std::strlen(records[i].lpServiceName) + 1 +
                 std::strlen(records[i].lpDisplayName) + 1;
    }
    std::vector<BYTE> shortBuffer(exact - 1);
    resume = 0;
    const BOOL first =
        EnumServicesStatusA(manager, SERVICE_WIN32, SERVICE_STATE_ALL,
                            reinterpret_cast<ENUM_SERVICE_STATUSA*>(shortBuffer.data()),
                            static_cast<DWORD>(shortBuffer.size()), &needed, &returned, &resume);
    Answer answer = Result(first != FALSE);
    const DWORD part = returned;
    answer.outs = {Flag(part < all), Flag(needed > 0), Flag(resume != 0)};
    const BOOL rest =
        EnumServicesStatusA(manager, SERVICE_WIN32, SERVICE_STATE_ALL, records,
                            static_cast<DWORD>(whole.size()), &needed, &returned, &resume);
    answer.outs.push_back(Flag(rest != FALSE));
    answer.outs.push_back(Flag(part + returned == all));
    return answer;
}

}  // namespace edges

inline std::vector<EdgeCase> EdgeCases() {
    using namespace edges;
    const DWORD displayLength = static_cast<DWORD>(std::strlen(kEdgeDisplay));
    const DWORD nameLength = static_cast<DWORD>(std::strlen(kEdgeName));
    return {
        // The arguments, checked in the order Windows checks them.
        {"QueryServiceStatusEx checks the level before the handle",
         true,
         [](const EdgeSetup&) {
             SERVICE_STATUS_PROCESS process{};
             DWORD needed = 0;
             return Result(QueryServiceStatusEx(nullptr, static_cast<SC_STATUS_TYPE>(1),
                                                reinterpret_cast<BYTE*>(&process), sizeof process,
                                                &needed) != FALSE);
         },
         {false, ERROR_INVALID_LEVEL, {}}},
        {"QueryServiceStatusEx without a place for the size",
         true,
         [](const EdgeSetup& setup) {
             SERVICE_STATUS_PROCESS process{};
             return Result(QueryServiceStatusEx(setup.service, SC_STATUS_PROCESS_INFO,
                                                reinterpret_cast<BYTE*>(&process), sizeof process,
                                                nullptr) != FALSE);
         },
         {false, ERROR_INVALID_ADDRESS, {}}},
        {"OpenServiceA without a name",
         true,
         [](const EdgeSetup& setup) {
             return Result(OpenServiceA(setup.manager, nullptr, SERVICE_QUERY_STATUS) != nullptr);
         },
         {false, ERROR_INVALID_ADDRESS, {}}},
        {"OpenSCManagerA with a database that is none",
         true,
         [](const EdgeSetup&) {
             return Result(OpenSCManagerA(nullptr, "DoesNotExist", SC_MANAGER_CONNECT) != nullptr);
         },
         {false, ERROR_INVALID_NAME, {}}},

        // A success clears the last error.
        {"OpenSCManagerA clears the last error",
         true,
         [](const EdgeSetup&) {
             SetLastError(ERROR_ACCESS_DENIED);
             SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
             const Answer answer{manager != nullptr, GetLastError(), {}};
             CloseServiceHandle(manager);
             return answer;
         },
         {true, ERROR_SUCCESS, {}}},
        {"OpenServiceA clears the last error",
         true,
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
         true,
         [](const EdgeSetup& setup) {
             return EnumInto(setup.connectOnly, SERVICE_WIN32, SERVICE_STATE_ALL);
         },
         {false, ERROR_ACCESS_DENIED, {0, 0}}},
        {"EnumServicesStatusA checks the type before the right",
         true,
         [](const EdgeSetup& setup) { return EnumInto(setup.connectOnly, 0, SERVICE_STATE_ALL); },
         {false, ERROR_INVALID_PARAMETER, {0, 0}}},
        {"EnumServicesStatusA checks the state before the right",
         true,
         [](const EdgeSetup& setup) { return EnumInto(setup.connectOnly, SERVICE_WIN32, 0); },
         {false, ERROR_INVALID_PARAMETER, {0, 0}}},
        {"EnumServicesStatusA on a bad handle leaves no counts",
         true,
         [](const EdgeSetup&) { return EnumInto(nullptr, SERVICE_WIN32, SERVICE_STATE_ALL); },
         {false, ERROR_INVALID_HANDLE, {0, 0}}},
        {"GetServiceDisplayNameA of a missing service empties the buffer",
         true,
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
         true,
         [](const EdgeSetup& setup) {
             return LookUpName(GetServiceDisplayNameA, setup, kEdgeName, 0, kEdgeDisplay);
         },
         {false, ERROR_INSUFFICIENT_BUFFER, {2 * displayLength, 2}}},
        {"GetServiceDisplayNameA into a buffer one short",
         true,
         [displayLength](const EdgeSetup& setup) {
             return LookUpName(GetServiceDisplayNameA, setup, kEdgeName, displayLength,
                               kEdgeDisplay);
         },
         {false, ERROR_INSUFFICIENT_BUFFER, {2 * displayLength, 2}}},
        {"GetServiceDisplayNameA into a buffer of the length and one",
         true,
         [displayLength](const EdgeSetup& setup) {
             return LookUpName(GetServiceDisplayNameA, setup, kEdgeName, displayLength + 1,
                               kEdgeDisplay);
         },
         {true, 0, {displayLength, 1}}},
        {"GetServiceKeyNameA without a buffer",
         true,
         [](const EdgeSetup& setup) {
             return LookUpName(GetServiceKeyNameA, setup, kEdgeDisplay, 0, kEdgeName);
         },
         {false, ERROR_INSUFFICIENT_BUFFER, {2 * nameLength, 2}}},
        {"GetServiceKeyNameA into a buffer of the length and one, in another case",
         true,
         [nameLength](const EdgeSetup& setup) {
             return LookUpName(GetServiceKeyNameA, setup, "KVETTO EDGE SERVICE", nameLength + 1,
                               kEdgeName);
         },
         {true, 0, {nameLength, 1}}},
        {"GetServiceKeyNameA of a missing display name empties the buffer",
         true,
         [](const EdgeSetup& setup) {
             char buffer[64] = "junk";
             DWORD cch = sizeof buffer;
             const BOOL ok = GetServiceKeyNameA(setup.manager, "No such display", buffer, &cch);
             return Result(ok != FALSE, {Flag(buffer[0] == '\0')});
         },
         {false, ERROR_SERVICE_DOES_NOT_EXIST, {1}}},

        // Interactive services run as LocalSystem only, in any kind of process.
        {"CreateServiceA: an interactive own process under another account",
         true,
         [](const EdgeSetup& setup) {
             return CreateInteractive(setup, SERVICE_WIN32_OWN_PROCESS,
                                      "NT AUTHORITY\\LocalService");
         },
         {false, ERROR_INVALID_PARAMETER, {}}},
        {"CreateServiceA: an interactive shared process under another account",
         true,
         [](const EdgeSetup& setup) {
             return CreateInteractive(setup, SERVICE_WIN32_SHARE_PROCESS,
                                      "NT AUTHORITY\\LocalService");
         },
         {false, ERROR_INVALID_PARAMETER, {}}},
        {"CreateServiceA: an interactive service as LocalSystem",
         true,
         [](const EdgeSetup& setup) {
             return CreateInteractive(setup, SERVICE_WIN32_OWN_PROCESS, nullptr);
         },
         {true, 0, {}}},

        // Paging: a buffer one byte short gives what fits and a resume point for the rest.
        {"EnumServicesStatusA into a buffer one byte short",
         true,
         [](const EdgeSetup& setup) { return EnumOneByteShort(setup.manager); },
         {false, ERROR_MORE_DATA, {1, 1, 1, 1, 1}}},

        // The service program: one that never connects, and the names in its table.
        {"StartServiceA of a program that ends before it connects",
         false,
         [](const EdgeSetup& setup) {
             return StartHosted(setup, "KvEdgeQuits", "--exit-at-once x",
                                SERVICE_WIN32_OWN_PROCESS);
         },
         {false, ERROR_SERVICE_REQUEST_TIMEOUT, {SERVICE_STOPPED}}},
        {"StartServiceA of an own process whose table names no service",
         false,
         [](const EdgeSetup& setup) {
             return StartHosted(setup, "KvEdgeUnnamed", "--unnamed x", SERVICE_WIN32_OWN_PROCESS);
         },
         {true, 0, {SERVICE_RUNNING}}},
        {"StartServiceA of an own process whose table names another service",
         false,
         [](const EdgeSetup& setup) {
             return StartHosted(setup, "KvEdgeOther", "SomethingElse", SERVICE_WIN32_OWN_PROCESS);
         },
         {true, 0, {SERVICE_RUNNING}}},
        {"StartServiceA of a shared process whose table names another service",
         false,
         [](const EdgeSetup& setup) {
             return StartHosted(setup, "KvEdgeShared", "SomethingElse",
                                SERVICE_WIN32_SHARE_PROCESS);
         },
         {false, ERROR_SERVICE_NOT_IN_EXE, {SERVICE_STOPPED}}},
    };
}

// Registers the services the rows look at (two, so that paging has something to split).
inline bool PrepareEdges(EdgeSetup& setup, const std::string& imagePath) {
    setup.connectOnly = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    setup.service =
        CreateServiceA(setup.manager, kEdgeName, kEdgeDisplay, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       imagePath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    SC_HANDLE other =
        CreateServiceA(setup.manager, kEdgeOtherName, nullptr, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       imagePath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    CloseServiceHandle(other);
    return setup.connectOnly != nullptr && setup.service != nullptr && other != nullptr;
}

// Removes them again.
inline void ForgetEdges(EdgeSetup& setup) {
    if (setup.service != nullptr) {
        DeleteService(setup.service);
        CloseServiceHandle(setup.service);
    }
    if (SC_HANDLE other = OpenServiceA(setup.manager, kEdgeOtherName, SERVICE_ALL_ACCESS)) {
        DeleteService(other);
        CloseServiceHandle(other);
    }
    CloseServiceHandle(setup.connectOnly);
}

}  // namespace kvtest
