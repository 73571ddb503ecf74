// The whole system against a kvetto-scm of the test's own: KvettoTone installs and starts
// two tone services, the client's click posts the melody to ToneSvcA from this process,
// and the captured sound is measured.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/ToneFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Untrusted.h"
#include "toneclient/fmClient.h"
#include "tools/wavinfo/WavAnalysis.h"

namespace {

using kvtest::OpenDescriptors;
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
    // A second install says what is the matter in words, not as a bare 1073.
    ASSERT_EQ(Host("-Install", &errors), 0) << errors;
    EXPECT_EQ(Host("-Install", &errors), 1);
    EXPECT_EQ(errors, "KvettoTone: ToneSvcA is already installed; -UnInstall removes it\n");
}

// The process of a thread, from /proc; 0 when there is none.
pid_t ProcessOf(DWORD thread) {
    std::ifstream status("/proc/" + std::to_string(thread) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Tgid:", 0) == 0) {
            return static_cast<pid_t>(std::stol(line.substr(5)));
        }
    }
    return 0;
}

// A connection to a socket by its path or by its abstract name, or -1.
int ConnectTo(const std::string& name, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path + (abstract ? 1 : 0), name.c_str(), sizeof address.sun_path - 2);
    const auto length = static_cast<socklen_t>(
        offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + name.size() + (abstract ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Another user floods the message listener of a root tone host with connections, to
// its new name and to the abstract name it once had, while root plays notes and stops the
// service: the flood reaches nothing, the notes are accepted and the stop is carried out
// (its data file entry written), with the host's descriptors untouched.
TEST_F(ToneSystem, AnotherUsersFloodOfTheHostsListenerLosesNeitherNotesNorTheStop) {
    if (!kvtest::CanDropPrivileges()) {
        GTEST_SKIP() << "only root can run a child as another user";
    }
    InstallAndStartA();
    const DWORD thread = ThreadOf("ToneSvcA");
    ASSERT_NE(thread, 0u);
    const pid_t host = ProcessOf(thread);
    ASSERT_GT(host, 0);
    const size_t descriptors = OpenDescriptors(host);
    const std::string named =
        root_->Str() + "/run/0/msg-" + std::to_string(host);  // root's plain directory
    ASSERT_TRUE(std::filesystem::exists(named)) << named;     // the flood aims where it listens
    const std::string done = install_.Str() + "/flood-done";
    kvtest::NobodyProcess flood([&] {
        int connected = 0;
        std::vector<int> held;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (::access(done.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
            for (const int fd :
                 {ConnectTo(named, false), ConnectTo("kvetto-msg-" + std::to_string(host), true)}) {
                // Only the host counts: another test's squatter may hold the abstract name.
                ucred peer{};
                socklen_t length = sizeof peer;
                if (fd >= 0 && (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
                                peer.pid == host)) {
                    ++connected;
                    held.push_back(fd);
                } else if (fd >= 0) {
                    ::close(fd);
                }
            }
        }
        return std::min(connected, 100);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the flood is under way
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(PostThreadMessageA(thread, toneclient::WM_PLAYNOTE, 440, 20))
            << i << ": " << GetLastError();
    }
    // Root's own connection and the sound output come on top; a flood would add thousands.
    EXPECT_LE(OpenDescriptors(host), descriptors + 8);
    ASSERT_EQ(Host("-stop:ToneSvcA"), 0);
    AwaitState("ToneSvcA", SERVICE_STOPPED);
    EXPECT_EQ(ThreadOf("ToneSvcA"), 0u);
    kvtest::WriteFile(done, "");
    EXPECT_EQ(flood.Wait(), 0) << "connections the other user made";
}

}  // namespace
