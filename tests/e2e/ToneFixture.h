// The tone system against a kvetto-scm of the test's own: KvettoTone and its INI file in a
// directory of their own, the sound going to a capture file in the platform root.
#pragma once

#include <string>

#include "tests/services/ScmFixture.h"
#include "tools/wavinfo/WavAnalysis.h"

namespace kvtest {

class ToneSystem : public ScmTest {
  public:
    void SetUp() override;
    void TearDown() override;
    // The tone host is a whole program under the sanitizers: on a loaded machine it took
    // longer than 1.5 s to reach the manager, and no test here is about that timeout.
    std::string ManagerSettings() const override {
        return "[ServiceManager]\nStartTimeout=10000\nShutdownTimeout=5000\n";
    }

    // Runs the host with one argument; gives its exit code and, if asked, its stderr.
    int Host(const std::string& argument, std::string* errors = nullptr);
    // The thread that the data file names for a service (-1 when it names none).
    DWORD ThreadOf(const char* service);
    void AwaitState(const char* name, DWORD state);
    // Installs both services and brings ToneSvcA to RUNNING.
    void InstallAndStartA();
    // The directory of the host, ending in a separator.
    std::string Directory() { return install_.Str() + "/"; }
    std::string CapturePath() const { return capture_; }
    // The capture once it holds at least `minimumMs` of sound, or after `waitMs`.
    kvwav::Analysis Capture(double minimumMs, int waitMs);
    // The segments of an analysis that are not silence.
    static std::vector<kvwav::Segment> Audible(const kvwav::Analysis& analysis);
    // Uses `path` for the capture instead of the file in the platform root.
    void SetCapturePath(const std::string& path);

    TempDir install_;
    std::string capture_;
};

std::string ReadFileText(const std::string& path);

}  // namespace kvtest
