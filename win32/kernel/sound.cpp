// Beep: a square wave, played through ALSA or written into a WAV capture file, as the
// platform root's settings say:
//
//   [Sound]
//   Output=alsa | wav | none     (default alsa)
//   Device=default               ALSA device name
//   CaptureFile=/path/beep.wav   the capture file for Output=wav
//
// Every note is timed by the steady clock: it is rendered in short chunks a little ahead
// of their time, and Beep returns when the note's end has come, whatever the output does.
// A note that a thread starts right after its previous Beep returned (within the join
// window) is placed at that note's end, so that consecutive notes of a thread leave no gap
// even when the thread itself woke up late.
//
// A chunk that is rendered after its time has passed (a loaded machine, a stopped
// process) is still written to the capture at its place: the capture is a file and holds
// the whole timeline. A sound device cannot play the past: such chunks, and what the
// device has not taken by a chunk's end, are dropped, and a note that lost any is counted
// in one event log entry.
//
// The capture file keeps the real timeline of the process: its sample 0 is the start of
// the first note written to it, and every note lands at the sample of its start time, with
// silence (zeros) wherever nothing played. Notes of several threads that overlap are
// mixed. One process writes one capture file; it is created anew when a process first uses
// it.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "win32/kernel/internal.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kMinFrequency = 37;
constexpr DWORD kMaxFrequency = 32767;
constexpr unsigned kSampleRate = 48000;
constexpr int16_t kAmplitude = 8000;
constexpr auto kChunk = std::chrono::milliseconds(50);
constexpr auto kLead = std::chrono::milliseconds(50);
// A note that a thread asks for at most this long after its previous Beep returned, not
// counting the time the thread was ready to run but had no processor, continues that
// note's timeline: the caller played its notes one after another, and any longer delay
// was the scheduler's.
constexpr auto kJoinWindow = std::chrono::milliseconds(20);
constexpr unsigned kAlsaLatencyUs = 150000;

enum class Output { Alsa, Wav, None };

struct SoundSettings {
    Output output = Output::Alsa;
    std::string device;
    std::string captureFile;
    std::string invalidOutput;  // the value when Output names nothing we know
};

SoundSettings ReadSettings() {
    kvwin32::LastErrorGuard keep;
    const std::string ini = kvwin32::PlatformIniPath();
    char buffer[1024];
    SoundSettings s;
    GetPrivateProfileStringA("Sound", "Output", "alsa", buffer, sizeof buffer, ini.c_str());
    const std::string output = kvwin32::FoldName(buffer);
    if (output == kvwin32::FoldName("alsa")) {
        s.output = Output::Alsa;
    } else if (output == kvwin32::FoldName("wav")) {
        s.output = Output::Wav;
    } else if (output == kvwin32::FoldName("none")) {
        s.output = Output::None;
    } else {
        s.output = Output::None;
        s.invalidOutput = buffer;
    }
    GetPrivateProfileStringA("Sound", "Device", "default", buffer, sizeof buffer, ini.c_str());
    s.device = buffer;
    GetPrivateProfileStringA("Sound", "CaptureFile", "", buffer, sizeof buffer, ini.c_str());
    s.captureFile = buffer;
    return s;
}

// Says a thing about the sound output once per process, so that a melody of missing
// device does not print a line per note.
void ReportOnce(const std::string& text) {
    static std::mutex mutex;
    static std::set<std::string> said;
    std::lock_guard lock(mutex);
    if (said.insert(text).second) {
        std::fprintf(stderr, "Beep: %s\n", text.c_str());
        std::fflush(stderr);
    }
}

// Samples [from, to) of a note counted from its first sample: a square wave that starts
// on its positive half, or silence for frequency 0.
void Render(std::vector<int16_t>& out, uint64_t from, uint64_t to, DWORD frequency) {
    out.resize(static_cast<size_t>(to - from));
    for (uint64_t n = from; n < to; ++n) {
        const uint64_t half = n * 2 * frequency / kSampleRate;
        out[static_cast<size_t>(n - from)] =
            frequency == 0 ? 0 : (half % 2 == 0 ? kAmplitude : static_cast<int16_t>(-kAmplitude));
    }
}

