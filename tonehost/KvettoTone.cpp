// KvettoTone: installs, runs and removes the tone services.
//   KvettoTone -Install      install the services listed in KvettoTone.INI
//   KvettoTone -UnInstall    stop and remove them
//   KvettoTone -start:Name   ask the service manager to start a service
//   KvettoTone -stop:Name    ask it to stop one
//   KvettoTone -Debug        run the services on this console (the debug library)
//   KvettoTone               run under the service manager
#include <cstdio>
#include <cstring>

#include "framework/Kvetto_EventList.h"
#include "framework/Kvetto_NTService.h"
#include "platform/Kvetto_EventLog.h"
#include "platform/Kvetto_WinSvc.h"
#include "platform/Kvetto_WinVer.h"
#include "runtime/Forms.h"
#include "tonehost/HostEntry.h"
#include "tonehost/svcToneDemo.h"

namespace {

const char kUsage[] =
    "Usage: KvettoTone -Install [-USER:account [-PASSWORD:secret]]\n"
    "  or:  KvettoTone [-UnInstall | -Debug | -start:Name | -stop:Name | -Version]\n"
    "  -Install      install the tone services listed in KvettoTone.INI (beside the\n"
    "                program; /etc/kvetto/KvettoTone.INI when installed on Linux)\n"
    "  -UnInstall    stop and remove the installed tone services\n"
    "  -Debug        run the services here, under the debug library (Tracehost)\n"
    "  -start:Name   ask the service manager to start the service Name\n"
    "  -stop:Name    ask the service manager to stop the service Name\n"
    "  -Version      show the name and version (also --version)\n"
    "  (no switch)   run the services for the service manager\n";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    // Link order: system utilities, the version record, the service-manager binding, the
    // class and form units, the handler lists, the event log, the framework, the module.
    const kv::UnitInfo units[] = {kv::Kvetto_WinVer_Unit,   kv::Kvetto_WinSvc_Unit,
                                  kv::Forms_Unit,           kv::Kvetto_EventList_Unit,
                                  kv::Kvetto_EventLog_Unit, kv::Kvetto_NTService_Unit,
                                  kv::svcToneDemo_Unit};
    return kv::RunProgram(argc, argv, units, kv::HostMain);
}
