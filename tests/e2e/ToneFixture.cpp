/*
 * Sets up a tone host in its own directory and drives it as a program through the shell, reading
 * results back from its exit code, its data file, the service manager and the captured sound.
 * SetUp must write the sound settings and the INI before Host installs anything. Tests then start
 * a service, post notes to the thread ThreadOf names, and poll Capture for what was played.
 */
#include "tests/e2e/ToneFixture.h"

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "runtime/IniFiles.h"

namespace kvtest {

namespace fs = std::filesystem;

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path);
    // A file that cannot be opened gives an empty string, just as an empty file does.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void ToneSystem::SetUp() {
    ScmTest::SetUp();
    SetCapturePath((root_->Path() / "melody.wav").string());
    // The host lives in a directory of its own, with the layer beside it: programs find
    // their libraries relative to themselves.
    for (const char* file : {"KvettoTone", "libkvwin32.so"}) {
        fs::copy_file(fs::path(ProgramDirectory()) / file, install_.Path() / file);
    }
    WriteFile(install_.Path() / "KvettoTone.INI",
              "[Options]\nCount=2\nName1=ToneSvcA\nDisplayName1=Tone A\nName2=ToneSvcB\n");
}

void ToneSystem::TearDown() {
    // The exit code goes unchecked, so a test that installed nothing ends the same way.
    Host("-UnInstall");
    ScmTest::TearDown();
}

void ToneSystem::SetCapturePath(const std::string& path) {
    // Sound into a capture file; the daemon's own settings stay.
    std::string ini = ReadRootFile("platform.ini");
    if (const auto at = ini.find("[Sound]"); at != std::string::npos) {
        // Cuts from [Sound] to the end of the text, so a second call replaces the first path;
        // [Sound] must stay the last section.
        ini.erase(at);
    }
    ini += "[Sound]\nOutput=wav\nCaptureFile=" + path + "\n";
    WriteFile(root_->Path() / "platform.ini", ini);
    capture_ = path;
}

int ToneSystem::Host(const std::string& argument, std::string* errors) {
    const std::string err = (install_.Path() / "stderr.txt").string();
    const std::string command =
        "'" + (install_.Path() / "KvettoTone").string() + "' '" + argument + "' 2>'" + err + "'";
    const int status = std::system(command.c_str());
    if (errors != nullptr) {
        *errors = ReadFileText(err);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

DWORD ToneSystem::ThreadOf(const char* service) {
    kv::TIniFile data((install_.Path() / "KvettoTone.DAT").string());
    // As a DWORD the default -1 reads 4294967295, which is distinct from a stored 0.
    return static_cast<DWORD>(data.ReadInteger(service, "ThreadId", -1));
}

void ToneSystem::AwaitState(const char* name, DWORD state) {
    SC_HANDLE service = OpenServiceA(manager_, name, SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr) << name;
    EXPECT_EQ(WaitState(service, state).dwCurrentState, state) << name;
    CloseServiceHandle(service);
}

void ToneSystem::InstallAndStartA() {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(Host("-Install"), 0);
    ASSERT_EQ(Host("-start:ToneSvcA"), 0);
    AwaitState("ToneSvcA", SERVICE_RUNNING);
}

kvwav::Analysis ToneSystem::Capture(double minimumMs, int waitMs) {
    kvwav::Analysis analysis;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (fs::exists(capture_)) {
            analysis = kvwav::Analyze(kvwav::ReadWav(capture_));
            // Three 60 ms notes need minimumMs 180. At the deadline the last, perhaps shorter,
            // analysis is returned without a failure, so callers check it.
            if (analysis.totalMs >= minimumMs) {
                break;
            }
        }
    }
    return analysis;
}

std::vector<kvwav::Segment> ToneSystem::Audible(const kvwav::Analysis& analysis) {
    std::vector<kvwav::Segment> notes;
    for (const kvwav::Segment& s : analysis.segments) {
        if (!s.IsSilence()) {
            notes.push_back(s);
        }
    }
    return notes;
}

}  // namespace kvtest
