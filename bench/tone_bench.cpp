// The tone path's figures: the melody as Beep plays it (total length, the largest gap
// between notes), the client's click (time to post the 55 notes to another process), and
// the memory of a host with 1, 10 and 100 running tone services.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/Kvetto_EventList.h"
#include "framework/Kvetto_NTService.h"
#include "platform/Kvetto_DebugLib.h"
#include "platform/Kvetto_EventLog.h"
#include "platform/Kvetto_WinSvc.h"
#include "platform/Kvetto_WinVer.h"
#include "toneclient/fmClient.h"
#include "tonehost/svcToneDemo.h"
#include "tools/wavinfo/WavAnalysis.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and closed
// before the caller goes on to code that reads the file.
void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

// The melody played by Beep into a capture file, as the service thread plays it.
void MelodyFigures(const fs::path& root) {
    const fs::path wav = root / "melody.wav";
    WriteText(root / "platform.ini", "[Sound]\nOutput=wav\nCaptureFile=" + wav.string() + "\n");
    const auto start = Clock::now();
    for (const toneclient::TMelodyNote& note : toneclient::Melody) {
        Beep(static_cast<DWORD>(note.Frequency), static_cast<DWORD>(note.Duration));
    }
    // Taken before the capture is read back, so the analysis does not count as playing time.
    const double wall = Ms(Clock::now() - start);
    const kvwav::Analysis analysis = kvwav::Analyze(kvwav::ReadWav(wav.string()));
    // The table's 1 Hz row is meant as a 10 ms silence; every other gap is a fault.
    double largest = 0;
    bool separatorSeen = false;
    // The first and last segments are skipped because silence there does not lie between two
    // notes. Writing the bound as i + 1 < size also keeps an empty list from wrapping round, as
    // size() - 1 would.
    for (size_t i = 1; i + 1 < analysis.segments.size(); ++i) {
        const kvwav::Segment& s = analysis.segments[i];
        if (!s.IsSilence()) {
            continue;
        }
        // Only the first silence between 8 and 12 ms passes as the rest. With gaps of 0.5, 10 and
        // 10 ms, the second 10 is counted and becomes the largest.
        if (!separatorSeen && s.durationMs > 8 && s.durationMs < 12) {
            separatorSeen = true;
            continue;
        }
        largest = std::max(largest, s.durationMs);
    }
    std::printf(
        "melody: %zu tones, captured %.1f ms (table 23000 ms), played in %.1f ms of "
        "wall time; largest gap between notes apart from the 10 ms rest: %.2f ms\n",
        analysis.NoteCount(), analysis.totalMs, wall, largest);
}

