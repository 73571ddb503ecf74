// Beep into the WAV capture, measured with the WAV analysis: frequencies, durations, the
// seamless joins of consecutive notes, silences, invalid frequencies and missing devices.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tools/wavinfo/WavAnalysis.h"
#include "win32/eventlog.h"
#include "win32/win32.h"

namespace {

using Clock = std::chrono::steady_clock;

class SoundTest : public testing::Test {
  protected:
    void SetUp() override {
        capture_ = (dir_.Path() / ("capture" + std::to_string(++counter_) + ".wav")).string();
        kvtest::WritePlatformIni("[Sound]\nOutput=wav\nCaptureFile=" + capture_ + "\n");
    }

    kvwav::Analysis Captured() const { return kvwav::Analyze(kvwav::ReadWav(capture_)); }

    kvtest::TempDir dir_;
    std::string capture_;
    static inline int counter_ = 0;
};

// Longer than the window in which a thread's next note continues the timeline of its
// previous one: a note after this pause starts when Beep is called.
constexpr DWORD kApart = 40;

double ElapsedMs(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

TEST_F(SoundTest, EachToneHasItsFrequencyAndDuration) {
    const DWORD tones[][2] = {{37, 300}, {262, 250}, {440, 120}, {1000, 80}, {4000, 40}};
    for (const auto& tone : tones) {
        SCOPED_TRACE(tone[0]);
        EXPECT_TRUE(Beep(tone[0], tone[1]));
        Sleep(60);  // a silence between the notes, so each is measured on its own
    }
    const kvwav::Analysis a = Captured();
    ASSERT_EQ(a.NoteCount(), std::size(tones));
    size_t i = 0;
    for (const kvwav::Segment& s : a.segments) {
        if (s.IsSilence()) {
            continue;
        }
        SCOPED_TRACE(tones[i][0]);
        EXPECT_NEAR(s.frequency, tones[i][0], 0.01 * tones[i][0]);
        EXPECT_NEAR(s.durationMs, tones[i][1], 5.0);
        ++i;
    }
}

TEST_F(SoundTest, ConsecutiveNotesFollowWithoutGapAndReturnWhenPlayed) {
    const DWORD notes[][2] = {{262, 250}, {330, 250}, {392, 500}, {523, 250}};
    Sleep(kApart);
    const auto start = Clock::now();
    double playedMs = 0;
    for (const auto& note : notes) {
        EXPECT_TRUE(Beep(note[0], note[1]));
        playedMs += note[1];
        EXPECT_GE(ElapsedMs(start), playedMs);  // the notes have played when Beep returns
    }

    const kvwav::Analysis a = Captured();
    ASSERT_EQ(a.segments.size(), std::size(notes));  // no silence anywhere
    EXPECT_EQ(a.LargestGapMs(), 0.0);
    for (size_t i = 0; i < std::size(notes); ++i) {
        EXPECT_NEAR(a.segments[i].frequency, notes[i][0], 0.01 * notes[i][0]);
        EXPECT_NEAR(a.segments[i].durationMs, notes[i][1], 5.0);
    }
    EXPECT_NEAR(a.totalMs, 1250.0, 5.0);
}

TEST_F(SoundTest, TheCaptureKeepsTheSilenceBetweenNotes) {
    EXPECT_TRUE(Beep(440, 100));
    Sleep(200);
    EXPECT_TRUE(Beep(440, 100));
    const kvwav::Analysis a = Captured();
    ASSERT_EQ(a.segments.size(), 3u);
    EXPECT_TRUE(a.segments[1].IsSilence());
    // Sleep may overrun a little; it never returns early.
    EXPECT_GE(a.segments[1].durationMs, 195.0);
    EXPECT_LT(a.segments[1].durationMs, 300.0);
}

TEST_F(SoundTest, FrequenciesOutsideTheRangeAreSilentAndRejected) {
    struct Case {
        DWORD frequency;
        BOOL result;
    };
    const Case cases[] = {{0, FALSE}, {36, FALSE}, {37, TRUE}, {32767, TRUE}, {32768, FALSE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frequency);
        SetLastError(0);
        Sleep(kApart);
        const auto start = Clock::now();
        EXPECT_EQ(Beep(c.frequency, 30), c.result);
        EXPECT_GE(ElapsedMs(start), 29.0);
        if (!c.result) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
    }
}

TEST_F(SoundTest, ASilentRowSeparatesTwoEqualNotes) {
    EXPECT_TRUE(Beep(466, 240));
    EXPECT_FALSE(Beep(1, 10));
    EXPECT_TRUE(Beep(466, 250));
    const kvwav::Analysis a = Captured();
    ASSERT_EQ(a.segments.size(), 3u);
    EXPECT_NEAR(a.segments[0].durationMs, 240.0, 5.0);
    EXPECT_TRUE(a.segments[1].IsSilence());
    EXPECT_NEAR(a.segments[1].durationMs, 10.0, 2.0);
    EXPECT_NEAR(a.segments[2].durationMs, 250.0, 5.0);
    EXPECT_NEAR(a.totalMs, 500.0, 2.0);
}

TEST(SoundWithoutDevice, WaitsForTheDurationAndFails) {
    kvtest::TempDir dir;
    const std::string settings[] = {
        "[Sound]\nOutput=none\n",
        "[Sound]\nOutput=alsa\nDevice=kvetto-no-such-device\n",
        "[Sound]\nOutput=wav\nCaptureFile=" + (dir.Path() / "missing" / "c.wav").string() + "\n",
        "[Sound]\nOutput=speaker\n",
    };
    for (const std::string& ini : settings) {
        SCOPED_TRACE(ini);
        kvtest::WritePlatformIni(ini);
        SetLastError(0);
        Sleep(kApart);
        const auto start = Clock::now();
        EXPECT_FALSE(Beep(440, 50));
        EXPECT_GE(ElapsedMs(start), 49.0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    }
}

// Plays `notes` in a child process that the test stops for `pause` while the first note
// plays, as a loaded machine would hold up the writer; returns the child's exit status.
int PlayStoppedMidway(const std::vector<std::array<DWORD, 2>>& notes,
                      std::chrono::milliseconds pause) {
    const pid_t child = ::fork();
    if (child == 0) {
        int failed = 0;
        for (const auto& note : notes) {
            failed += Beep(note[0], note[1]) ? 0 : 1;
        }
        ::_exit(failed);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ::kill(child, SIGSTOP);
    std::this_thread::sleep_for(pause);
    ::kill(child, SIGCONT);
    int status = 0;
    for (int i = 0; i < 1000 && ::waitpid(child, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::waitpid(child, &status, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ADD_FAILURE() << "the child did not finish its notes within 10 s";
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const std::vector<std::array<DWORD, 2>> kMelody = {{262, 300}, {330, 300}, {392, 300}, {523, 300}};

// However late the writer gets to its chunks, the capture holds every sample of every note
// at its place, and the note after a late one continues the timeline without a gap.
TEST_F(SoundTest, ALateWriterLosesNothingOfTheCapture) {
    ASSERT_EQ(PlayStoppedMidway(kMelody, std::chrono::milliseconds(400)), 0);
    const kvwav::Analysis a = Captured();
    ASSERT_EQ(a.segments.size(), kMelody.size()) << "a silence or a lost note in the capture";
    for (size_t i = 0; i < kMelody.size(); ++i) {
        EXPECT_NEAR(a.segments[i].frequency, kMelody[i][0], 0.01 * kMelody[i][0]) << i;
        EXPECT_NEAR(a.segments[i].durationMs, kMelody[i][1], 5.0) << i;
    }
    EXPECT_NEAR(a.totalMs, 1200.0, 5.0);
}

// A device cannot play the past: what came late is dropped, and each note that lost
// chunks is one warning entry, never one per chunk.
TEST(SoundOnADevice, ChunksThatCameLateAreCountedOncePerNote) {
    kvtest::WritePlatformIni("[Sound]\nOutput=alsa\nDevice=null\n");
    std::vector<kvwin32::EventLogRecord> before;
    std::string error;
    ASSERT_EQ(kvwin32::ReadEventLog({}, before, error), ERROR_SUCCESS) << error;
    ASSERT_EQ(PlayStoppedMidway(kMelody, std::chrono::milliseconds(400)), 0)
        << "ALSA's null device did not play";
    kvwin32::EventLogQuery query;
    query.afterRecord = before.empty() ? 0 : before.back().recordNumber;
    query.source = "Beep";
    std::vector<kvwin32::EventLogRecord> entries;
    ASSERT_EQ(kvwin32::ReadEventLog(query, entries, error), ERROR_SUCCESS) << error;
    ASSERT_GE(entries.size(), 1u) << "no entry counts the chunks that came too late";
    EXPECT_LE(entries.size(), kMelody.size());
    std::set<std::string> notes;
    for (const kvwin32::EventLogRecord& entry : entries) {
        EXPECT_EQ(entry.eventType, EVENTLOG_WARNING_TYPE);
        ASSERT_EQ(entry.strings.size(), 1u);
        const std::string& text = entry.strings[0];
        EXPECT_NE(text.find("'null' lost "), std::string::npos) << text;
        EXPECT_TRUE(notes.insert(text.substr(text.find(" ms note at "))).second)
            << "a second entry for one note: " << text;
    }
}

TEST(WavAnalysis, NamesTheFileThatItCannotRead) {
    kvtest::TempDir dir;
    const auto bad = dir.Path() / "bad.wav";
    kvtest::WriteFile(bad, "RIFF....WAVEjunk");
    for (const std::string& path : {bad.string(), (dir.Path() / "none.wav").string()}) {
        try {
            kvwav::ReadWav(path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

}  // namespace
