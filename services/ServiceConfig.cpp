/*
 * Turns service registrations between their wire forms and ServiceConfig, and judges whether one
 * is acceptable. A create request passes through ConfigOf, while a change request becomes a
 * ConfigChange whose set fields ApplyChange lays over a copy of the registration. Neither
 * conversion checks the result as a whole: that is left to ValidateConfig, which needs the
 * complete candidate because some rules join two fields, such as type and account. The functions
 * keep no state between calls; only the account lookup reaches outside, to the system's user
 * database.
 */
#include "services/ServiceConfig.h"

#include <pwd.h>

#include "win32/advapi/scm_protocol.h"

namespace kvscm {

namespace {

// Compared with std::string::size(), so it counts bytes: a name with multibyte characters reaches
// it with fewer than 256 characters.
constexpr size_t kMaxDisplayLength = 256;

// Control characters are the bytes below 0x20 and 0x7F. The cast to unsigned matters where char is
// signed: a byte such as 0xC3 would otherwise be negative, count as below 0x20 and make UTF-8 text
// fail.
bool HasControlCharacter(const std::string& text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            return true;
        }
    }
    return false;
}

// The interactive flag is masked out before the comparison, so own-process with it (0x110) reduces
// to 0x10 and passes. Comparing for equality instead of testing bits refuses own and share
// together (0x30), as well as a type with an unknown extra bit.
bool ValidType(DWORD type) {
    const DWORD base = type & ~static_cast<DWORD>(SERVICE_INTERACTIVE_PROCESS);
    return base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
}

bool ValidStart(DWORD start) {
    // Boot and system starts belong to drivers, which this manager does not run.
    return start == SERVICE_AUTO_START || start == SERVICE_DEMAND_START ||
           start == SERVICE_DISABLED;
}

// Calls `copy(wire field, registration field)` for each field that a create request, a
// configuration reply and a registration share, whichever way the copy goes.
template <typename Wire, typename Config, typename Copy>
void EachSharedField(Wire& wire, Config& config, Copy copy) {
    // The wire field comes first in each call, so the callback's parameter order decides the
    // direction. The service name and the tag are not in this list; the callers that need them
    // copy them separately.
    copy(wire.type, config.type);
    copy(wire.start, config.startType);
    copy(wire.errorControl, config.errorControl);
    copy(wire.displayName, config.displayName);
    copy(wire.imagePath, config.imagePath);
    copy(wire.group, config.group);
    copy(wire.account, config.account);
    copy(wire.dependencies, config.dependencies);
}

}  // namespace

// The namespace qualifier is needed: an unqualified call would find this function and recurse.
std::string FoldName(const std::string& name) {
    return kvwin32::FoldName(name);
}

// An empty account counts as the system account, so the answer is the same before and after
// FillDefaults. Both sides are folded, which makes the comparison ignore letter case.
bool IsSystemAccount(const std::string& account) {
    const std::string folded = FoldName(account);
    return folded.empty() || folded == FoldName("LocalSystem") ||
           folded == FoldName(".\\LocalSystem");
}

// Cuts after the last backslash: ".\svc" gives "svc", a name without a backslash comes back whole,
// and "DOMAIN\" gives an empty string.
std::string AccountUser(const std::string& account) {
    const auto slash = account.rfind('\\');
    return slash == std::string::npos ? account : account.substr(slash + 1);
}

// On false, uid and gid are left as the caller set them.
bool LookupAccount(const std::string& account, uid_t& uid, gid_t& gid) {
    passwd entry{};
    passwd* found = nullptr;
    // Holds the strings that the passwd entry points to, so it must outlive the use of `found`;
    // only the numeric ids are copied out. An unknown user shows as a zero result with a null
    // `found`, a failed lookup as a nonzero result, and both give false.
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

// Works on its own copy, so the caller's registration stays intact if the candidate is then
// refused. A set but empty field is still a change: an empty group clears the group, whereas an
// unset one keeps it. The name and tag pass through unchanged, and wantTag is not acted on here.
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
    if (change.preshutdownTimeoutMs) {
        config.preshutdownTimeoutMs = *change.preshutdownTimeoutMs;
    }
    if (change.environment) {
        config.environment = *change.environment;
    }
    // Must follow the assignments, since a change may have set the account or display name to
    // empty; an empty account becomes "LocalSystem" here.
    FillDefaults(config);
    return config;
}

// Fields that a create request does not carry, such as the failure actions and the preshutdown
// timeout, keep the defaults of ServiceConfig.
ServiceConfig ConfigOf(const CreateServiceRequest& request) {
    ServiceConfig config;
    config.name = request.name;
    EachSharedField(request, config, [](const auto& from, auto& to) { to = from; });
    return config;
}

// Numbers have a reserved value for "leave alone", but an empty string is a legitimate new value,
// so the strings rely on mask bits instead.
ConfigChange ChangeOf(const ChangeConfigRequest& request) {
    ConfigChange change;
    if (request.type != SERVICE_NO_CHANGE) {
        change.type = request.type;
    }
    if (request.start != SERVICE_NO_CHANGE) {
        change.startType = request.start;
    }
    if (request.errorControl != SERVICE_NO_CHANGE) {
        change.errorControl = request.errorControl;
    }
    change.wantTag = request.wantTag != 0;
    if ((request.mask & kChangePath) != 0) {
        change.imagePath = request.imagePath;
    }
    if ((request.mask & kChangeGroup) != 0) {
        change.group = request.group;
    }
    if ((request.mask & kChangeAccount) != 0) {
        change.account = request.account;
    }
    if ((request.mask & kChangeDisplay) != 0) {
        change.displayName = request.displayName;
    }
    if ((request.mask & kChangeDependencies) != 0) {
        change.dependencies = request.dependencies;
    }
    return change;
}

