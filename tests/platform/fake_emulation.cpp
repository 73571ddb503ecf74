// A stand-in for the service-manager emulation library. FAKE_ALL exports all sixteen
// names; FAKE_PARTIAL exports only KvOpenSCManager, KvDeleteService and
// KvCloseServiceHandle. Every export counts its calls; FakeCalls reads the count, and
// FakeCreateArgument the account and password of the last KvCreateService. FakeConfig2
// reads the settings given to KvChangeServiceConfig2A since the reset, one line each, and
// FakeFailLevel makes it refuse one level.
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "win32/win32.h"

#if defined(_WIN32)
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {
std::map<std::string, int> g_calls;
std::optional<std::string> g_account;
std::optional<std::string> g_password;
std::string g_config2;
DWORD g_failLevel = 0;

[[maybe_unused]] std::optional<std::string> Given(LPCSTR text) {
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}
}  // namespace

#define FAKE_COUNT() (++g_calls[__func__])

// The handle that the fake manager hands out.
#define FAKE_MANAGER_HANDLE reinterpret_cast<SC_HANDLE>(static_cast<uintptr_t>(0x5C))

FAKE_EXPORT int FakeCalls(const char* name) {
    return g_calls[name];
}

// A library that cannot be unloaded keeps its counts; tests start from zero.
FAKE_EXPORT void FakeReset() {
    g_calls.clear();
    g_account.reset();
    g_password.reset();
    g_config2.clear();
    g_failLevel = 0;
}

FAKE_EXPORT const char* FakeConfig2() {
    return g_config2.c_str();
}

FAKE_EXPORT void FakeFailLevel(DWORD level) {
    g_failLevel = level;
}

// "account" or "password" as the last create got it; null when it got none.
FAKE_EXPORT const char* FakeCreateArgument(const char* which) {
    const std::optional<std::string>& value =
        std::strcmp(which, "account") == 0 ? g_account : g_password;
    return value ? value->c_str() : nullptr;
}

FAKE_EXPORT SC_HANDLE WINAPI KvOpenSCManager(LPCSTR, LPCSTR, DWORD access) {
    FAKE_COUNT();
    if (access == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return FAKE_MANAGER_HANDLE;
}

FAKE_EXPORT BOOL WINAPI KvDeleteService(SC_HANDLE) {
    FAKE_COUNT();
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
}

FAKE_EXPORT BOOL WINAPI KvCloseServiceHandle(SC_HANDLE) {
    FAKE_COUNT();
    return TRUE;
}

#if defined(FAKE_ALL)

FAKE_EXPORT BOOL WINAPI KvControlService(SC_HANDLE, DWORD control, LPSERVICE_STATUS status) {
    FAKE_COUNT();
    std::memset(status, 0, sizeof *status);
    status->dwCurrentState =
        control == SERVICE_CONTROL_STOP ? SERVICE_STOP_PENDING : SERVICE_RUNNING;
    return TRUE;
}

FAKE_EXPORT SC_HANDLE WINAPI KvCreateService(SC_HANDLE, LPCSTR name, LPCSTR, DWORD, DWORD, DWORD,
                                             DWORD, LPCSTR, LPCSTR, LPDWORD tag, LPCSTR,
                                             LPCSTR account, LPCSTR password) {
    FAKE_COUNT();
    g_account = Given(account);
    g_password = Given(password);
    if (tag != nullptr) {
        *tag = static_cast<DWORD>(std::strlen(name));
    }
    return reinterpret_cast<SC_HANDLE>(static_cast<uintptr_t>(0x5E));
}

FAKE_EXPORT SC_HANDLE WINAPI KvOpenService(SC_HANDLE, LPCSTR, DWORD) {
    FAKE_COUNT();
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
}

FAKE_EXPORT BOOL WINAPI KvQueryServiceStatus(SC_HANDLE, LPSERVICE_STATUS status) {
    FAKE_COUNT();
    std::memset(status, 0, sizeof *status);
    status->dwCurrentState = SERVICE_STOPPED;
    return TRUE;
}

FAKE_EXPORT SERVICE_STATUS_HANDLE WINAPI KvRegisterServiceCtrlHandler(LPCSTR, LPHANDLER_FUNCTION) {
    FAKE_COUNT();
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<uintptr_t>(0x51));
}

FAKE_EXPORT BOOL WINAPI KvSetServiceStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS) {
    FAKE_COUNT();
    return TRUE;
}

FAKE_EXPORT BOOL WINAPI KvStartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYA*) {
    FAKE_COUNT();
    return TRUE;
}

FAKE_EXPORT BOOL WINAPI KvStartService(SC_HANDLE, DWORD, LPCSTR*) {
    FAKE_COUNT();
    return TRUE;
}

// Each setting as "description TEXT", "failure RESET TYPE/DELAY...", "flag N" or
// "delayed N"; the refused level fails with ERROR_INVALID_PARAMETER.
FAKE_EXPORT BOOL WINAPI KvChangeServiceConfig2A(SC_HANDLE, DWORD level, LPVOID info) {
    FAKE_COUNT();
    if (level == g_failLevel) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (level == SERVICE_CONFIG_DESCRIPTION) {
        g_config2 += std::string("description ") +
                     static_cast<SERVICE_DESCRIPTIONA*>(info)->lpDescription + "\n";
    } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
        const auto* actions = static_cast<SERVICE_FAILURE_ACTIONSA*>(info);
        g_config2 += "failure " + std::to_string(actions->dwResetPeriod);
        for (DWORD i = 0; i < actions->cActions; ++i) {
            g_config2 += " " + std::to_string(actions->lpsaActions[i].Type) + "/" +
                         std::to_string(actions->lpsaActions[i].Delay);
        }
        g_config2 += "\n";
    } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
        g_config2 += "flag " +
                     std::to_string(static_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(info)
                                        ->fFailureActionsOnNonCrashFailures) +
                     "\n";
    } else if (level == SERVICE_CONFIG_DELAYED_AUTO_START_INFO) {
        g_config2 +=
            "delayed " +
            std::to_string(static_cast<SERVICE_DELAYED_AUTO_START_INFO*>(info)->fDelayedAutostart) +
            "\n";
    }
    return TRUE;
}

// The four further exports are resolved but never called.
FAKE_EXPORT BOOL WINAPI KvEnumServicesStatus() {
    return FALSE;
}
FAKE_EXPORT BOOL WINAPI KvGetServiceDisplayName() {
    return FALSE;
}
FAKE_EXPORT BOOL WINAPI KvQueryServiceConfig() {
    return FALSE;
}
FAKE_EXPORT BOOL WINAPI KvChangeServiceConfig() {
    return FALSE;
}

#endif
