// ToneClient on Linux: the window with the Play button.
#include <QApplication>
#include <cstdio>
#include <string>

#include "runtime/System.h"
#include "toneclient/ClientForm.h"
#include "toneclient/fmClient.h"

// Answers --help and --version before any Qt object exists, so both work without a display.
// Otherwise it builds the form from the state directory and the program's name, and runs Qt's
// event loop until the window closes.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::puts(
                "Usage: ToneClient\n"
                "A window with one button, \"Play >>\": it plays a melody of 55 notes through\n"
                "the running tone service ToneSvcA, whose thread it reads from KvettoTone.dat\n"
                "where KvettoTone writes it: beside this program, or in the platform root\n"
                "when installed. Takes no other arguments but --version.");
            return 0;
        }
        if (arg == "--version") {
            std::printf("ToneClient %s\n", KVETTO_VERSION);
            return 0;
        }
    }
    // QApplication takes its own options out of argc and argv, so SetArgs records what is left.
    // ParamStr(0) is read only after that. The form is declared later than `app` and so is
    // destroyed before it.
    QApplication app(argc, argv);
    kv::SetArgs(argc, argv);
    const std::string exe = kv::ParamStr(0);
    // The data file lies where the host writes it, not necessarily beside this program.
    toneclient::TForm1 form(kvwin32::ProgramStateDirectory() + "/",
                            QString::fromLocal8Bit(toneclient::ApplicationTitle(exe).c_str()));
    form.show();
    return app.exec();
}
