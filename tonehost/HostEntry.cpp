/*
 * Chooses what one run of the host does: pass a start or stop request to the service manager, or
 * create the service modules and let ServiceApplication run them. An install reads the service
 * list from the INI file and copies it to the registry; other runs rebuild the same modules from
 * that copy.
 */
#include "tonehost/HostEntry.h"

#include "framework/Kvetto_NTService.h"
#include "platform/Kvetto_WinSvc.h"
#include "runtime/IniFiles.h"
#include "runtime/Registry.h"
#include "tonehost/svcToneDemo.h"

namespace kv {

namespace {

TsvcServiceBase* CreateModule(const std::string& name) {
    auto* module = new TsvcServiceBase(ServiceApplication);
    module->SetName(name);
    return module;
}

// `request` returns false on failure and must leave the last error untouched, because
// RaiseLastOSError reports it.
template <typename Request>
void WithService(const std::string& name, Request request) {
    const TScmHandle manager(ScmOpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (manager.Get() == nullptr) {
        RaiseLastOSError();
    }
    const TScmHandle service(ScmOpenService(manager.Get(), name.c_str(), SERVICE_ALL_ACCESS));
    if (service.Get() == nullptr) {
        RaiseLastOSError();
    }
    if (!request(service.Get())) {
        RaiseLastOSError();
    }
}

}  // namespace

std::string HostIniFileName() {
    return HostFileName(".INI", true);
}

void CreateServicesFromIni() {
    TIniFile ini(HostIniFileName());
    TRegistry registry;
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    registry.OpenKey(kToneDemoKey, true);  // a failure shows at the first write
    // Without a Count entry one service is expected, described by Name1 and DisplayName1.
    const int count = ini.ReadInteger("Options", "Count", 1);
    registry.WriteInteger("Count", count);
    for (int i = 1; i <= count; ++i) {
        const std::string n = std::to_string(i);
        TsvcServiceBase* module = CreateModule(ini.ReadString("Options", "Name" + n, ""));
        // A missing name ends the install with an exception. Count and the earlier services have
        // been recorded by then.
        if (module->Name().empty()) {
            throw Exception(Format("Service name missed for the service %d", i));
        }
        registry.WriteString("Name" + n, module->Name());
        module->SetDisplayName(ini.ReadString("Options", "DisplayName" + n, ""));
        registry.WriteString("DisplayName" + n, module->DisplayName());
    }
}

// Reads the value names that CreateServicesFromIni writes, so a change to either must be made in
// both.
void CreateServicesFromRegistry() {
    TRegistry registry;
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    registry.OpenKey(kToneDemoKey, true);
    const int count = registry.ReadInteger("Count");
    for (int i = 1; i <= count; ++i) {
        const std::string n = std::to_string(i);
        TsvcServiceBase* module = CreateModule(registry.ReadString("Name" + n));
        module->SetDisplayName(registry.ReadString("DisplayName" + n));
    }
}

void StartServiceByName(const std::string& name) {
    WithService(name, [](SC_HANDLE service) {
        LPCSTR noArguments[] = {nullptr};
        return ScmStartService(service, 0, noArguments) != 0;
    });
}

void StopServiceByName(const std::string& name) {
    WithService(name, [](SC_HANDLE service) {
        SERVICE_STATUS status{};
        return ScmControlService(service, SERVICE_CONTROL_STOP, &status) != 0;
    });
}

// The start and stop switches are tested first and win over the others; they need no modules.
int HostMain() {
    ServiceApplication->Initialize();
    std::string value;
    if (FindSwitchValue("start", value)) {
        StartServiceByName(value);
    } else if (FindSwitchValue("stop", value)) {
        StopServiceByName(value);
    } else {
        if (FindSwitch("ReInstall")) {
            throw Exception("/REINSTALL switch is not supported");
        }
        // The modules must exist before Run is called. Removal and debug runs take the registry
        // branch too, so a later edit of the INI file does not change which services they see.
        if (FindSwitch("Install")) {
            CreateServicesFromIni();
        } else {
            CreateServicesFromRegistry();
        }
        ServiceApplication->Run();
    }
    return 0;
}

}  // namespace kv
