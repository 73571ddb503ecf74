/*
 * Reads the first channel of a 16-bit PCM WAV file and describes it as silences and notes, each
 * with a start and a duration, the notes also with a frequency. ReadWav walks the chunks up to the
 * sample data. Analyze cuts the samples into runs of one sign; zeros become silences, and
 * SplitNotes divides the sounding stretches between them by taking each run as half a period.
 */
#include "tools/wavinfo/WavAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kvwav {

namespace {

// Little-endian, put together byte by byte, so neither alignment nor the host's byte order
// matters: 44 AC 00 00 gives 44100. The caller checks that the bytes are there.
uint32_t Get32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Get16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// A run of samples of one sign (or of zeros).
struct Run {
    size_t start;
    size_t length;
    int sign;  // -1, 0 or +1
};

// The runs cover the samples in order without gaps, and neighbours differ in sign: 3, 5, -2, 0, 0
// gives lengths 2, 1 and 2. No samples give no runs.
std::vector<Run> Runs(const std::vector<int16_t>& s) {
    std::vector<Run> runs;
    for (size_t i = 0; i < s.size();) {
        const int sign = s[i] > 0 ? 1 : (s[i] < 0 ? -1 : 0);
        size_t j = i + 1;
        while (j < s.size() && (s[j] > 0 ? 1 : (s[j] < 0 ? -1 : 0)) == sign) {
            ++j;
        }
        runs.push_back({i, j - i, sign});
        i = j;
    }
    return runs;
}

// Half-periods are seldom whole samples: 440 Hz at 44100 gives 50.1, so runs of 50 and 51 belong
// together. The tolerance is 1.5 samples up to a half-period of 100, then 1.5 percent, so 3
// samples at 200.
bool Near(double run, double halfPeriod) {
    return std::abs(run - halfPeriod) <= std::max(1.5, 0.015 * halfPeriod);
}

// Splits one sounding stretch (runs [first, last)) into notes of steady half-period.
void SplitNotes(const std::vector<Run>& runs, size_t first, size_t last, unsigned rate,
                std::vector<Segment>& out) {
    size_t noteFirst = first;
    double sum = 0;  // of the runs that set the note's half-period
    size_t count = 0;
    // Closes the note made of runs [noteFirst, endRun); `endRun` is one past its last run.
    auto emit = [&](size_t endRun) {
        const size_t startSample = runs[noteFirst].start;
        const size_t endSample = runs[endRun - 1].start + runs[endRun - 1].length;
        // The frequency from the inner runs; the outer ones may be cut short.
        double inner = 0;
        size_t innerCount = 0;
        for (size_t r = noteFirst + 1; r + 1 < endRun; ++r) {
            inner += static_cast<double>(runs[r].length);
            ++innerCount;
        }
        // A note of one or two runs has no inner ones, so all of its runs are used.
        if (innerCount == 0) {
            inner = static_cast<double>(endSample - startSample);
            innerCount = endRun - noteFirst;
        }
        Segment seg;
        seg.startMs = 1000.0 * static_cast<double>(startSample) / rate;
        seg.durationMs = 1000.0 * static_cast<double>(endSample - startSample) / rate;
        // Each run is half a period: 10 runs over 500 samples at 44100 Hz give 44100 * 10 / 1000 =
        // 441 Hz.
        seg.frequency = rate * static_cast<double>(innerCount) / (2.0 * inner);
        out.push_back(seg);
    };
    for (size_t r = first; r < last; ++r) {
        const double len = static_cast<double>(runs[r].length);
        // The first run of a note may be cut short: the half-period comes from the next.
        if (r == noteFirst || count == 0) {
            if (r != noteFirst) {
                sum = len;
                count = 1;
            }
            continue;
        }
        const double half = sum / static_cast<double>(count);
        // The last run has no follower to compare with and stays in the current note; this test
        // also keeps runs[r + 1] below within the stretch.
        if (Near(len, half) || r + 1 >= last) {
            sum += len;
            ++count;
            continue;
        }
        const double next = static_cast<double>(runs[r + 1].length);
        // The odd run is left out of the average that later runs are compared with, but it stays
        // in the note and emit still counts it.
        if (Near(next, half)) {
            // A single odd run: the seam of a note that restarts its phase.
            continue;
        }
        // The pitch changed. The odd run belongs to the new note when it matches it, else
        // it is the cut-short tail of the old one.
        const size_t split = Near(len, next) ? r : r + 1;
        emit(split);
        noteFirst = split;
        sum = 0;
        count = 0;
        // A note's first run sets nothing, so the loop can step past it.
        if (split == r + 1) {
            ++r;  // the new note's first run
        }
    }
    // A split falls before `last`, so at least one run is left for the final note.
    emit(last);
}

}  // namespace