DWORD ChangeOf(const ChangeConfig2Request& request, ConfigChange& change) {
    // Clears whatever the caller's object held, so settings from an earlier use cannot slip in,
    // and an error return leaves an empty change.
    change = ConfigChange{};
    switch (request.level) {
        case SERVICE_CONFIG_DESCRIPTION:
            // Without a value the change stays empty and the call still succeeds, so applying it
            // keeps the stored description.
            if (request.hasValue != 0) {
                change.description = request.description;
            }
            return ERROR_SUCCESS;
        case SERVICE_CONFIG_FAILURE_ACTIONS:
            if (request.hasValue != 0) {
                std::vector<SC_ACTION> actions;
                for (const FailureAction& action : request.actions) {
                    // The cast accepts any number; ValidateConfig is what sorts out unsupported
                    // and unknown action types.
                    actions.push_back(
                        SC_ACTION{static_cast<SC_ACTION_TYPE>(action.type), action.delayMs});
                }
                change.resetPeriod = request.resetPeriod;
                change.failureActions = std::move(actions);
            }
            return ERROR_SUCCESS;
        case SERVICE_CONFIG_FAILURE_ACTIONS_FLAG:
            change.actionsOnNonCrash = request.nonCrash != 0;
            return ERROR_SUCCESS;
        case SERVICE_CONFIG_DELAYED_AUTO_START_INFO:
            // A BOOL that is neither TRUE nor FALSE is refused, as Windows refuses it.
            if (request.delayed > 1) {
                return ERROR_INVALID_PARAMETER;
            }
            change.delayedAutoStart = request.delayed != 0;
            return ERROR_SUCCESS;
        case SERVICE_CONFIG_PRESHUTDOWN_INFO:
            change.preshutdownTimeoutMs = request.preshutdownMs;
            return ERROR_SUCCESS;
        case KV_SERVICE_CONFIG_ENVIRONMENT:
            change.environment = request.environment;
            return ERROR_SUCCESS;
        default:
            return ERROR_INVALID_LEVEL;
    }
}

ConfigReply ConfigReplyOf(const ServiceConfig& config) {
    ConfigReply reply;
    reply.tag = config.tag;
    EachSharedField(reply, config, [](auto& to, const auto& from) { to = from; });
    return reply;
}

// Fills in the settings of all levels at once, without regard to which one was asked for.
Config2Reply Config2ReplyOf(const ServiceConfig& config) {
    Config2Reply reply;
    reply.resetPeriod = config.resetPeriod;
    reply.nonCrash = config.actionsOnNonCrash ? 1 : 0;
    reply.delayed = config.delayedAutoStart ? 1 : 0;
    reply.preshutdownMs = config.preshutdownTimeoutMs;
    reply.description = config.description;
    reply.environment = config.environment;
    for (const SC_ACTION& action : config.failureActions) {
        reply.actions.push_back(FailureAction{static_cast<uint32_t>(action.Type), action.Delay});
    }
    return reply;
}

// The first broken rule decides the error code, so reordering the checks changes what a caller
// sees when several are broken.
DWORD ValidateConfig(const ServiceConfig& config, bool accountMustExist) {
    const std::string& name = config.name;
    if (name.empty() || name.size() > kMaxKeyNameLength ||
        name.find_first_of("/\\") != std::string::npos || HasControlCharacter(name) ||
        HasControlCharacter(config.displayName)) {
        return ERROR_INVALID_NAME;
    }
    // errorControl is unsigned, so the single upper bound covers its whole range.
    if (config.displayName.size() > kMaxDisplayLength || !ValidType(config.type) ||
        !ValidStart(config.startType) || config.errorControl > SERVICE_ERROR_CRITICAL ||
        config.imagePath.empty() || HasControlCharacter(config.imagePath) ||
        HasControlCharacter(config.group) || config.group.size() > kMaxKeyNameLength) {
        return ERROR_INVALID_PARAMETER;
    }
    // Any program path is stored as given, as Windows stores it: a relative one fails at its
    // start (ProcessLauncher), not here, so that a registration made for another system can
    // still be created, read and changed.
    // Only the system account may interact with the desktop, whatever the process type.
    if ((config.type & SERVICE_INTERACTIVE_PROCESS) != 0 && !IsSystemAccount(config.account)) {
        return ERROR_INVALID_PARAMETER;
    }
    // A lone '+' is a group without a name. The extra byte in the length limit leaves room for
    // that prefix before a group name of full length.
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
    // NAME=VALUE with a name, without control characters.
    if (config.environment.size() > kMaxEnvironmentEntries) {
        return ERROR_INVALID_PARAMETER;
    }
    // The first '=' ends the name: "A=" and "A=b=c" pass, both with the name A, while "=x" and "A"
    // are refused.
    for (const std::string& entry : config.environment) {
        const size_t equals = entry.find('=');
        if (equals == 0 || equals == std::string::npos || HasControlCharacter(entry) ||
            entry.size() > kMaxEnvironmentEntryLength) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    // Reboot and run-command are genuine action types, so they get an error of their own, apart
    // from the one for unknown numbers.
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
    // The ids are discarded; only whether the lookup succeeds counts. The system account skips it,
    // as "LocalSystem" need not exist as a user.
    uid_t uid = 0;
    gid_t gid = 0;
    if (accountMustExist && !IsSystemAccount(config.account) &&
        !LookupAccount(config.account, uid, gid)) {
        return ERROR_INVALID_SERVICE_ACCOUNT;
    }
    return ERROR_SUCCESS;
}

}  // namespace kvscm
