// The client's click against a fake service thread (a thread of this process with a
// message queue) and a data file in a temporary directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/SysUtils.h"
#include "tests/support/TestSupport.h"
#include "toneclient/fmClient.h"

namespace {

using toneclient::Melody;
using toneclient::WM_PLAYNOTE;

// Ends the fake service's loop. Posted messages are read in the order they were posted, so notes
// sent before this one are recorded first.
constexpr UINT kDone = WM_APP + 1;

// A thread with a message queue that records every play-note posted to it until kDone.
class FakeServiceThread {
  public:
    // Returns only once the thread has created its message queue and handed over its id. The order
    // inside the thread matters: if the id went out before PeekMessageA, a post could reach a
    // thread that has no queue yet and be lost.
    FakeServiceThread() {
        std::promise<DWORD> id;
        auto ready = id.get_future();
        thread_ = std::thread([this, &id] {
            MSG msg;
            PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // creates the queue
            id.set_value(GetCurrentThreadId());
            // GetMessageA gives 0 for WM_QUIT and -1 for an error, so the test for > 0 ends the
            // loop on both.
            while (GetMessageA(&msg, nullptr, 0, 0) > 0 && msg.message != kDone) {
                if (msg.message == WM_PLAYNOTE) {
                    // The frequency travels in wParam and the duration in lParam; the pair keeps
                    // that order for comparison with Melody's rows.
                    notes_.emplace_back(static_cast<int32_t>(msg.wParam),
                                        static_cast<int32_t>(msg.lParam));
                }
            }
        });
        id_ = ready.get();
    }
    ~FakeServiceThread() { Finish(); }

    DWORD Id() const { return id_; }

    // Ends the thread after everything posted so far; the notes it got, in order.
    const std::vector<std::pair<int32_t, int32_t>>& Finish() {
        // The join leaves the thread not joinable, so a second call, such as the destructor's
        // after a test's own, just returns the notes. After the join no other thread writes them,
        // which is why no lock is needed.
        if (thread_.joinable()) {
            PostThreadMessageA(id_, kDone, 0, 0);
            thread_.join();
        }
        return notes_;
    }

