// A console stand-in for ToneClient's button, for the end-to-end run under Wine: one run is
// one click, made by the client's own click logic from this program's directory.
//   toneclick            post the melody to ToneSvcA's thread and print "thread <id>"
//   toneclick --melody   print the melody, one "<frequency> <duration>" line a row
// A click that finds no running service prints the error box's text and exits with 1.
#include <cstdio>
#include <cstring>
#include <exception>

#include "runtime/System.h"
#include "toneclient/fmClient.h"

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::puts(
            "usage: toneclick [--melody]\n"
            "  (none)    post the melody to ToneSvcA's thread, as one click of ToneClient\n"
            "  --melody  print the melody table, one \"<frequency> <duration>\" line a row");
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--melody") == 0) {
        for (const toneclient::TMelodyNote& note : toneclient::Melody) {
            std::printf("%d %d\n", static_cast<int>(note.Frequency),
                        static_cast<int>(note.Duration));
        }
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr, "toneclick: unknown argument '%s' (try --help)\n", argv[1]);
        return 2;
    }
    const std::string directory = toneclient::ExtractFilePath(kv::ParamStr(0));
    try {
        const DWORD thread = toneclient::ReadServiceThread(directory);
        toneclient::PlayMelody(directory);
        std::printf("thread %lu\n", static_cast<unsigned long>(thread));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "toneclick: %s\n", toneclient::ErrorBoxText(error.what()).c_str());
        return 1;
    }
}
