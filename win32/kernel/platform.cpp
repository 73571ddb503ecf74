// The platform root and the file helpers that the rest of the kernel part shares.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "win32/kernel/internal.h"

namespace kvwin32 {

std::string PlatformRoot() {
    if (const char* root = std::getenv("KVETTO_ROOT"); root != nullptr && *root != '\0') {
        return root;
    }
    if (::geteuid() == 0) {
        return "/var/lib/kvetto";
    }
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
        return std::string(state) + "/kvetto";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.local/state/kvetto";
}

std::string PlatformIniPath() {
    return PlatformRoot() + "/platform.ini";
}

std::string NativePath(const char* path) {
    std::string native(path);
    for (char& c : native) {
        if (c == '\\') {
            c = '/';
        }
    }
    return native;
}

std::string FindFileNoCase(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return path;
    }
    const size_t slash = path.rfind('/');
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
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        return ".";
    }
    std::string exe(buffer, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}

}  // namespace kvwin32
