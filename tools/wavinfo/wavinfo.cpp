// wavinfo: what a WAV capture holds: its notes and silences, their frequencies, durations
// and the total length.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "tools/wavinfo/WavAnalysis.h"

namespace {

// The caller picks the stream: standard output when help was asked for, standard error when the
// file argument is missing, so a failed call puts nothing in piped output.
void Usage(std::FILE* out) {
    std::fputs(
        "Usage: wavinfo [--csv] FILE.wav\n"
        "Lists the notes and silences of a mono 16-bit PCM WAV file (a Beep capture):\n"
        "start, duration and frequency of each, then the number of notes, the largest\n"
        "gap between two notes and the total length.\n"
        "  --csv      one line per segment: kind,start_ms,duration_ms,frequency_hz\n"
        "  --help     this text\n"
        "  --version  the name and version\n",
        out);
}

}  // namespace

int main(int argc, char** argv) {
    bool csv = false;
    const char* file = nullptr;
    // Arguments take effect in order: --help or --version ends the run at once, but an unexpected
    // argument before it has already returned 2.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Usage(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("wavinfo %s\n", KVETTO_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--csv") == 0) {
            csv = true;
        } else if (argv[i][0] == '-' || file != nullptr) {
            std::fprintf(stderr, "wavinfo: unexpected argument '%s' (try --help)\n", argv[i]);
            return 2;
        } else {
            file = argv[i];
        }
    }
    if (file == nullptr) {
        Usage(stderr);
        return 2;
    }
    try {
        // Reading and analysis finish before anything is printed, so a file that cannot be read
        // leaves standard output empty.
        const kvwav::Analysis a = kvwav::Analyze(kvwav::ReadWav(file));
        if (csv) {
            std::puts("kind,start_ms,duration_ms,frequency_hz");
            for (const kvwav::Segment& s : a.segments) {
                // A silence keeps its numeric frequency here, 0.00, where the table shows a dash.
                std::printf("%s,%.2f,%.2f,%.2f\n", s.IsSilence() ? "silence" : "note", s.startMs,
                            s.durationMs, s.frequency);
            }
            // Returning here keeps the summary line out of the CSV.
            return 0;
        }
        std::printf("%-10s %12s %12s %14s\n", "segment", "start ms", "duration ms", "frequency Hz");
        size_t note = 0;
        for (const kvwav::Segment& s : a.segments) {
            if (s.IsSilence()) {
                std::printf("%-10s %12.1f %12.1f %14s\n", "silence", s.startMs, s.durationMs, "-");
            } else {
                // "note " plus a number padded to five fills the same ten columns as "silence".
                // Numbers start at 1 and silences do not advance them.
                std::printf("note %-5zu %12.1f %12.1f %14.1f\n", ++note, s.startMs, s.durationMs,
                            s.frequency);
            }
        }
        std::printf("notes: %zu, largest gap between notes: %.1f ms, total: %.1f ms\n",
                    a.NoteCount(), a.LargestGapMs(), a.totalMs);
        return 0;
    } catch (const std::exception& e) {
        // Exit code 1 means the file failed, 2 a wrong command line.
        std::fprintf(stderr, "wavinfo: %s\n", e.what());
        return 1;
    }
}
