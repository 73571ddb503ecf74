// The whole system against a kvetto-scm of the test's own: KvettoTone installs and starts
// two tone services, the client's click posts the melody to ToneSvcA from this process,
// and the captured sound is measured.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "runtime/IniFiles.h"
#include "tests/services/ScmFixture.h"
#include "toneclient/fmClient.h"
#include "tools/wavinfo/WavAnalysis.h"

namespace {

namespace fs = std::filesystem;

class ToneSystem : public kvtest::ScmTest {
  protected:
    void SetUp() override {
        ScmTest::SetUp();
        // Sound into a capture file; the daemon's own settings stay.
        std::string ini = ReadRootFile("platform.ini");
        ini += "[Sound]\nOutput=wav\nCaptureFile=" + (root_->Path() / "melody.wav").string() + "\n";
        kvtest::WriteFile(root_->Path() / "platform.ini", ini);
        // The host lives in a directory of its own, with the layer beside it: programs find
        // their libraries relative to themselves.
        for (const char* file : {"KvettoTone", "libkvwin32.so"}) {
            fs::copy_file(fs::path(kvtest::ProgramDirectory()) / file, install_.Path() / file);
        }
        kvtest::WriteFile(
            install_.Path() / "KvettoTone.INI",
            "[Options]\nCount=2\nName1=ToneSvcA\nDisplayName1=Tone A\nName2=ToneSvcB\n");
    }
    void TearDown() override {
        Host("-UnInstall");
        ScmTest::TearDown();
    }

    // Runs the host with one argument; gives its exit code.
    int Host(const std::string& argument, std::string* errors = nullptr) {
        const std::string err = (install_.Path() / "stderr.txt").string();
        const std::string command = "'" + (install_.Path() / "KvettoTone").string() + "' '" +
                                    argument + "' 2>'" + err + "'";
        const int status = std::system(command.c_str());
        if (errors != nullptr) {
            *errors = ReadFileText(err);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::string ReadFileText(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    DWORD ThreadOf(const char* service) {
        kv::TIniFile data((install_.Path() / "KvettoTone.DAT").string());
        return static_cast<DWORD>(data.ReadInteger(service, "ThreadId", -1));
    }
    void AwaitState(const char* name, DWORD state) {
        SC_HANDLE service = OpenServiceA(manager_, name, SERVICE_QUERY_STATUS);
        ASSERT_NE(service, nullptr) << name;
        EXPECT_EQ(WaitState(service, state).dwCurrentState, state) << name;
        CloseServiceHandle(service);
    }
    std::string Directory() { return install_.Str() + "/"; }

    kvtest::TempDir install_;
};

TEST_F(ToneSystem, InstallStartPlayStopAndRestart) {
    ASSERT_EQ(Host("-Install"), 0);
    ASSERT_EQ(Host("-start:ToneSvcA"), 0);
    ASSERT_EQ(Host("/START=ToneSvcB"), 0);
    AwaitState("ToneSvcA", SERVICE_RUNNING);
    AwaitState("ToneSvcB", SERVICE_RUNNING);
    const DWORD a = ThreadOf("ToneSvcA");
    const DWORD b = ThreadOf("ToneSvcB");
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(toneclient::ReadServiceThread(Directory()), a);  // the client's own look-up

    toneclient::PlayMelody(Directory());
    const std::string wav = (root_->Path() / "melody.wav").string();
    kvwav::Analysis analysis;
    for (int i = 0; i < 400; ++i) {  // the melody lasts 23 s
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (fs::exists(wav)) {
            analysis = kvwav::Analyze(kvwav::ReadWav(wav));
            if (analysis.totalMs >= 22990) {
                break;
            }
        }
    }
    // The table's notes in order; its 1 Hz row lies below what Beep plays and is silence.
    std::vector<kvwav::Segment> notes;
    for (const kvwav::Segment& s : analysis.segments) {
        if (!s.IsSilence()) {
            notes.push_back(s);
        }
    }
    size_t n = 0;
    for (const toneclient::TMelodyNote& row : toneclient::Melody) {
        if (row.Frequency < 37) {
            continue;
        }
        ASSERT_LT(n, notes.size());
        EXPECT_NEAR(notes[n].frequency, row.Frequency, row.Frequency * 0.01) << "note " << n;
        EXPECT_NEAR(notes[n].durationMs, row.Duration, 5.0) << "note " << n;
        ++n;
    }
    EXPECT_EQ(n, notes.size());
    EXPECT_NEAR(analysis.totalMs, 23000, 50);

    // Stopping B writes 0 for B alone; a restart publishes the new thread.
    ASSERT_EQ(Host("-stop:ToneSvcB"), 0);
    AwaitState("ToneSvcB", SERVICE_STOPPED);
    EXPECT_EQ(ThreadOf("ToneSvcB"), 0u);
    EXPECT_EQ(ThreadOf("ToneSvcA"), a);
    ASSERT_EQ(Host("-start:ToneSvcB"), 0);
    AwaitState("ToneSvcB", SERVICE_RUNNING);
    EXPECT_NE(ThreadOf("ToneSvcB"), 0u);

    ASSERT_EQ(Host("-stop:ToneSvcA"), 0);
    AwaitState("ToneSvcA", SERVICE_STOPPED);
    ASSERT_EQ(Host("-stop:ToneSvcB"), 0);
    AwaitState("ToneSvcB", SERVICE_STOPPED);
}

TEST_F(ToneSystem, ErrorsReachTheUserAsOneLineAndExitCodeOne) {
    std::string errors;
    EXPECT_EQ(Host("-ReInstall", &errors), 1);
    EXPECT_EQ(errors, "KvettoTone: /REINSTALL switch is not supported\n");
    EXPECT_EQ(Host("", &errors), 1);  // no registry record before any install
    EXPECT_NE(errors.find("KvettoTone: "), std::string::npos);
    EXPECT_EQ(Host("-start:NoSuchService", &errors), 1);
    EXPECT_EQ(errors,
              "KvettoTone: Win32 Error.  Code: 1060. The specified service does not exist "
              "as an installed service\n");
}

}  // namespace
