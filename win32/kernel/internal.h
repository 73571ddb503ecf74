// Helpers shared by the kernel part of the Linux layer; not part of the Windows surface.
#pragma once

#include <string>
#include <string_view>

#include "win32/win32.h"

namespace kvwin32 {

// The Windows error code that stands closest to an errno value.
DWORD ErrorFromErrno(int err);

// Finds `path` in its directory without regard to letter case: the exact name when it
// exists, else the first entry whose name differs only in case, else `path` unchanged.
std::string FindFileNoCase(const std::string& path);

// A Windows path as Linux takes it: a backslash separates directories, as a slash does.
std::string NativePath(const char* path);

// Keeps the thread's last error across internal calls that may change it.
class LastErrorGuard {
  public:
    LastErrorGuard() : saved_(GetLastError()) {}
    ~LastErrorGuard() { SetLastError(saved_); }
    LastErrorGuard(const LastErrorGuard&) = delete;
    LastErrorGuard& operator=(const LastErrorGuard&) = delete;

  private:
    DWORD saved_;
};

// The directory of the running executable, without a trailing slash.
std::string ExecutableDirectory();

// Where an installation keeps this layer and the libraries loaded by name
// (<prefix>/lib/kvetto): the directory of the layer itself when it lies in such a
// directory, else empty (a build tree keeps everything beside the programs).
std::string InstalledLibraryDirectory();

// The installation's program directory (<prefix>/bin), found from
// InstalledLibraryDirectory(); empty outside an installation.
std::string InstalledProgramDirectory();

}  // namespace kvwin32
