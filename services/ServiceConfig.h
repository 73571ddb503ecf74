// A service's registration as the manager keeps it, and its place in the registry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "win32/win32.h"

namespace kvscm {

struct ServiceConfig {
    std::string name;
    std::string displayName;
    std::string imagePath;  // the command line: the quoted program path and its arguments
    std::string group;
    std::string account;  // ObjectName; empty or LocalSystem runs as the manager's user
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    DWORD startType = SERVICE_DEMAND_START;
    DWORD errorControl = SERVICE_ERROR_NORMAL;
    DWORD tag = 0;
    std::vector<std::string> dependencies;  // services, and groups with a leading '+'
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
};

// HKLM\SYSTEM\CurrentControlSet\Services\<name>, written with the value names Windows
// uses (Type, Start, ErrorControl, ImagePath, DisplayName, Group, Tag, DependOnService,
// DependOnGroup, ObjectName). Each gives ERROR_SUCCESS or the registry's error code.
DWORD SaveConfig(const ServiceConfig& config);
DWORD RemoveConfig(const std::string& name);

// Every registration under the Services key; keys that hold no service (no ImagePath or
// Type) are left alone.
std::vector<ServiceConfig> LoadConfigs();

}  // namespace kvscm
