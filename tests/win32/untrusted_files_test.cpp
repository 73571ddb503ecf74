// Files that root writes where another user can reach them: the lock file beside a profile
// and the WAV capture. The other user is a child that dropped to uid 65534; it plants
// links and files and holds locks, and root's work must finish all the same without
// touching anything but its own files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "tests/support/TestSupport.h"
#include "tests/support/Untrusted.h"
#include "win32/win32.h"

namespace {

std::string Content(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A directory in the test's root: `shared` ones are writable by everyone (with the sticky
// bit, as /tmp), the others only by root.
class UntrustedFiles : public testing::Test {
  protected:
    void SetUp() override {
        if (!kvtest::CanDropPrivileges()) {
            GTEST_SKIP() << "needs root to drop to another user";
        }
        ASSERT_EQ(::chmod(private_.Str().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(shared_.Str().c_str(), 01777), 0);
        victim_ = private_.Path() / "victim";
        kvtest::WriteFile(victim_, "precious");
    }

    // Runs `plant` as the other user and keeps that process (and whatever it holds) alive
    // until the test ends; returns what `plant` reported.
    int Plant(const std::function<int()>& plant) {
        int report[2];
        if (::pipe(report) != 0) {
            return -1;
        }
        attacker_ = std::make_unique<kvtest::NobodyProcess>([&] {
            const int result = plant();
            [[maybe_unused]] const ssize_t n = ::write(report[1], &result, sizeof result);
            ::pause();
            return 0;
        });
        ::close(report[1]);
        const int result = kvtest::AwaitReport(report[0], "the attacker planting its file");
        ::close(report[0]);
        return result;
    }

    kvtest::TempDir private_;
    kvtest::TempDir shared_;
    std::filesystem::path victim_;
    std::unique_ptr<kvtest::NobodyProcess> attacker_;
};

// Writes a profile value on another thread; false when it failed or did not finish in
// 20 s (a writer stuck behind another user's lock).
bool WriteInTime(const std::filesystem::path& profile, const char* value) {
    auto done = std::make_shared<std::promise<bool>>();
    auto written = done->get_future();
    std::thread([done, profile, value] {
        done->set_value(WritePrivateProfileStringA("Tone", "Note", value, profile.c_str()) !=
                        FALSE);
    }).detach();  // a writer stuck behind the attacker's lock is freed when the attacker ends
    return written.wait_for(std::chrono::seconds(20)) == std::future_status::ready && written.get();
}

TEST_F(UntrustedFiles, OnlyWritersOfAProfileMayOpenItsLockFile) {
    const auto profile = private_.Path() / "KvettoTone.DAT";
    ASSERT_TRUE(WriteInTime(profile, "A"));
    const auto lock = private_.Path() / ".KVETTOTONE.DAT.lock";
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const int opened = Plant([&] {
        const int fd = ::open(lock.c_str(), O_RDONLY);
        return fd >= 0 && ::flock(fd, LOCK_SH) == 0 ? 1 : (errno == EACCES ? 0 : 2);
    });
    EXPECT_EQ(opened, 0) << "1: the other user holds the lock, 2: failed otherwise";
    EXPECT_TRUE(WriteInTime(profile, "B"));
    char value[8] = {};
    GetPrivateProfileStringA("Tone", "Note", "", value, sizeof value, profile.c_str());
    EXPECT_STREQ(value, "B");
}

// In a directory others can write, the other user plants what it can under the lock files'
// names: a file of its own that it holds locked, links to a file of root's and to a place
// where root would create a file, and it holds the lock of a world-writable lock file that
// lies there already. Every update still goes through, follows no link, and writes
// nothing but the profiles.
TEST_F(UntrustedFiles, PlantedLockFilesNeitherBlockNorRedirectRoot) {
    // Lock files are named after the profile's name in capitals.
    const auto legacy = shared_.Path() / ".LEGACY.INI.lock";
    const int fd = ::open(legacy.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ::fchmod(fd, 0666);
    ::close(fd);
    const auto elsewhere = private_.Path() / "created-by-root";
    const int planted = Plant([&] {
        int failures = 0;
        const int own =
            ::open((shared_.Path() / ".HELD.INI.lock").c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        failures |= own >= 0 && ::fchmod(own, 0666) == 0 && ::flock(own, LOCK_EX) == 0 ? 0 : 1;
        failures |=
            ::symlink(victim_.c_str(), (shared_.Path() / ".LINKED.INI.lock").c_str()) == 0 ? 0 : 2;
        failures |=
            ::symlink(elsewhere.c_str(), (shared_.Path() / ".DANGLING.INI.lock").c_str()) == 0 ? 0
                                                                                               : 4;
        const int old = ::open(legacy.c_str(), O_RDWR);
        failures |= old >= 0 && ::flock(old, LOCK_EX) == 0 ? 0 : 8;
        return failures;
    });
    ASSERT_EQ(planted, 0) << "the attack could not be set up";
    for (const char* name : {"HELD.INI", "LINKED.INI", "DANGLING.INI", "LEGACY.INI"}) {
        const auto profile = shared_.Path() / name;
        EXPECT_TRUE(WriteInTime(profile, "C")) << name << ": " << GetLastError();
        EXPECT_EQ(Content(profile), "[Tone]\r\nNote=C\r\n") << name;
        struct stat st {};
        ASSERT_EQ(::lstat((shared_.Path() / ("." + std::string(name) + ".lock")).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_uid, 0u) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(Content(victim_), "precious");
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

// The WAV capture in a directory others can write: a link planted under its name is
// replaced by the capture, never followed.
TEST_F(UntrustedFiles, TheCaptureReplacesAPlantedLinkInsteadOfFollowingIt) {
    const auto capture = shared_.Path() / "tone.wav";
    ASSERT_EQ(Plant([&] { return ::symlink(victim_.c_str(), capture.c_str()) == 0 ? 0 : 1; }), 0);
    kvtest::WritePlatformIni("[Sound]\nOutput=wav\nCaptureFile=" + capture.string() + "\n");
    EXPECT_TRUE(Beep(440, 60));
    kvtest::WritePlatformIni("");
    EXPECT_EQ(Content(victim_), "precious");
    struct stat st {};
    ASSERT_EQ(::lstat(capture.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    const std::string wav = Content(capture);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_GT(wav.size(), 44u + 2 * 44100 * 50 / 1000);  // at least 50 ms of samples
}

}  // namespace
