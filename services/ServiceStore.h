// The service database on disk: every registration under
// HKLM\SYSTEM\CurrentControlSet\Services\<name>, with the value names Windows uses (Type,
// Start, ErrorControl, ImagePath, DisplayName, Group, Tag, DependOnService, DependOnGroup,
// ObjectName, Description, FailureActions, FailureActionsOnNonCrashFailures,
// DelayedAutostart, and
// DeleteFlag for a service marked for deletion). Each change is one
// registry transaction: it is made whole or not at all.
#pragma once

#include <string>
#include <vector>

#include "services/ServiceConfig.h"

namespace kvscm {

// What a start-up read found.
struct LoadedConfigs {
    std::vector<ServiceConfig> configs;  // complete and valid
    // One line per registration that was left out, naming the service and why.
    std::vector<std::string> refused;
};

class ServiceStore {
  public:
    virtual ~ServiceStore() = default;
    // Writes a whole registration: ERROR_SUCCESS or the registry's error, with nothing
    // written. `replace` (a create) first clears whatever the key held.
    virtual DWORD Save(const ServiceConfig& config, bool replace) = 0;
    // Marks a registration for deletion: it is removed at the next start-up if the manager
    // ends before it could remove it.
    virtual DWORD MarkForDelete(const std::string& name) = 0;
    // Removes a registration with everything below its key.
    virtual DWORD Remove(const std::string& name) = 0;
    // Removes several at once (one transaction where the store can): ERROR_SUCCESS, or the
    // error with none of them removed.
    virtual DWORD RemoveAll(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            if (const DWORD error = Remove(name); error != ERROR_SUCCESS) {
                return error;
            }
        }
        return ERROR_SUCCESS;
    }
    // Every registration. Keys that hold no service (neither ImagePath nor Type) are left
    // alone; incomplete ones, ones with values of the wrong type or that break the rules
    // are refused; ones marked for deletion are removed.
    virtual LoadedConfigs Load() = 0;
};

// The store in the platform root's registry.
class RegistryStore : public ServiceStore {
  public:
    DWORD Save(const ServiceConfig& config, bool replace) override;
    DWORD MarkForDelete(const std::string& name) override;
    DWORD Remove(const std::string& name) override;
    DWORD RemoveAll(const std::vector<std::string>& names) override;
    LoadedConfigs Load() override;
};

}  // namespace kvscm