uint64_t SamplesFor(Clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns <= 0 ? 0 : static_cast<uint64_t>(ns) * kSampleRate / 1000000000ULL;
}

// ---- WAV capture ------------------------------------------------------------------------

class WavCapture {
  public:
    // Opens (creates anew) the file on first use or when the settings name another one;
    // its timeline starts at `origin`, the start of the note that opens it. The new file is
    // made under a fresh temporary name and renamed into place: the capture may live in a
    // directory that others can write, and a link planted under its name is replaced, never
    // followed, so the writer (root, for a system service) overwrites nothing else.
    bool Open(const std::string& path, Clock::time_point origin) {
        if (fd_ >= 0 && path == path_) {
            return true;
        }
        Close();
        const size_t slash = path.rfind('/');
        std::string temp = path.substr(0, slash == std::string::npos ? 0 : slash + 1) + "." +
                           path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
        const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) {
            lastErrno_ = errno;
            return false;
        }
        fd_ = fd;
        origin_ = origin;
        dataSamples_ = 0;
        if (::fchmod(fd, 0644) != 0 || !WriteHeader() ||
            ::rename(temp.c_str(), path.c_str()) != 0) {
            lastErrno_ = errno;
            ::unlink(temp.c_str());
            Close();
            return false;
        }
        path_ = path;
        return true;
    }

    // Mixes samples into the timeline at sample `at`.
    bool Mix(uint64_t at, const std::vector<int16_t>& samples) {
        if (samples.empty()) {
            return true;
        }
        const off_t offset = static_cast<off_t>(kHeaderSize + at * 2);
        std::vector<int16_t> mixed(samples.size(), 0);
        if (at < dataSamples_) {
            const ssize_t got = ::pread(fd_, mixed.data(), mixed.size() * sizeof(int16_t), offset);
            if (got < 0) {
                lastErrno_ = errno;
                return false;
            }
        }
        for (size_t i = 0; i < samples.size(); ++i) {
            const int sum = mixed[i] + samples[i];
            mixed[i] = static_cast<int16_t>(std::clamp(sum, -32768, 32767));
        }
        const size_t bytes = mixed.size() * sizeof(int16_t);
        if (::pwrite(fd_, mixed.data(), bytes, offset) != static_cast<ssize_t>(bytes)) {
            lastErrno_ = errno;
            return false;
        }
        dataSamples_ = std::max<uint64_t>(dataSamples_, at + samples.size());
        return WriteHeader();
    }

    Clock::time_point Origin() const { return origin_; }
    int LastErrno() const { return lastErrno_; }

  private:
    static constexpr size_t kHeaderSize = 44;

    static void Put32(unsigned char* p, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            p[i] = static_cast<unsigned char>(v >> (8 * i));
        }
    }
    static void Put16(unsigned char* p, uint16_t v) {
        p[0] = static_cast<unsigned char>(v);
        p[1] = static_cast<unsigned char>(v >> 8);
    }

    // The header always states the data written so far, so the file is complete at any
    // moment (a process that is killed leaves a readable capture).
    bool WriteHeader() {
        unsigned char h[kHeaderSize];
        const uint64_t dataBytes64 = dataSamples_ * 2;
        const uint32_t dataBytes =
            static_cast<uint32_t>(std::min<uint64_t>(dataBytes64, 0xFFFFFFFFULL - 36));
        std::memcpy(h, "RIFF", 4);
        Put32(h + 4, 36 + dataBytes);
        std::memcpy(h + 8, "WAVEfmt ", 8);
        Put32(h + 16, 16);
        Put16(h + 20, 1);  // PCM
        Put16(h + 22, 1);  // mono
        Put32(h + 24, kSampleRate);
        Put32(h + 28, kSampleRate * 2);
        Put16(h + 32, 2);
        Put16(h + 34, 16);
        std::memcpy(h + 36, "data", 4);
        Put32(h + 40, dataBytes);
        if (::pwrite(fd_, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
            lastErrno_ = errno;
            return false;
        }
        return true;
    }

    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    int fd_ = -1;
    std::string path_;
    Clock::time_point origin_{};
    uint64_t dataSamples_ = 0;
    int lastErrno_ = 0;
};

