// The lock of the tone service's data file as another local user would attack it: a child
// that dropped to uid 65534 opens `.KVETTOTONE.DAT.lock` beside the data file and holds
// its lock while the service starts. The service must still start and publish its thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/e2e/ToneFixture.h"
#include "tests/support/Untrusted.h"

namespace {

using kvtest::ToneSystem;

class ToneLockAttack : public ToneSystem {
  protected:
    void SetUp() override {
        if (!kvtest::CanDropPrivileges()) {
            GTEST_SKIP() << "needs root to drop to another user";
        }
        ToneSystem::SetUp();
    }

    std::string LockPath() { return Directory() + ".KVETTOTONE.DAT.lock"; }

    // The other user opens the lock file and takes its lock, and keeps it; gives 0 when
    // it got the lock, else the errno of the refusal.
    int HoldLock() {
        int report[2];
        if (::pipe(report) != 0) {
            return -1;
        }
        const std::string path = LockPath();
        attacker_ = std::make_unique<kvtest::NobodyProcess>([&] {
            const int fd = ::open(path.c_str(), O_RDONLY);
            const int result = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 0 : errno;
            [[maybe_unused]] const ssize_t n = ::write(report[1], &result, sizeof result);
            ::pause();
            return 0;
        });
        ::close(report[1]);
        const int result = kvtest::AwaitReport(report[0], "the attacker taking the lock");
        ::close(report[0]);
        return result;
    }

    // Stops ToneSvcA, gives the lock file `lockMode` (when not 0), lets the attack happen,
    // and starts the service again: it must run and publish a thread in the data file.
    void RestartUnderAttack(int expectedAttack, mode_t lockMode = 0) {
        ASSERT_EQ(Host("-stop:ToneSvcA"), 0);
        AwaitState("ToneSvcA", SERVICE_STOPPED);
        if (lockMode != 0) {
            ASSERT_EQ(::chmod(LockPath().c_str(), lockMode), 0);
        }
        EXPECT_EQ(HoldLock(), expectedAttack) << "0: the other user holds the lock";
        ASSERT_EQ(Host("-start:ToneSvcA"), 0);
        AwaitState("ToneSvcA", SERVICE_RUNNING);
        EXPECT_GT(ThreadOf("ToneSvcA"), 0u);
        ASSERT_EQ(Host("-stop:ToneSvcA"), 0);
        AwaitState("ToneSvcA", SERVICE_STOPPED);
    }

    std::unique_ptr<kvtest::NobodyProcess> attacker_;
};

TEST_F(ToneLockAttack, AnotherUserCannotOpenTheDataFilesLock) {
    InstallAndStartA();
    struct stat st {};
    ASSERT_EQ(::stat(LockPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    RestartUnderAttack(EACCES);
}

// A lock file open to everyone and held by the other user is replaced: the service does
// not wait for it.
TEST_F(ToneLockAttack, AHeldLockFileOfAnOlderVersionDoesNotStallTheService) {
    InstallAndStartA();
    RestartUnderAttack(0, 0666);
    struct stat st {};
    ASSERT_EQ(::stat(LockPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
