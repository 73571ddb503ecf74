// kvetto-services: the services window of one machine's service manager.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "servicesui/ServicesWindow.h"
#include "win32/win32.h"

namespace {

const char kUsage[] =
    "Usage: kvetto-services [-H [USER@]HOST]\n"
    "  or:  kvetto-services --help | --version\n"
    "\n"
    "A window with the services of a service manager: their state, start type, account and\n"
    "process id, refreshed every second; Start, Stop, Pause, Continue and Restart; the\n"
    "properties of a service (general, log on, recovery, dependencies); the newest event log\n"
    "entries about the selected service. Without a machine it shows this machine's manager\n"
    "(the one of KVETTO_ROOT when that is set); -H HOST (or HOST, //HOST, '\\\\HOST', and\n"
    "\\HOST, what a shell leaves of an unquoted \\\\HOST) opens that machine's manager over\n"
    "ssh, as does a name typed in Machine > Connect to another machine (which also offers\n"
    "\"This machine\"); the window names the machine it shows in its title and above the\n"
    "table. Every call to the manager runs off the window's thread: what waits shows as busy.\n"
    "A user other than root may look; changes need root or the owner of the platform root.\n";

// Takes a machine of the command line; false after saying why it is none.
bool TakeMachine(const std::string& text, std::string& machine) {
    if (!machine.empty()) {
        std::fprintf(stderr, "kvetto-services: one machine at most, not also '%s'\n", text.c_str());
        return false;
    }
    if (kvwin32::CanonicalMachineName(text, machine) != ERROR_SUCCESS) {
        std::fprintf(stderr,
                     "kvetto-services: '%s' is no machine name; name one -H HOST, //HOST or "
                     "'\\\\HOST' (try --help)\n",
                     text.c_str());
        return false;
    }
    return true;
}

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
        const std::string arg = argv[i];
        std::string name;
        if (arg == "-H" || arg == "--host") {
            name = i + 1 < argc ? argv[++i] : "";
        } else if (arg.rfind("--host=", 0) == 0) {
            name = arg.substr(std::strlen("--host="));
        } else if (arg.size() > 2 && arg.rfind("-H", 0) == 0) {
            name = arg.substr(2);
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "kvetto-services: unknown option '%s' (try --help)\n", argv[i]);
            return 2;
        } else {
            name = arg;
        }
        if (!TakeMachine(name, machine)) {
            return 2;
        }
    }
    servicesui::ServicesWindow window;
    window.show();
    window.ConnectTo(QString::fromLocal8Bit(machine.c_str()));
    const int status = app.exec();
    if (!window.Shutdown()) {
        // A manager call still hangs (a start that waits for its program, a machine that
        // does not answer): the window is closed, and the process does not wait for it.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
