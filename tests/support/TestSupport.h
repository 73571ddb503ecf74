// Shared helpers of the test programs.
#pragma once

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

namespace kvtest {

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::string Str() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, const std::string& content);

#if !defined(_WIN32)
// Replaces the platform root's platform.ini of the test process.
void WritePlatformIni(const std::string& content);

// What /proc says of a process: its resident memory in KiB (-1 when it is gone), and its
// user plus system time in clock ticks.
long ResidentKiB(int pid);
long ProcessorTicks(int pid);
// The descriptors a process holds open.
size_t OpenDescriptors(int pid);

// Waits, at most `bound`, until thread `tid` of this process sleeps in one of the system
// calls `numbers` (SYS_...): a test learns that a thread has reached the blocking call it
// is there to make instead of guessing a time. False when it did not get there.
bool AwaitThreadBlockedIn(pid_t tid, std::initializer_list<long> numbers,
                          std::chrono::milliseconds bound);
#endif

}  // namespace kvtest
