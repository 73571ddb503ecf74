// Heartbeat: a service host with one service, the heartbeat.
//   Heartbeat -Install [-Interval:N]  register the service with the service manager (and
//                                     keep its interval in the registry)
//   Heartbeat -UnInstall   stop and remove it
//   Heartbeat -Debug       run it here, on the console, under the debug library
//   Heartbeat              run it for the service manager (which starts it so)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "HeartbeatService.h"
#include "framework/Kvetto_EventList.h"
#include "framework/Kvetto_NTService.h"
#include "platform/Kvetto_EventLog.h"
#include "platform/Kvetto_WinSvc.h"
#include "platform/Kvetto_WinVer.h"
#include "runtime/Forms.h"
#include "runtime/Registry.h"
#include "runtime/SysUtils.h"

namespace {

const char kUsage[] =
    "Usage: Heartbeat [-Install [-Interval:N] | -UnInstall | -Debug]\n"
    "                 [-USER:account [-PASSWORD:secret]]\n"
    "  -Install     register the Heartbeat service with the service manager;\n"
    "               -Interval:N keeps N seconds between beats (1-3600, default 5)\n"
    "  -UnInstall   stop and remove it, and its settings\n"
    "  -Debug       run it here, on the console (Ctrl-C stops it)\n"
    "  -Version     show the name and version (also --version)\n"
    "  (no switch)  run it for the service manager\n"
    "Settings: HKLM\\Software\\Kvetto\\Heartbeat, IntervalSeconds (default 5).\n"
    "Custom control 128 asks for a beat at once.\n";

// The interval given at install time, kept where the service reads it at each start.
void StoreInterval(const std::string& text) {
    char* end = nullptr;
    const long seconds = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || seconds < 1 || seconds > 3600) {
        throw kv::Exception("-Interval: wants a number of seconds from 1 to 3600, not '" + text +
                            "'");
    }
    kv::TRegistry registry;
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    if (!registry.OpenKey(heartbeat::kSettingsKey, true)) {
        kv::RaiseLastOSError();
    }
    registry.WriteInteger("IntervalSeconds", static_cast<int>(seconds));
}

int HeartbeatMain() {
    kv::ServiceApplication->Initialize();
    std::string interval;
    if (kv::FindSwitch("Install") && kv::FindSwitchValue("Interval", interval)) {
        StoreInterval(interval);
    }
    new heartbeat::THeartbeatService(kv::ServiceApplication);
    kv::ServiceApplication->Run();
    if (kv::FindSwitch("UnInstall")) {
        kv::TRegistry registry;
        registry.SetRootKey(HKEY_LOCAL_MACHINE);
        registry.DeleteKey(heartbeat::kSettingsKey);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    // The framework's units, started in this order and finished in reverse.
    const kv::UnitInfo units[] = {kv::Kvetto_WinVer_Unit,   kv::Kvetto_WinSvc_Unit,
                                  kv::Forms_Unit,           kv::Kvetto_EventList_Unit,
                                  kv::Kvetto_EventLog_Unit, kv::Kvetto_NTService_Unit};
    return kv::RunProgram(argc, argv, units, HeartbeatMain);
}
