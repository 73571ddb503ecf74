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

#include "tests/e2e/ToneFixture.h"
#include "toneclient/fmClient.h"
#include "tools/wavinfo/WavAnalysis.h"

namespace {

using kvtest::ToneSystem;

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
    // The table's notes in order; its 1 Hz row lies below what Beep plays and is silence.
    const kvwav::Analysis analysis = Capture(22990, 40000);
    const std::vector<kvwav::Segment> notes = Audible(analysis);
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
