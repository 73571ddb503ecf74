// A service's registration as the manager keeps it, a change of it, and the one set of
// rules that a registration must meet, whether it is created, changed or read back.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "win32/advapi/scm_protocol.h"
#include "win32/win32.h"

namespace kvscm {

// The forms of a registration on the wire (win32/advapi/scm_protocol.h).
struct CreateServiceRequest;
struct ChangeConfigRequest;
struct ChangeConfig2Request;
struct ConfigReply;
struct Config2Reply;

struct ServiceConfig {
    std::string name;
    std::string displayName;
    std::string imagePath;  // the command line: the quoted program path and its arguments
    std::string group;
    std::string account;  // ObjectName; LocalSystem runs as the manager's user
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    DWORD startType = SERVICE_DEMAND_START;
    DWORD errorControl = SERVICE_ERROR_NORMAL;
    DWORD tag = 0;
    std::vector<std::string> dependencies;  // services, and groups with a leading '+'
    // The settings of ChangeServiceConfig2A.
    std::string description;
    DWORD resetPeriod = 0;  // seconds without a failure after which the count starts over
    std::vector<SC_ACTION> failureActions;  // the nth failure takes the nth (or the last)
    bool actionsOnNonCrash = false;         // a STOPPED report with an exit code counts as failure
    bool delayedAutoStart = false;          // an auto-start service starts after the others
    DWORD preshutdownTimeoutMs = kDefaultPreshutdownTimeoutMs;  // the shutdown's wait for it
    std::vector<std::string> environment;  // NAME=VALUE: what its host gets beside the built ones
};

// A change of a registration (ChangeServiceConfigA): each field that is set replaces the
// registration's; the others stay. An empty account means LocalSystem and an empty display
// name the service's name, as on Windows.
struct ConfigChange {
    std::optional<DWORD> type;
    std::optional<DWORD> startType;
    std::optional<DWORD> errorControl;
    std::optional<std::string> imagePath;
    std::optional<std::string> group;
    std::optional<std::string> account;
    std::optional<std::string> displayName;
    std::optional<std::vector<std::string>> dependencies;
    bool wantTag = false;  // lpdwTagId was given
    std::optional<std::string> description;
    std::optional<DWORD> resetPeriod;
    std::optional<std::vector<SC_ACTION>> failureActions;
    std::optional<bool> actionsOnNonCrash;
    std::optional<bool> delayedAutoStart;
    std::optional<DWORD> preshutdownTimeoutMs;
    std::optional<std::vector<std::string>> environment;
};

// The form of a name in which names are compared: letter case does not count. The layer's
// one fold (kvwin32::FoldName), as the registry's.
std::string FoldName(const std::string& name);

// The registration a change makes of `config` (the candidate), with the defaults filled in.
ServiceConfig ApplyChange(ServiceConfig config, const ConfigChange& change);
// Fills in the defaults of a new registration: the display name is the name, the account
// LocalSystem.
void FillDefaults(ServiceConfig& config);

// A registration and its changes to and from the wire: every field that a request or a
// reply carries is copied here and nowhere else.
// The registration a create asks for, as given (FillDefaults and ValidateConfig follow).
ServiceConfig ConfigOf(const CreateServiceRequest& request);
// The change a ChangeServiceConfigA asks for: the numbers other than SERVICE_NO_CHANGE and
// the strings its mask names.
ConfigChange ChangeOf(const ChangeConfigRequest& request);
// The change one level of ChangeServiceConfig2A asks for: ERROR_SUCCESS,
// ERROR_INVALID_LEVEL for a level that is not one, or ERROR_INVALID_PARAMETER for a delayed
// auto-start flag other than 0 and 1.
DWORD ChangeOf(const ChangeConfig2Request& request, ConfigChange& change);
// What QueryServiceConfigA and QueryServiceConfig2A bring back.
ConfigReply ConfigReplyOf(const ServiceConfig& config);
Config2Reply Config2ReplyOf(const ServiceConfig& config);

// The rules of a registration, the same for a create, a change and one read at start-up:
// ERROR_SUCCESS, ERROR_INVALID_NAME for a name or display name that is empty, too long or
// holds control characters or a slash, ERROR_INVALID_PARAMETER for a type, start, error
// control, program or dependency that is not one (an empty group "+" included; a program
// path is any text without control characters: a relative one fails only at a start), and
// ERROR_NOT_SUPPORTED for a failure action that would reboot or run a command (the manager
// restarts services and nothing else), ERROR_INVALID_PARAMETER for more than
// kvscm::kMaxFailureActions actions, another action type or an overlong description,
// ERROR_INVALID_SERVICE_ACCOUNT for an account that does not exist (checked unless
// `accountMustExist` is false: a registration read back keeps an account removed since,
// and fails to start). Names taken by other services are the manager's to check.
DWORD ValidateConfig(const ServiceConfig& config, bool accountMustExist = true);

// Whether an account stands for the manager's own user.
bool IsSystemAccount(const std::string& account);
// The user part of an account name such as ".\name" or "DOMAIN\name".
std::string AccountUser(const std::string& account);
// The user and group ids of an account's user (thread-safe); false when there is none.
bool LookupAccount(const std::string& account, uid_t& uid, gid_t& gid);

}  // namespace kvscm
