// Reading a mono 16-bit PCM WAV file and finding the square-wave notes in it: where each
// note starts, how long it lasts and its frequency, with the silences between them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvwav {

struct Wav {
    unsigned sampleRate = 0;
    std::vector<int16_t> samples;
};

// Reads a PCM WAV file with 16-bit samples; the first channel when there are several.
// Throws std::runtime_error naming the file and what is wrong with it.
Wav ReadWav(const std::string& path);

// One stretch of the timeline: a note (frequency > 0) or a silence (frequency 0).
struct Segment {
    double startMs = 0;
    double durationMs = 0;
    double frequency = 0;  // Hz; 0 for a silence
    bool IsSilence() const { return frequency == 0; }
};

struct Analysis {
    std::vector<Segment> segments;  // in time order, covering the whole file
    double totalMs = 0;             // length of the file
    size_t NoteCount() const;
    // The longest silence between two notes (leading and trailing silence excluded).
    double LargestGapMs() const;
};

// Splits the samples into notes and silences. A silence is any run of zero samples; inside
// a sounding stretch a new note begins where the half-period of the wave changes by more
// than about 1.5 %, so notes of different pitch that follow each other without a gap are
// told apart (notes of pitches closer than that merge).
Analysis Analyze(const Wav& wav);

}  // namespace kvwav
