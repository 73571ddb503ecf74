// Where the listeners of cross-process posts live. Every user has a directory of its own
// under one runtime base; only that user (or root) can create a name in it, so nobody can
// take a listener's name, block it or stand in for it. The base is shared by all users:
// it is writable by everyone and sticky (like /tmp), so a user can make its directory but
// never remove or rename another's. A user whose plain name `<uid>` someone else took
// first makes `<uid>.<random>` instead; a sender accepts only directories that the
// target's user owns, with no access for anyone else.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "win32/user/user_internal.h"

namespace kvwin32 {

namespace {

// The base is either root's or its user's, and when others may write to it, only sticky.
bool SoundBase(const std::string& base, uid_t targetUid) {
    struct stat st {};
    if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid() && st.st_uid != targetUid) {
        return false;
    }
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// A directory that `uid` owns and nobody else may enter; not a link to one.
bool OwnedPrivateDirectory(const std::string& path, uid_t uid) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// The fallback directories of `uid`: `<uid>.<anything>` that pass the check.
std::vector<std::string> FallbackDirectories(const std::string& base, uid_t uid) {
    std::vector<std::string> found;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(base.c_str()), ::closedir);
    if (!dir) {
        return found;
    }
    const std::string prefix = std::to_string(uid) + ".";
    while (const dirent* entry = ::readdir(dir.get())) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) {
            continue;
        }
        const std::string path = base + "/" + entry->d_name;
        if (OwnedPrivateDirectory(path, uid)) {
            found.push_back(path);
        }
    }
    return found;
}

}  // namespace

std::string ListenerBase() {
    // A platform root named explicitly (a private platform, every test) keeps its own
    // listeners; the machine's processes meet under /run.
    if (const char* root = std::getenv("KVETTO_ROOT"); root != nullptr && *root != '\0') {
        return std::string(root) + "/run";
    }
    return "/run/kvetto";
}

bool OwnListenerDirectory(std::string& directory, std::string& error) {
    const std::string base = ListenerBase();
    const uid_t uid = ::geteuid();
    if (::mkdir(base.c_str(), 01777) == 0) {
        ::chmod(base.c_str(), 01777);  // the mode without the umask
    } else if (errno != EEXIST) {
        error = "cannot create " + base + ": " + std::strerror(errno);
        return false;
    }
    if (!SoundBase(base, uid)) {
        error = base + " is not a directory of root or of this user that only its owner may " +
                "rename in";
        return false;
    }
    const std::string plain = base + "/" + std::to_string(uid);
    if (::mkdir(plain.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + plain + ": " + std::strerror(errno);
        return false;
    }
    if (OwnedPrivateDirectory(plain, uid)) {
        directory = plain;
        return true;
    }
    // Taken by someone else (or not private): a name of our own that nobody can foresee.
    if (const auto fallbacks = FallbackDirectories(base, uid); !fallbacks.empty()) {
        directory = fallbacks.front();
        return true;
    }
    std::string pattern = plain + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = "cannot create " + pattern + ": " + std::strerror(errno);
        return false;
    }
    if (!OwnedPrivateDirectory(pattern, uid)) {
        error = pattern + " is not private after its creation";
        return false;
    }
    directory = pattern;
    return true;
}

std::vector<std::string> ListenerDirectoriesOf(uid_t uid) {
    std::vector<std::string> directories;
    const std::string base = ListenerBase();
    if (!SoundBase(base, uid)) {
        return directories;
    }
    const std::string plain = base + "/" + std::to_string(uid);
    if (OwnedPrivateDirectory(plain, uid)) {
        directories.push_back(plain);
    }
    for (std::string& fallback : FallbackDirectories(base, uid)) {
        directories.push_back(std::move(fallback));
    }
    return directories;
}

std::string ListenerName(pid_t pid) {
    return "msg-" + std::to_string(pid);
}

}  // namespace kvwin32