std::mutex g_captureMutex;
WavCapture g_capture;  // guarded by g_captureMutex

// ---- ALSA -------------------------------------------------------------------------------

// One playback stream per thread, so that a thread's notes follow each other in the
// device's buffer without a gap.
class AlsaStream {
  public:
    ~AlsaStream() { Close(); }

    bool Open(const std::string& device) {
        if (pcm_ != nullptr && device == device_) {
            return true;
        }
        Close();
        if (failedDevice_ == device) {
            return false;
        }
        int err = snd_pcm_open(&pcm_, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        if (err == 0) {
            err = snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                                     kSampleRate, 1, kAlsaLatencyUs);
        }
        if (err < 0) {
            ReportOnce("cannot open ALSA device '" + device + "': " + snd_strerror(err));
            Close();
            failedDevice_ = device;
            return false;
        }
        device_ = device;
        return true;
    }

    // Writes what the device takes until `deadline`; what is left then is dropped, so the
    // clock and not the device decides when the note is over. False when anything was
    // dropped: the chunk came after its deadline, the device did not take it in time, or
    // the device ran out of samples before it (an underrun).
    bool Write(const std::vector<int16_t>& samples, Clock::time_point deadline) {
        if (Clock::now() >= deadline) {
            return false;
        }
        bool whole = true;
        size_t done = 0;
        while (done < samples.size()) {
            const snd_pcm_sframes_t n =
                snd_pcm_writei(pcm_, samples.data() + done, samples.size() - done);
            if (n >= 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n == -EAGAIN) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) {
                    return false;
                }
                snd_pcm_wait(pcm_, static_cast<int>(std::min<long long>(left.count(), 50)));
                continue;
            }
            whole = false;  // -EPIPE: the device played all it had before this chunk came
            if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) {
                return false;
            }
        }
        // A stream whose buffer is not full yet has not started on its own.
        if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) {
            snd_pcm_start(pcm_);
        }
        return whole;
    }

  private:
    void Close() {
        if (pcm_ != nullptr) {
            // Let the tail that is still buffered play out.
            snd_pcm_nonblock(pcm_, 0);
            snd_pcm_drain(pcm_);
            snd_pcm_close(pcm_);
            pcm_ = nullptr;
        }
        device_.clear();
    }

    snd_pcm_t* pcm_ = nullptr;
    std::string device_;
    std::string failedDevice_;
};

thread_local AlsaStream t_alsa;
thread_local Clock::time_point t_lastEnd{};
thread_local Clock::time_point t_lastReturn{};
thread_local Clock::duration t_waitAtReturn{};

// How long this thread has been ready to run but waiting for a processor, in all (the
// kernel's scheduler statistics); zero where the kernel does not keep them.
Clock::duration RunQueueWait() {
    const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    char text[96] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    if (n <= 0 || std::sscanf(text, "%llu %llu", &running, &waiting) != 2) {
        return {};
    }
    return std::chrono::nanoseconds(waiting);
}