// The click against a thread of another process: msgpeer holds a queue that takes the
// notes (20 clicks stay far below the queue's quota) until its input closes.
void ClickFigures(const fs::path& dir) {
    constexpr int kClicks = 20;
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    // The child must not keep the write end of its own input, or it would never see end of file
    // when the parent closes in[1], and the waitpid below would hang.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    char* argv[] = {const_cast<char*>(MSGPEER_PATH), const_cast<char*>("hold"), nullptr};
    pid_t pid = 0;
    posix_spawn(&pid, MSGPEER_PATH, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    FILE* peer = ::fdopen(out[0], "r");
    char line[64] = {};
    // Blocks until the peer has printed its line, which is used as its thread id. The newline that
    // fgets keeps ends the ThreadId entry written next.
    std::fgets(line, sizeof line, peer);
    WriteText(dir / "KvettoTone.dat", "[ToneSvcA]\nThreadId=" + std::string(line));
    std::vector<double> times;
    for (int i = 0; i < kClicks; ++i) {
        const auto start = Clock::now();
        toneclient::PlayMelody(dir.string() + "/");
        times.push_back(Ms(Clock::now() - start));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(in[1]);  // lets the peer end
    std::fclose(peer);
    ::waitpid(pid, nullptr, 0);
    const double first = times.front();
    // The first click stays at index 0, outside the sort. The other 19 fill indexes 1 to 19, so
    // times[20 / 2] is exactly their median and back() is their worst.
    std::sort(times.begin() + 1, times.end());
    std::printf(
        "click: 55 notes posted to another process in %.3f ms the first time (with the "
        "queue's confirmation), then median %.3f ms, worst %.3f ms\n",
        first, times[times.size() / 2], times.back());
}

// Reads the label at the start of each line and drops the rest until VmRSS: turns up; a line
// "VmRSS: 5120 kB" gives 5120. Returns 0 if the label is not found.
long RssKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

// Stand-ins for the debug library: the services run in this process.
SERVICE_STATUS_HANDLE WINAPI Register(LPCSTR, LPHANDLER_FUNCTION) {
    // Its address serves as a non-null handle, since a null one means failure in the Win32 call
    // this replaces.
    static char handle;
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(&handle);
}
BOOL WINAPI SetStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS) {
    return TRUE;
}

void MemoryFigures() {
    const kv::UnitInfo units[] = {kv::Kvetto_WinVer_Unit,   kv::Kvetto_WinSvc_Unit,
                                  kv::Forms_Unit,           kv::Kvetto_EventList_Unit,
                                  kv::Kvetto_EventLog_Unit, kv::Kvetto_NTService_Unit,
                                  kv::svcToneDemo_Unit};
    kv::InitializeUnits(units);
    kv::ServiceApplication->DebugMode = true;
    kv::ServiceControlMessage = RegisterWindowMessageA("KvettoServiceControlMessage");
    kv::DebugRegisterServiceCtrlHandler = Register;
    kv::DebugSetServiceStatus = SetStatus;
    // Taken once, after the units are up, so the framework's own cost is left out. Memory the
    // process retains from an earlier round still counts in the later ones.
    const long base = RssKiB();
    for (int n : {1, 10, 100}) {
        std::vector<kv::TsvcServiceBase*> modules;
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            auto* m = new kv::TsvcServiceBase(kv::ServiceApplication);
            m->SetName("ToneSvc" + std::to_string(i));
            modules.push_back(m);
            // The module pointer is captured by value because m changes with each pass of the
            // loop. As under a real service dispatcher, the first argument is the service name.
            threads.emplace_back([m] {
                char* argv[] = {const_cast<char*>(m->Name().c_str()), nullptr};
                m->Thunks().ServiceMain()(1, argv);
            });
        }
        // The reading below is meaningful only once every module of the round is running, so this
        // polls them in turn.
        for (kv::TsvcServiceBase* m : modules) {
            while (m->State() != kv::ssRunning) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        const long running = RssKiB();
        std::printf(
            "host memory: %d running tone services: %ld KiB resident (%ld KiB above "
            "the idle host)\n",
            n, running, running - base);
        // All modules get the stop before any thread is joined, so they can wind down side by
        // side.
        for (kv::TsvcServiceBase* m : modules) {
            kv::TNtService::ControlHandler(m, SERVICE_CONTROL_STOP);
        }
        for (std::thread& t : threads) {
            t.join();
        }
        // Must follow the joins, as the threads use the modules until ServiceMain returns.
        kv::ServiceApplication->DestroyComponents();
    }
    kv::FinalizeUnits();
}

}  // namespace

// Takes no options: any argument prints the usage, and the exit code is 0 only for a lone --help,
// otherwise 2.
int main(int argc, char** argv) {
    if (argc > 1) {
        std::printf("usage: tone_bench\nPrints the melody, click and host memory figures.\n");
        return argc == 2 && std::string(argv[1]) == "--help" ? 0 : 2;
    }
    const fs::path root =
        fs::temp_directory_path() / ("kvetto-tone-bench-" + std::to_string(getpid()));
    fs::create_directories(root);
    ::setenv("KVETTO_ROOT", root.c_str(), 1);
    MelodyFigures(root);
    ClickFigures(root);
    MemoryFigures();
    fs::remove_all(root);
    return 0;
}