  private:
    std::thread thread_;
    DWORD id_ = 0;
    std::vector<std::pair<int32_t, int32_t>> notes_;
};

// Ends the path with the kind of separator it already contains: "C:\T" gets a backslash, "/tmp/x"
// a slash.
std::string Directory(const kvtest::TempDir& dir) {
    return dir.Str() + (dir.Str().find('\\') != std::string::npos ? "\\" : "/");
}

TEST(ToneClientClick, WithoutARunningServiceItRaisesAndPostsNothing) {
    // These are printf formats. In the last two, %u becomes the id of a live thread, but under the
    // wrong section or the wrong key; a client that ignored either would post notes to that thread
    // and fail the check on Finish().
    const char* contents[] = {
        nullptr,  // no data file
        "[ToneSvcA]\nThreadId=0\n",
        "[ToneSvcA]\nThreadId=twelve\n",
        "[ToneSvcB]\nThreadId=%u\n",
        "[ToneSvcA]\nOther=%u\n",
    };
    for (const char* content : contents) {
        SCOPED_TRACE(content != nullptr ? content : "(no file)");
        kvtest::TempDir dir;
        FakeServiceThread service;
        if (content != nullptr) {
            char text[128];
            std::snprintf(text, sizeof text, content, static_cast<unsigned>(service.Id()));
            kvtest::WriteFile(dir.Path() / "KvettoTone.DAT", text);
        }
        try {
            toneclient::PlayMelody(Directory(dir));
            ADD_FAILURE() << "no error";
        } catch (const kv::Exception& e) {
            EXPECT_STREQ(e.what(), "Service ToneSvcA is not started");
        }
        // Finish() drains the queue before it returns, so a note posted ahead of the exception
        // would show up here.
        EXPECT_TRUE(service.Finish().empty());
    }
}

TEST(ToneClientClick, ARunningServiceGetsTheMelodyInOrderOncePerClick) {
    kvtest::TempDir dir;
    FakeServiceThread service;
    // Written in other letter case than the client asks for.
    kvtest::WriteFile(dir.Path() / "KvettoTone.DAT",
                      "[tonesvca]\nthreadid=" + std::to_string(service.Id()) + "\n");
    toneclient::PlayMelody(Directory(dir));
    toneclient::PlayMelody(Directory(dir));
    const auto& notes = service.Finish();
    // Two clicks on a melody of 55 rows give 110 notes. The index wraps in the loop below, so note
    // 55 is compared with row 0 again.
    ASSERT_EQ(notes.size(), 2 * Melody.size());
    for (size_t i = 0; i < notes.size(); ++i) {
        const auto& row = Melody[i % Melody.size()];
        EXPECT_EQ(notes[i], std::make_pair(row.Frequency, row.Duration)) << "note " << i;
    }
}

TEST(ToneClientClick, PostsToAThreadWithoutQueueFailSilently) {
    kvtest::TempDir dir;
    std::promise<DWORD> id;
    std::promise<void> release;
    // This thread calls no message function and therefore has no queue to post to. It waits on
    // release so that the id in the data file still belongs to a living thread during the click.
    std::thread noQueue([&] {
        id.set_value(GetCurrentThreadId());
        release.get_future().wait();
    });
    kvtest::WriteFile(dir.Path() / "KvettoTone.DAT",
                      "[ToneSvcA]\nThreadId=" + std::to_string(id.get_future().get()) + "\n");
    EXPECT_NO_THROW(toneclient::PlayMelody(Directory(dir)));
    release.set_value();
    noQueue.join();
}

TEST(ToneClientMelody, KeepsItsShape) {
    int total = 0;
    std::map<int32_t, int> durations;
    for (const auto& note : Melody) {
        total += note.Duration;
        ++durations[note.Duration];
        // Rows with frequency 1, such as row 13, are exempt from the pitch range.
        if (note.Frequency != 1) {
            EXPECT_GE(note.Frequency, 262);
            EXPECT_LE(note.Frequency, 587);
        }
    }
    // The total follows from the duration counts below: 10 + 240 + 31*250 + 14*500 + 8*1000 =
    // 23000, over 1 + 1 + 31 + 14 + 8 = 55 rows. A change to one row's duration has to be carried
    // into both checks.
    EXPECT_EQ(total, 23000);
    EXPECT_EQ(durations,
              (std::map<int32_t, int>{{10, 1}, {240, 1}, {250, 31}, {500, 14}, {1000, 8}}));
    EXPECT_EQ(Melody[0].Frequency, 262);
    EXPECT_EQ(Melody[0].Duration, 250);
    EXPECT_EQ(Melody[54].Frequency, 524);
    EXPECT_EQ(Melody[54].Duration, 1000);
    // Rows 12 and 13 together last 240 + 10 = 250, as long as row 14, which repeats the pitch 466.
    EXPECT_EQ(std::make_pair(Melody[12].Frequency, Melody[12].Duration), std::make_pair(466, 240));
    EXPECT_EQ(std::make_pair(Melody[13].Frequency, Melody[13].Duration), std::make_pair(1, 10));
    EXPECT_EQ(std::make_pair(Melody[14].Frequency, Melody[14].Duration), std::make_pair(466, 250));
}

TEST(ToneClientText, ErrorBoxAndTitleRules) {
    // The last character decides: a period is added after a letter, '?' or '/', but not after '.',
    // '!' or '-'. Empty text stays empty.
    const std::pair<const char*, const char*> texts[] = {
        {"Service ToneSvcA is not started", "Service ToneSvcA is not started."},
        {"Done.", "Done."},
        {"Why?", "Why?."},
        {"Stop!", "Stop!"},
        {"a-", "a-"},
        {"path/", "path/."},
        {"", ""},
    };
    for (const auto& [in, out] : texts) {
        EXPECT_EQ(toneclient::ErrorBoxText(in), out) << in;
    }
    EXPECT_EQ(toneclient::ApplicationTitle("C:\\Kvetto\\ToneClient.exe"), "ToneClient");
    EXPECT_EQ(toneclient::ApplicationTitle("/opt/kvetto/bin/ToneClient"), "ToneClient");
    EXPECT_EQ(toneclient::ExtractFilePath("C:\\Kvetto\\ToneClient.exe"), "C:\\Kvetto\\");
    // With no backslash in the path, the drive's colon ends the directory part.
    EXPECT_EQ(toneclient::ExtractFilePath("C:ToneClient.exe"), "C:");
}

}  // namespace
