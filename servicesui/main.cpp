// kvetto-services: the services window of one machine's service manager.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <string>

#include "servicesui/ServicesWindow.h"

namespace {

const char kUsage[] =
    "Usage: kvetto-services [MACHINE]\n"
    "       kvetto-services --help | --version\n"
    "A window with the services of a service manager: their state, start type, account and\n"
    "process id, refreshed every second; Start, Stop, Pause, Continue and Restart; the\n"
    "properties of a service (general, log on, recovery, dependencies); the newest event log\n"
    "entries about the selected service. Without MACHINE it shows this machine's manager (the\n"
    "one of KVETTO_ROOT when that is set); MACHINE (\\\\host or host) is opened with\n"
    "OpenSCManagerA as given, as is a name typed in Machine > Connect to another machine.\n"
    "A user other than root may look; changes need root or the owner of the platform root.\n";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("kvetto-services %s\n", KVETTO_VERSION);
            return 0;
        }
    }
    // Both answers above come before QApplication, which needs a display. Qt takes its own
    // options (-platform, -display ...) out of the arguments.
    QApplication app(argc, argv);
    std::string machine;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') {
            std::fprintf(stderr, "kvetto-services: unknown option '%s' (try --help)\n", argv[i]);
            return 2;
        }
        if (!machine.empty()) {
            std::fprintf(stderr, "kvetto-services: one machine at most, not also '%s'\n", argv[i]);
            return 2;
        }
        machine = argv[i];
    }
    servicesui::ServicesController controller;
    servicesui::ServicesWindow window(controller);
    window.show();
    window.ConnectTo(QString::fromLocal8Bit(machine.c_str()));
    return app.exec();
}
