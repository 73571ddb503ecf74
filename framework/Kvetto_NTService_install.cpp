// Installation and removal of a module's service. Every handle opened on the service
// manager is closed on every way out.
#include <memory>
#include <string>
#include <vector>

#include "framework/Kvetto_NTService.h"
#include "platform/Kvetto_WinSvc.h"

namespace kv {

namespace {

// The manager's dependencies format: each service name and NUL, each group as '+', name
// and NUL, then one more NUL.
std::string DependenciesString(const TStringList& services, const TStringList& groups) {
    std::string text;
    for (const std::string& s : services) {
        text += s;
        text += '\0';
    }
    for (const std::string& g : groups) {
        text += '+';
        text += g;
        text += '\0';
    }
    text += '\0';
    return text;
}

}  // namespace

bool GetUniversalName(const std::string& path, std::string& universalName) {
    DWORD size = 0;
    char probe = 0;
    if (WNetGetUniversalNameA(path.c_str(), UNIVERSAL_NAME_INFO_LEVEL, &probe, &size) !=
        ERROR_MORE_DATA) {
        return false;
    }
    const auto buffer = std::make_unique<char[]>(size);
    if (WNetGetUniversalNameA(path.c_str(), UNIVERSAL_NAME_INFO_LEVEL, buffer.get(), &size) !=
        NO_ERROR) {
        return false;
    }
    universalName = reinterpret_cast<const UNIVERSAL_NAME_INFOA*>(buffer.get())->lpUniversalName;
    return true;
}

void TNtService::Install() {
    std::string path = ParamStr(0);
    std::string universal;
    if (GetUniversalName(path, universal)) {
        path = universal;
    }
    const TScmHandle manager(ScmOpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (manager.Get() == nullptr) {
        RaiseLastOSError();
    }
    auto dependencies =
        std::make_unique<std::string>(DependenciesString(*dependsOnServices_, *dependsOnGroups_));
    LPDWORD tag = tagId_ == 0 ? nullptr : &tagId_;

    std::string account;
    bool hasAccount = false;
    const bool shared =
        ServiceApplication != nullptr && ServiceApplication->ServiceCount() > 1 && shareProcess_;
    if (!shared && !interactive_) {
        hasAccount = FindSwitchValue("USER", account);
    }
    std::string password;
    const bool hasPassword = hasAccount && FindSwitchValue("PASSWORD", password);

    const std::string quotedPath = "\"" + path + "\"";
    const std::string displayName = DisplayName();
    const SC_HANDLE service = ScmCreateService(
        manager.Get(), Name().c_str(), displayName.c_str(), SERVICE_ALL_ACCESS, ServiceTypeValue(),
        StartTypeValue(), ErrorControlValue(), quotedPath.c_str(), loadGroup_.c_str(), tag,
        dependencies->data(), hasAccount ? account.c_str() : nullptr,
        hasPassword ? password.c_str() : nullptr);
    const DWORD error = GetLastError();
    dependencies.reset();  // released before the result is looked at
    // The password is not kept longer than the call that needed it.
    std::fill(password.begin(), password.end(), '\0');
    if (service == nullptr && error == ERROR_SERVICE_EXISTS) {
        // The usual slip of an administrator, said in words; the code stays for programs.
        throw EOSError(Format("%s is already installed; -UnInstall removes it", Name().c_str()),
                       error);
    }
    if (service == nullptr) {
        RaiseLastOSError(error);
    }
    const TScmHandle created(service);
    ApplyDeclaredConfig(created.Get());
}

// A setting the manager refuses raises with the module's name, the setting and the
// manager's error, and the settings after it are not tried; the registration itself
// stays, for Uninstall to remove.
void TNtService::ApplyDeclaredConfig(SC_HANDLE service) {
    const auto apply = [&](DWORD level, void* info, const char* setting) {
        if (!ScmChangeServiceConfig2A(service, level, info)) {
            const DWORD error = GetLastError();
            throw EOSError(
                Format("%s: the %s could not be set.  Win32 Error.  Code: %d.\n%s", Name().c_str(),
                       setting, static_cast<int>(error), SysErrorMessage(error).c_str()),
                error);
        }
    };
    if (!description_.empty()) {
        std::string text = description_;
        SERVICE_DESCRIPTIONA info{text.data()};
        apply(SERVICE_CONFIG_DESCRIPTION, &info, "description");
    }
    if (!failureActions_.empty() || failureResetPeriod_ != 0) {
        std::vector<SC_ACTION> actions = failureActions_;
        SERVICE_FAILURE_ACTIONSA info{failureResetPeriod_, nullptr, nullptr,
                                      static_cast<DWORD>(actions.size()),
                                      actions.empty() ? nullptr : actions.data()};
        apply(SERVICE_CONFIG_FAILURE_ACTIONS, &info, "failure actions");
    }
    if (failureActionsOnNonCrash_) {
        SERVICE_FAILURE_ACTIONS_FLAG info{TRUE};
        apply(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &info, "failure actions flag");
    }
    if (delayedAutoStart_) {
        SERVICE_DELAYED_AUTO_START_INFO info{TRUE};
        apply(SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info, "delayed auto-start");
    }
}

void TNtService::Uninstall() {
    const TScmHandle manager(ScmOpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (manager.Get() == nullptr) {
        RaiseLastOSError();
    }
    const TScmHandle service(ScmOpenService(manager.Get(), Name().c_str(), SERVICE_ALL_ACCESS));
    if (service.Get() == nullptr) {
        RaiseLastOSError();
    }
    SERVICE_STATUS status{};
    if (!ScmQueryServiceStatus(service.Get(), &status)) {
        RaiseLastOSError();
    }
    if (status.dwCurrentState != SERVICE_STOPPED) {
        if (!ScmControlService(service.Get(), SERVICE_CONTROL_STOP, &status)) {
            RaiseLastOSError();
        }
        DWORD lastCheckPoint = status.dwCheckPoint;
        // No overall limit: a service that advances its check point at least once in
        // every three wait hints is waited for as long as it takes.
        for (;;) {
            if (!ScmQueryServiceStatus(service.Get(), &status) ||
                status.dwCurrentState == SERVICE_STOPPED) {
                break;
            }
            for (int attempt = 0; attempt < 3; ++attempt) {
                Sleep(status.dwWaitHint);
                if (!ScmQueryServiceStatus(service.Get(), &status)) {
                    RaiseLastOSError();
                }
                if (status.dwCurrentState == SERVICE_STOPPED ||
                    status.dwCheckPoint != lastCheckPoint) {
                    break;
                }
            }
            if (status.dwCurrentState == SERVICE_STOPPED || status.dwCheckPoint == lastCheckPoint) {
                break;
            }
            lastCheckPoint = status.dwCheckPoint;
        }
        if (status.dwCurrentState != SERVICE_STOPPED) {
            throw Exception(Format("%s failed to stop", DisplayName().c_str()));
        }
    }
    if (!ScmDeleteService(service.Get())) {
        RaiseLastOSError();
    }
}

}  // namespace kv