Wav ReadWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open '" + path + "': " + std::strerror(errno));
    }
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    auto bad = [&](const std::string& what) {
        return std::runtime_error("'" + path + "' is not a usable WAV file: " + what);
    };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        throw bad("no RIFF/WAVE header");
    }
    Wav wav;
    unsigned channels = 0;
    bool haveFormat = false;
    // A chunk header of 8 bytes must fit, which also keeps the subtraction for `avail` from
    // wrapping.
    for (size_t pos = 12; pos + 8 <= bytes.size();) {
        const unsigned char* chunk = bytes.data() + pos;
        const size_t size = Get32(chunk + 4);
        const size_t body = pos + 8;
        // The stated size may run past the end of the file; a cut-short data chunk still gives the
        // samples present.
        const size_t avail = std::min(size, bytes.size() - body);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (avail < 16) {
                throw bad("short format chunk");
            }
            // Offsets count from the chunk's start, 8 bytes before its body, so the 16 bytes
            // checked above reach just past the field at 22.
            if (Get16(chunk + 8) != 1 || Get16(chunk + 22) != 16) {
                throw bad("only 16-bit PCM is read");
            }
            channels = Get16(chunk + 10);
            wav.sampleRate = Get32(chunk + 12);
            haveFormat = channels > 0 && wav.sampleRate > 0;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // This also rules out zero channels, by which the frame count is divided.
            if (!haveFormat) {
                throw bad("data before the format chunk");
            }
            // An incomplete last frame is dropped: 10 bytes of stereo, at 4 bytes a frame, give 2
            // frames.
            const size_t frames = avail / (2 * channels);
            wav.samples.resize(frames);
            for (size_t i = 0; i < frames; ++i) {
                wav.samples[i] =
                    static_cast<int16_t>(Get16(bytes.data() + body + 2 * channels * i));
            }
            return wav;
        }
        // Chunks are padded to an even length: a size of 5 moves on by 6 from the body.
        pos = body + size + (size & 1);
    }
    throw bad(haveFormat ? "no data chunk" : "no format chunk");
}

Analysis Analyze(const Wav& wav) {
    Analysis a;
    if (wav.sampleRate == 0) {
        return a;
    }
    a.totalMs = 1000.0 * static_cast<double>(wav.samples.size()) / wav.sampleRate;
    const std::vector<Run> runs = Runs(wav.samples);
    for (size_t r = 0; r < runs.size();) {
        // One zero sample is enough to make a silence, so a tone that touches zero is split there.
        if (runs[r].sign == 0) {
            Segment silence;
            silence.startMs = 1000.0 * static_cast<double>(runs[r].start) / wav.sampleRate;
            silence.durationMs = 1000.0 * static_cast<double>(runs[r].length) / wav.sampleRate;
            a.segments.push_back(silence);
            ++r;
            continue;
        }
        size_t end = r;
        while (end < runs.size() && runs[end].sign != 0) {
            ++end;
        }
        SplitNotes(runs, r, end, wav.sampleRate, a.segments);
        r = end;
    }
    return a;
}

size_t Analysis::NoteCount() const {
    return static_cast<size_t>(std::count_if(segments.begin(), segments.end(),
                                             [](const Segment& s) { return !s.IsSilence(); }));
}

double Analysis::LargestGapMs() const {
    double largest = 0;
    // Starts at 1 and stops before the last segment, so silence at either end is not a gap.
    // Written as i + 1 < size() because size() - 1 would wrap for an empty list.
    for (size_t i = 1; i + 1 < segments.size(); ++i) {
        if (segments[i].IsSilence() && !segments[i - 1].IsSilence() &&
            !segments[i + 1].IsSilence()) {
            largest = std::max(largest, segments[i].durationMs);
        }
    }
    return largest;
}

}  // namespace kvwav