// One warning entry for a note of which the device lost chunks, so that a loaded machine
// shows in the log without an entry per chunk.
void ReportDroppedChunks(const std::string& device, DWORD frequency, DWORD durationMs,
                         unsigned dropped, unsigned chunks) {
    kvwin32::LastErrorGuard keep;
    const std::string text =
        "Beep: the sound device '" + device + "' lost " + std::to_string(dropped) + " of " +
        std::to_string(chunks) + " chunks of a " + std::to_string(durationMs) + " ms note at " +
        std::to_string(frequency) + " Hz: they came after their time (an underrun)";
    HANDLE log = RegisterEventSourceA(nullptr, "Beep");
    if (log == nullptr) {
        ReportOnce(text);
        return;
    }
    const char* strings[] = {text.c_str()};
    if (!ReportEventA(log, EVENTLOG_WARNING_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr)) {
        ReportOnce(text);
    }
    DeregisterEventSource(log);
}

}  // namespace

BOOL WINAPI Beep(DWORD dwFreq, DWORD dwDuration) {
    const bool valid = dwFreq >= kMinFrequency && dwFreq <= kMaxFrequency;
    const SoundSettings settings = ReadSettings();

    const Clock::time_point now = Clock::now();
    const Clock::duration waited = RunQueueWait() - t_waitAtReturn;
    const bool joins = t_lastReturn != Clock::time_point{} && now >= t_lastReturn &&
                       now - t_lastReturn - waited <= kJoinWindow;
    const Clock::time_point start = joins ? t_lastEnd : now;
    const Clock::time_point end = start + std::chrono::milliseconds(dwDuration);
    t_lastEnd = end;

    DWORD error = valid ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    bool haveOutput = false;
    uint64_t firstSample = 0;  // the note's place in the capture's timeline
    if (!settings.invalidOutput.empty()) {
        ReportOnce("unknown [Sound] Output '" + settings.invalidOutput + "' in " +
                   kvwin32::PlatformIniPath() + " (alsa, wav or none): no sound");
    } else if (settings.output == Output::Wav) {
        std::lock_guard lock(g_captureMutex);
        if (settings.captureFile.empty()) {
            ReportOnce("[Sound] Output=wav needs CaptureFile in " + kvwin32::PlatformIniPath());
        } else if (!g_capture.Open(settings.captureFile, start)) {
            ReportOnce("cannot write the capture file '" + settings.captureFile +
                       "': " + std::strerror(g_capture.LastErrno()));
        } else {
            haveOutput = true;
            firstSample = SamplesFor(start - g_capture.Origin());
        }
    } else if (settings.output == Output::Alsa) {
        haveOutput = t_alsa.Open(settings.device);
    }
    if (!haveOutput && error == ERROR_SUCCESS) {
        error = ERROR_DEVICE_NOT_CONNECTED;
    }

    // Render and hand over the note chunk by chunk, each a little ahead of its time.
    unsigned chunks = 0;
    unsigned dropped = 0;
    std::vector<int16_t> samples;
    const DWORD frequency = valid ? dwFreq : 0;
    for (Clock::time_point chunk = start; haveOutput && chunk < end; chunk += kChunk) {
        const Clock::time_point chunkEnd = std::min(end, chunk + kChunk);
        std::this_thread::sleep_until(chunk - kLead);
        const uint64_t from = SamplesFor(chunk - start);
        const uint64_t to = SamplesFor(chunkEnd - start);
        Render(samples, from, to, frequency);
        if (settings.output == Output::Wav) {
            std::lock_guard lock(g_captureMutex);
            if (!g_capture.Mix(firstSample + from, samples)) {
                ReportOnce("cannot write the capture file '" + settings.captureFile +
                           "': " + std::strerror(g_capture.LastErrno()));
                haveOutput = false;
                if (error == ERROR_SUCCESS) {
                    error = ERROR_DEVICE_NOT_CONNECTED;
                }
            }
        } else {
            ++chunks;
            dropped += t_alsa.Write(samples, chunkEnd) ? 0 : 1;
        }
    }
    if (dropped > 0) {
        ReportDroppedChunks(settings.device, dwFreq, dwDuration, dropped, chunks);
    }
    std::this_thread::sleep_until(end);
    t_lastReturn = Clock::now();
    t_waitAtReturn = RunQueueWait();

    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
