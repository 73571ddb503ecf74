// Several processes on one profile file or one registry at the same time.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "win32/win32.h"

namespace {

// Runs `body(i)` in `count` child processes at once; each child's exit code is 0 when the
// body returned true.
void RunChildren(int count, const std::function<bool(int)>& body) {
    // All children are started before the first wait, so they really overlap. A failed EXPECT
    // inside a child would be recorded only in that child's memory, so a body has to report
    // through its return value.
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // _exit ends the child here. Returning would let it carry on with the parent's remaining
        // tests, and a plain exit would run the inherited exit handlers a second time.
        if (pid == 0) {
            ::_exit(body(i) ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child that died from a signal has no exit code, so WIFEXITED is checked first and a
        // crash counts as a failure.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid;
    }
}

std::string ReadProfile(const std::string& section, const std::string& key,
                        const std::string& file) {
    // Values longer than 127 characters are cut. The empty default makes a missing key look the
    // same as an empty value, so callers compare with text that is not empty.
    char buffer[128];
    GetPrivateProfileStringA(section.c_str(), key.c_str(), "", buffer, sizeof buffer, file.c_str());
    return buffer;
}

TEST(ProfileProcesses, WritersOfDifferentSectionsLoseNothingAndReadersSeeWholeFiles) {
    kvtest::TempDir dir;
    const std::string file = dir.Str() + "/Shared.ini";
    // Written before the children start; otherwise the reader could fail just because it came
    // first.
    ASSERT_TRUE(WritePrivateProfileStringA("Fixed", "Marker", "present", file.c_str()));
    constexpr int kWriters = 2;
    constexpr int kUpdates = 150;
    // Children 0 and 1 write, and child 2 is the reader.
    RunChildren(kWriters + 1, [&](int child) {
        if (child == kWriters) {
            // A reader: the section no one changes is there in every version it reads.
            for (int i = 0; i < 3 * kUpdates; ++i) {
                // If an update emptied the file and refilled it in place, a read in between would
                // return the empty default and end up here.
                if (ReadProfile("Fixed", "Marker", file) != "present") {
                    return false;
                }
            }
            return true;
        }
        // The writers share no key, so a lost update stays visible: if both read the file and then
        // both wrote it back, the second would drop the line that the first had added.
        const std::string section = "Writer" + std::to_string(child);
        for (int i = 0; i < kUpdates; ++i) {
            if (!WritePrivateProfileStringA(section.c_str(), ("Key" + std::to_string(i)).c_str(),
                                            std::to_string(i).c_str(), file.c_str())) {
                return false;
            }
        }
        return true;
    });
    // All 2 * 150 = 300 keys must be there, for example Key7 = 7 in both sections.
    for (int writer = 0; writer < kWriters; ++writer) {
        for (int i = 0; i < kUpdates; ++i) {
            ASSERT_EQ(
                ReadProfile("Writer" + std::to_string(writer), "Key" + std::to_string(i), file),
                std::to_string(i));
        }
    }
}

TEST(ProfileProcesses, AWriterKilledMidUpdateLeavesThePreviousFileWhole) {
    kvtest::TempDir dir;
    const std::string file = dir.Str() + "/Big.ini";
    // Large enough that a rewrite takes a while and the kill lands inside one.
    const std::string filler(200000, 'f');
    ASSERT_TRUE(WritePrivateProfileStringA("Keep", "Filler", filler.c_str(), file.c_str()));
    // The child is killed after 20, 27, 34, 41 and 48 ms in turn, so that the kills fall at
    // different points of its work.
    for (int round = 0; round < 5; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The loop has no exit; only the SIGKILL from the parent ends this child.
            for (int i = 0;; ++i) {
                WritePrivateProfileStringA("Busy", "Counter", std::to_string(i).c_str(),
                                           file.c_str());
            }
        }
        ::usleep(20000 + 7000 * round);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // The child has been waited for, so no other process writes now. The 16 spare bytes hold
        // the terminator and let a value that is slightly too long show up as a wrong length
        // instead of being cut to fit.
        std::vector<char> buffer(filler.size() + 16);
        EXPECT_EQ(GetPrivateProfileStringA("Keep", "Filler", "", buffer.data(),
                                           static_cast<DWORD>(buffer.size()), file.c_str()),
                  filler.size());
        // Later writers are not blocked by the killed one's lock.
        EXPECT_TRUE(WritePrivateProfileStringA("After", "Round", std::to_string(round).c_str(),
                                               file.c_str()));
    }
}

TEST(RegistryProcesses, ConcurrentWritersLoseNoWrite) {
    constexpr int kProcesses = 4;
    constexpr int kWrites = 60;
    // Each process writes its own value names into one shared key, 4 * 60 = 240 in all. A write
    // that was based on an old state of the registry would therefore show as a missing name.
    RunChildren(kProcesses, [&](int child) {
        HKEY key = nullptr;
        // Every process creates the same key at the same time, then writes its values.
        const LSTATUS created =
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Shared", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        if (created != ERROR_SUCCESS) {
            // stderr is unbuffered, so the message gets out although the child ends with _exit,
            // which flushes nothing.
            std::fprintf(stderr, "child %d: RegCreateKeyExA gives %ld\n", child,
                         static_cast<long>(created));
            return false;
        }
        for (DWORD i = 0; i < kWrites; ++i) {
            const std::string name = "P" + std::to_string(child) + "V" + std::to_string(i);
            const LSTATUS set = RegSetValueExA(key, name.c_str(), 0, REG_DWORD,
                                               reinterpret_cast<const BYTE*>(&i), sizeof i);
            if (set != ERROR_SUCCESS) {
                std::fprintf(stderr, "child %d: RegSetValueExA %s gives %ld\n", child, name.c_str(),
                             static_cast<long>(set));
                return false;
            }
        }
        return RegCloseKey(key) == ERROR_SUCCESS;
    });
    HKEY key = nullptr;
    // Opened in other letter case than it was created with, so this also checks that key names
    // ignore case.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "system\\currentcontrolset\\services\\shared", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    for (int child = 0; child < kProcesses; ++child) {
        for (DWORD i = 0; i < kWrites; ++i) {
            const std::string name = "P" + std::to_string(child) + "V" + std::to_string(i);
            DWORD value = 0;
            // The size goes in as the room available and comes back as the bytes stored, so it is
            // set again for each query.
            DWORD size = sizeof value;
            ASSERT_EQ(RegQueryValueExA(key, name.c_str(), nullptr, nullptr,
                                       reinterpret_cast<BYTE*>(&value), &size),
                      ERROR_SUCCESS)
                << name;
            EXPECT_EQ(value, i);
        }
    }
    RegCloseKey(key);
}

}  // namespace
