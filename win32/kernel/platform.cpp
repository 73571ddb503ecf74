// The platform root and the file helpers that the rest of the kernel part shares.
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "win32/kernel/internal.h"

namespace kvwin32 {

namespace {

// Works out where the platform's state and configuration live, creates the state directories on
// request and finds files despite differing case. PlatformRoot is the base: the configuration, ini
// and program state paths are derived from it on each call and not cached, so a changed
// KVETTO_ROOT takes effect at the next call. The Ensure functions return a Win32 error code and
// fill the message only on failure.
constexpr const char* kSystemRoot = "/var/lib/kvetto";
constexpr const char* kSystemConfiguration = "/etc/kvetto";

// A variable that is set but empty counts as unset, so PlatformRoot never returns an empty path.
bool ExplicitRoot() {
    const char* root = std::getenv("KVETTO_ROOT");
    return root != nullptr && *root != '\0';
}

// Creates `path` and the directories above it; only the last one gets `mode`.
bool MakeDirectories(const std::string& path, mode_t mode) {
    // The search starts at 1 to skip the leading slash, which would otherwise give an empty
    // parent. For "/var/lib/kvetto" the loop makes "/var" and "/var/lib", and the last mkdir makes
    // the full path.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        // EEXIST is accepted, so repeated calls and another process creating the same directory do
        // no harm. After a false return errno still describes the failed mkdir, and the callers
        // read it.
        if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

}  // namespace

std::string PlatformRoot() {
    if (ExplicitRoot()) {
        return std::getenv("KVETTO_ROOT");
    }
    return kSystemRoot;
}

std::string UserStateRoot() {
    // A relative value is ignored here and for HOME, since it would make the store depend on the
    // current directory.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
        return std::string(state) + "/kvetto";
    }
    const char* home = std::getenv("HOME");
    std::string dir = home != nullptr && *home == '/' ? home : "";
    if (dir.empty()) {
        passwd entry{};
        passwd* found = nullptr;
        char buffer[4096];
        if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 &&
            found != nullptr && found->pw_dir != nullptr) {
            // pw_dir points into buffer, which ends with this block, so the text must be copied
            // into dir here.
            dir = found->pw_dir;
        }
    }
    return dir + "/.local/state/kvetto";
}

// True when the platform root belongs to another user: with a root owned by uid 0, uid 1000 gets
// true and uid 0 gets false. Uid 0 gets false whoever owns the directory.
bool StoresBrokered() {
    if (::geteuid() == 0) {
        return false;
    }
    struct stat st {};
    if (::stat(PlatformRoot().c_str(), &st) != 0) {
        // A root named by KVETTO_ROOT that is missing is reported by whoever opens it; the
        // system root, when missing, has no manager to answer either way.
        return !ExplicitRoot();
    }
    return st.st_uid != ::geteuid();
}

DWORD EnsurePlatformRoot(std::string& message) {
    const std::string root = PlatformRoot();
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return ERROR_SUCCESS;
        }
        message = "the platform root " + root + " is not a directory";
        return ERROR_PATH_NOT_FOUND;
    }
    if (ExplicitRoot()) {
        // A mistyped KVETTO_ROOT must not quietly become a new, empty system.
        message = "the platform root " + root + " (KVETTO_ROOT) does not exist";
        return ERROR_PATH_NOT_FOUND;
    }
    if (!MakeDirectories(root, 0755)) {
        // Saved first, because building the message may allocate and change errno.
        const int err = errno;
        message = "cannot create the platform root " + root + ": " + std::strerror(err);
        return ErrorFromErrno(err);
    }
    return ERROR_SUCCESS;
}

DWORD EnsureUserStateRoot(std::string& message) {
    const std::string root = UserStateRoot();
    if (root.front() != '/' || !MakeDirectories(root, 0700)) {
        // With a relative root MakeDirectories was never called and errno would be stale, so
        // ENOENT stands in.
        const int err = root.front() != '/' ? ENOENT : errno;
        message = "cannot create the per-user store directory " + root + ": " + std::strerror(err);
        return ErrorFromErrno(err);
    }
    return ERROR_SUCCESS;
}

std::string ConfigurationDirectory() {
    // By the root, not by whether KVETTO_ROOT is set: the manager names the system root in
    // that variable for every host it launches.
    std::string root = PlatformRoot();
    // Trailing slashes go so that "/var/lib/kvetto/" still compares equal to the system root and
    // yields "/etc/kvetto"; a lone "/" is kept.
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    return root == kSystemRoot ? kSystemConfiguration : root;
}

std::string PlatformIniPath() {
    return ConfigurationDirectory() + "/platform.ini";
}

std::string ProgramConfigurationDirectory() {
    // An empty library directory means that the layer was not loaded from the installed layout;
    // configuration is then looked for beside the executable.
    return InstalledLibraryDirectory().empty() ? ExecutableDirectory() : ConfigurationDirectory();
}

std::string ProgramStateDirectory() {
    return InstalledLibraryDirectory().empty() ? ExecutableDirectory() : PlatformRoot();
}

// Only the separators change; case and any drive prefix stay. The path must not be null.
std::string NativePath(const char* path) {
    std::string native(path);
    for (char& c : native) {
        if (c == '\\') {
            c = '/';
        }
    }
    return native;
}

// An exact match wins. Otherwise only the last component is compared without case, so the
// directory part must be spelled exactly. With no match the path comes back unchanged, and the
// caller's own open reports the error.
std::string FindFileNoCase(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return path;
    }
    const size_t slash = path.rfind('/');
    // A slash at position 0 must keep one character, or "/name" would give an empty directory.
    const std::string dir =
        slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) {
        return path;
    }
    const std::string folded = FoldName(name);
    while (const dirent* e = ::readdir(d.get())) {
        if (FoldName(e->d_name) == folded) {
            return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                   e->d_name;
        }
    }
    return path;
}

std::string ExecutableDirectory() {
    char buffer[4096];
    // readlink does not terminate its result, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        // Candidates in modules.cpp accepts only absolute directories, so this fallback never
        // brings the current directory into the library search.
        return ".";
    }
    std::string exe(buffer, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}

}  // namespace kvwin32
