#include "services/ServiceConfig.h"

#include <pwd.h>

#include "win32/advapi/scm_protocol.h"

namespace kvscm {

namespace {

constexpr size_t kMaxKeyNameLength = 255;  // a registry key's name
constexpr size_t kMaxDisplayLength = 256;

bool HasControlCharacter(const std::string& text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            return true;
        }
    }
    return false;
}

bool ValidType(DWORD type) {
    const DWORD base = type & ~static_cast<DWORD>(SERVICE_INTERACTIVE_PROCESS);
    return base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
}

bool ValidStart(DWORD start) {
    // Boot and system starts belong to drivers, which this manager does not run.
    return start == SERVICE_AUTO_START || start == SERVICE_DEMAND_START ||
           start == SERVICE_DISABLED;
}

}  // namespace

std::string FoldName(const std::string& name) {
    return kvwin32::FoldName(name);
}

bool IsSystemAccount(const std::string& account) {
    const std::string folded = FoldName(account);
    return folded.empty() || folded == FoldName("LocalSystem") ||
           folded == FoldName(".\\LocalSystem");
}

std::string AccountUser(const std::string& account) {
    const auto slash = account.rfind('\\');
    return slash == std::string::npos ? account : account.substr(slash + 1);
}

bool LookupAccount(const std::string& account, uid_t& uid, gid_t& gid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(AccountUser(account).c_str(), &entry, buffer.data(), buffer.size(), &found) !=
            0 ||
        found == nullptr) {
        return false;
    }
    uid = found->pw_uid;
    gid = found->pw_gid;
    return true;
}

void FillDefaults(ServiceConfig& config) {
    if (config.displayName.empty()) {
        config.displayName = config.name;
    }
    if (config.account.empty()) {
        config.account = "LocalSystem";
    }
}

ServiceConfig ApplyChange(ServiceConfig config, const ConfigChange& change) {
    if (change.type) {
        config.type = *change.type;
    }
    if (change.startType) {
        config.startType = *change.startType;
    }
    if (change.errorControl) {
        config.errorControl = *change.errorControl;
    }
    if (change.imagePath) {
        config.imagePath = *change.imagePath;
    }
    if (change.group) {
        config.group = *change.group;
    }
    if (change.account) {
        config.account = *change.account;
    }
    if (change.displayName) {
        config.displayName = *change.displayName;
    }
    if (change.dependencies) {
        config.dependencies = *change.dependencies;
    }
    if (change.description) {
        config.description = *change.description;
    }
    if (change.resetPeriod) {
        config.resetPeriod = *change.resetPeriod;
    }
    if (change.failureActions) {
        config.failureActions = *change.failureActions;
    }
    if (change.actionsOnNonCrash) {
        config.actionsOnNonCrash = *change.actionsOnNonCrash;
    }
    if (change.delayedAutoStart) {
        config.delayedAutoStart = *change.delayedAutoStart;
    }
    FillDefaults(config);
    return config;
}

DWORD ValidateConfig(const ServiceConfig& config, bool accountMustExist) {
    const std::string& name = config.name;
    if (name.empty() || name.size() > kMaxKeyNameLength ||
        name.find_first_of("/\\") != std::string::npos || HasControlCharacter(name) ||
        HasControlCharacter(config.displayName)) {
        return ERROR_INVALID_NAME;
    }
    if (config.displayName.size() > kMaxDisplayLength || !ValidType(config.type) ||
        !ValidStart(config.startType) || config.errorControl > SERVICE_ERROR_CRITICAL ||
        config.imagePath.empty() || HasControlCharacter(config.imagePath) ||
        HasControlCharacter(config.group) || config.group.size() > kMaxKeyNameLength) {
        return ERROR_INVALID_PARAMETER;
    }
    // Only the system account may interact with the desktop, whatever the process type.
    if ((config.type & SERVICE_INTERACTIVE_PROCESS) != 0 && !IsSystemAccount(config.account)) {
        return ERROR_INVALID_PARAMETER;
    }
    for (const std::string& dependency : config.dependencies) {
        if (dependency.empty() || dependency == std::string(1, SC_GROUP_IDENTIFIERA) ||
            HasControlCharacter(dependency) || dependency.size() > kMaxKeyNameLength + 1) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    if (config.description.size() > kMaxDescriptionLength ||
        config.failureActions.size() > kMaxFailureActions) {
        return ERROR_INVALID_PARAMETER;
    }
    for (const SC_ACTION& action : config.failureActions) {
        if (action.Type == SC_ACTION_REBOOT || action.Type == SC_ACTION_RUN_COMMAND) {
            return ERROR_NOT_SUPPORTED;
        }
        if (action.Type != SC_ACTION_NONE && action.Type != SC_ACTION_RESTART) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    if (HasControlCharacter(config.account)) {
        return ERROR_INVALID_SERVICE_ACCOUNT;
    }
    uid_t uid = 0;
    gid_t gid = 0;
    if (accountMustExist && !IsSystemAccount(config.account) &&
        !LookupAccount(config.account, uid, gid)) {
        return ERROR_INVALID_SERVICE_ACCOUNT;
    }
    return ERROR_SUCCESS;
}

}  // namespace kvscm
