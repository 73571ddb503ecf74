// Profile (INI) files with the Windows profile rules: section and key names match without
// regard to case, the first match wins, blanks around names and values are trimmed, one
// pair of matching quotes around a value is removed, and a result longer than the caller's
// buffer is truncated.
//
// An update rewrites the whole file into a temporary file beside it and renames that over
// the original, under an exclusive lock on a lock file in the same directory: a reader
// always sees one whole version, a writer killed half-way leaves the previous file as it
// was, and writers in other processes wait for each other, so none loses another's change.
// Every line the update does not touch is kept byte for byte.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/kernel/internal.h"

namespace {

std::string_view Trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

bool SameName(std::string_view a, std::string_view b) {
    return CompareStringA(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, a.data(),
                          static_cast<int>(a.size()), b.data(),
                          static_cast<int>(b.size())) == CSTR_EQUAL;
}

// A file name without a directory lives in the Windows directory, as on Windows.
std::string ResolveProfilePath(const char* fileName) {
    std::string path = kvwin32::NativePath(fileName);
    if (path.find('/') == std::string::npos) {
        char dir[MAX_PATH];
        const UINT n = GetWindowsDirectoryA(dir, sizeof dir);
        path = std::string(dir, n < sizeof dir ? n : 0) + "/" + path;
    }
    return kvwin32::FindFileNoCase(path);
}

struct ProfileLine {
    std::string_view key;    // trimmed; empty for a section header
    std::string_view value;  // trimmed, quotes not yet removed
    std::string_view section;
    bool isSection = false;
    bool hasValue = false;
};

ProfileLine ParseLine(std::string_view raw) {
    ProfileLine line;
    const std::string_view text = Trim(raw);
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        line.isSection = true;
        line.section =
            Trim(text.substr(1, close == std::string_view::npos ? text.size() - 1 : close - 1));
        return line;
    }
    const size_t eq = text.find('=');
    line.key = Trim(text.substr(0, eq));
    if (eq != std::string_view::npos) {
        line.hasValue = true;
        line.value = Trim(text.substr(eq + 1));
    }
    return line;
}

std::string_view Unquote(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        return v.substr(1, v.size() - 2);
    }
    return v;
}

// Copies a single string into the caller's buffer with the Windows truncation rule.
DWORD CopyString(std::string_view s, LPSTR buffer, DWORD size) {
    if (size == 0) {
        return 0;
    }
    const size_t n = s.size() < size ? s.size() : size - 1;
    std::memcpy(buffer, s.data(), n);
    buffer[n] = '\0';
    return static_cast<DWORD>(n);
}

// Copies a double-NUL-terminated list; a list that does not fit ends after the last
// whole-or-cut name with two NULs and gives size - 2.
DWORD CopyList(const std::vector<std::string_view>& names, LPSTR buffer, DWORD size) {
    if (size < 2) {
        if (size == 1) {
            buffer[0] = '\0';
        }
        return 0;
    }
    size_t used = 0;
    for (std::string_view name : names) {
        if (used + name.size() + 1 > size - 1) {
            const size_t room = size - 2 - used;
            std::memcpy(buffer + used, name.data(), room);
            buffer[size - 2] = '\0';
            buffer[size - 1] = '\0';
            return size - 2;
        }
        std::memcpy(buffer + used, name.data(), name.size());
        used += name.size();
        buffer[used++] = '\0';
    }
    buffer[used] = '\0';
    return static_cast<DWORD>(used == 0 ? 0 : used);
}

// The whole file, or nothing with errno set.
std::optional<std::string> ReadWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

std::vector<std::string_view> SplitLines(std::string_view content) {
    std::vector<std::string_view> lines;
    while (!content.empty()) {
        const size_t nl = content.find('\n');
        lines.push_back(content.substr(0, nl));
        if (nl == std::string_view::npos) {
            break;
        }
        content.remove_prefix(nl + 1);
    }
    return lines;
}

// Lines with their own line ends, so that a rewrite can keep them exactly.
std::vector<std::string_view> SplitLinesKeepingEnds(std::string_view content) {
    std::vector<std::string_view> lines;
    while (!content.empty()) {
        const size_t nl = content.find('\n');
        const size_t length = nl == std::string_view::npos ? content.size() : nl + 1;
        lines.push_back(content.substr(0, length));
        content.remove_prefix(length);
    }
    return lines;
}

bool HasLineEnd(std::string_view line) {
    return !line.empty() && line.back() == '\n';
}

// The change one WritePrivateProfileStringA call makes to the text of a file: replace or
// add a key, delete a key (null value) or delete a section (null key).
std::string ApplyUpdate(std::string_view content, std::string_view section, const char* key,
                        const char* value) {
    std::vector<std::string_view> lines = SplitLinesKeepingEnds(content);
    // New lines follow the file's own style; a new file gets the Windows one.
    const std::string eol =
        lines.empty() || lines.front().ends_with("\r\n") || !HasLineEnd(lines.front()) ? "\r\n"
                                                                                       : "\n";
    std::vector<std::string> added;  // storage for the lines the update writes
    added.reserve(4);

    // The sections of the given name, as [header, end) line ranges.
    std::vector<std::pair<size_t, size_t>> sections;
    for (size_t i = 0; i < lines.size(); ++i) {
        const ProfileLine line = ParseLine(lines[i]);
        if (line.isSection) {
            if (!sections.empty() && sections.back().second == lines.size()) {
                sections.back().second = i;
            }
            if (SameName(line.section, section)) {
                sections.emplace_back(i, lines.size());
            }
        }
    }

    std::vector<bool> removed(lines.size(), false);
    // Where to put a new line (before index `insertAt`), and whether one is needed.
    size_t insertAt = lines.size();
    bool insert = false;
    std::string newLine;
    if (key == nullptr) {
        for (const auto& [begin, end] : sections) {
            std::fill(removed.begin() + static_cast<long>(begin),
                      removed.begin() + static_cast<long>(end), true);
        }
    } else if (!sections.empty()) {
        const auto [begin, end] = sections.front();
        size_t lastContent = begin;
        bool replaced = false;
        for (size_t i = begin + 1; i < end; ++i) {
            const ProfileLine line = ParseLine(lines[i]);
            if (!Trim(lines[i]).empty()) {
                lastContent = i;
            }
            if (!line.hasValue || !SameName(line.key, key)) {
                continue;
            }
            if (value == nullptr) {
                removed[i] = true;
            } else if (!replaced) {
                std::string replacement(line.key);
                replacement.append("=").append(value);
                if (HasLineEnd(lines[i])) {
                    replacement.append(eol);
                }
                added.push_back(std::move(replacement));
                lines[i] = added.back();
                replaced = true;
            }
        }
        if (value != nullptr && !replaced) {
            insert = true;
            insertAt = lastContent + 1;
            newLine.append(key).append("=").append(value).append(eol);
        }
    } else if (value != nullptr) {
        insert = true;
        newLine.append("[").append(section).append("]").append(eol);
        newLine.append(key).append("=").append(value).append(eol);
    }

    std::string result;
    result.reserve(content.size() + newLine.size() + 2);
    for (size_t i = 0; i <= lines.size(); ++i) {
        if (insert && i == insertAt) {
            if (!result.empty() && result.back() != '\n') {
                result += eol;  // the line before had no line end
            }
            result += newLine;
        }
        if (i < lines.size() && !removed[i]) {
            result += lines[i];
        }
    }
    return result;
}

// Holds an exclusive advisory lock on the lock file of a profile file while it lives. The
// lock file's name is folded, so that writers naming the file in other letter case meet.
//
// Whoever can open the lock file can hold its lock and stall every writer, so only those
// who may write the profile may open it: the file is created with read and write for the
// classes (owner, group, others) that may write the profile (the owner alone for a new
// profile) and, when root creates it, given the profile's owner. It is never opened
// through a symbolic link; one that someone else planted (a link, a file of another user,
// a file others may open) is removed and made anew, and where that is not allowed the
// update fails with ERROR_ACCESS_DENIED rather than wait on a lock others hold.
class ProfileLock {
  public:
    explicit ProfileLock(const std::string& path) {
        const size_t slash = path.rfind('/');
        const std::string lockPath =
            path.substr(0, slash + 1) + "." + kvwin32::FoldName(path.substr(slash + 1)) + ".lock";
        struct stat profile {};
        const bool hasProfile = ::stat(kvwin32::FindFileNoCase(path).c_str(), &profile) == 0;
        const mode_t mode = hasProfile ? LockMode(profile.st_mode) : 0600;
        for (int attempt = 0; attempt < 8; ++attempt) {
            bool created = false;
            fd_ = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            if (fd_ < 0 && errno == ENOENT) {
                fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                             mode);
                created = fd_ >= 0;
                if (fd_ < 0 && errno == EEXIST) {
                    continue;  // another writer made it just now
                }
            }
            if (fd_ < 0 && errno != ELOOP && errno != EACCES) {
                error_ = errno;
                return;
            }
            if (created) {
                // The mode exactly (not narrowed by the umask), and the profile's owner.
                if (::fchmod(fd_, mode) != 0 ||
                    (hasProfile && ::geteuid() == 0 &&
                     ::fchown(fd_, profile.st_uid, profile.st_gid) != 0)) {
                    error_ = errno;
                    return;
                }
            } else if (!Trusted(lockPath, hasProfile ? &profile : nullptr, mode)) {
                if (fd_ >= 0) {
                    ::close(fd_);
                    fd_ = -1;
                }
                if (::unlink(lockPath.c_str()) != 0 && errno != ENOENT) {
                    error_ = EACCES;
                    return;
                }
                continue;
            }
            if (fd_ < 0) {
                error_ = EACCES;  // a lock file of ours that we may not open
                return;
            }
            while (::flock(fd_, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    error_ = errno;
                    return;
                }
            }
            // Removed or replaced while we waited: the lock of a file nobody else will meet.
            struct stat held {};
            struct stat named {};
            if (::fstat(fd_, &held) == 0 && ::lstat(lockPath.c_str(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
                return;
            }
            ::close(fd_);
            fd_ = -1;
        }
        error_ = EACCES;  // the lock file keeps being replaced under us
    }
    ~ProfileLock() {
        if (fd_ >= 0) {
            ::close(fd_);  // releases the lock
        }
    }
    ProfileLock(const ProfileLock&) = delete;
    ProfileLock& operator=(const ProfileLock&) = delete;
    int Error() const { return error_; }

  private:
    // Read and write for each class that may write the profile; the owner always.
    static mode_t LockMode(mode_t profileMode) {
        return S_IRUSR | S_IWUSR | ((profileMode & S_IWGRP) != 0 ? S_IRGRP | S_IWGRP : 0) |
               ((profileMode & S_IWOTH) != 0 ? S_IROTH | S_IWOTH : 0);
    }

    // Whether the lock file at `lockPath` is one a writer of the profile made: a regular file
    // of this user, of root or of the profile's owner, that no one else may open.
    static bool Trusted(const std::string& lockPath, const struct stat* profile, mode_t mode) {
        struct stat st {};
        if (::lstat(lockPath.c_str(), &st) != 0) {
            return true;  // gone meanwhile: the next attempt creates it
        }
        const bool owner = st.st_uid == ::geteuid() || st.st_uid == 0 ||
                           (profile != nullptr && st.st_uid == profile->st_uid);
        return S_ISREG(st.st_mode) && st.st_nlink == 1 && owner && (st.st_mode & 0777 & ~mode) == 0;
    }

    int fd_ = -1;
    int error_ = 0;
};

// Writes `content` to a temporary file beside `path` and renames it over `path`; gives an
// errno value, 0 on success. The new file keeps the permissions of the one it replaces.
int ReplaceFile(const std::string& path, const std::string& content) {
    const size_t slash = path.rfind('/');
    std::string temp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    struct stat st {};
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
    for (size_t done = 0; err == 0 && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno != EINTR) {
            err = errno;
        } else if (n > 0) {
            done += static_cast<size_t>(n);
        }
    }
    if (err == 0 && ::fsync(fd) != 0) {
        err = errno;
    }
    ::close(fd);
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlink(temp.c_str());
    }
    return err;
}

// A name or value with a line break would split into lines of its own and change the
// structure of the file; a section name with ']' would end its header early.
bool WritableText(const char* text, bool sectionName) {
    if (text == nullptr) {
        return true;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\r' || *p == '\n' || (sectionName && *p == ']')) {
            return false;
        }
    }
    return true;
}

}  // namespace

UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) {
    const std::string root = kvwin32::PlatformRoot();
    const std::string dir = root + "/windows";
    // A Windows installation always has its Windows directory (but a root named by
    // KVETTO_ROOT that does not exist is not made up).
    std::string ignored;
    if (kvwin32::EnsurePlatformRoot(ignored) == ERROR_SUCCESS) {
        ::mkdir(dir.c_str(), 0755);
    }
    if (lpBuffer == nullptr || dir.size() + 1 > uSize) {
        return static_cast<UINT>(dir.size() + 1);  // the size needed, with the NUL
    }
    std::memcpy(lpBuffer, dir.c_str(), dir.size() + 1);
    return static_cast<UINT>(dir.size());
}

DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                      LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
    if (lpReturnedString == nullptr || lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A default loses its trailing blanks, as Windows does it.
    std::string_view fallback = lpDefault != nullptr ? lpDefault : "";
    while (!fallback.empty() && fallback.back() == ' ') {
        fallback.remove_suffix(1);
    }

    const std::string path = ResolveProfilePath(lpFileName);
    const std::optional<std::string> content = ReadWholeFile(path);
    if (!content) {
        const DWORD error = kvwin32::ErrorFromErrno(errno);
        const DWORD n = lpAppName != nullptr && lpKeyName != nullptr
                            ? CopyString(fallback, lpReturnedString, nSize)
                            : CopyList({}, lpReturnedString, nSize);
        SetLastError(error == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : error);
        return n;
    }

    std::vector<std::string_view> names;  // sections or keys, for the list forms
    bool inSection = false;
    bool sectionSeen = false;
    for (std::string_view raw : SplitLines(*content)) {
        const ProfileLine line = ParseLine(raw);
        if (line.isSection) {
            if (lpAppName == nullptr) {
                names.push_back(line.section);
                continue;
            }
            if (sectionSeen) {
                inSection = false;  // the first section of that name wins
                continue;
            }
            inSection = SameName(line.section, lpAppName);
            sectionSeen = inSection;
            continue;
        }
        if (!inSection || line.key.empty()) {
            continue;
        }
        if (lpKeyName == nullptr) {
            names.push_back(line.key);
        } else if (line.hasValue && SameName(line.key, lpKeyName)) {
            return CopyString(Unquote(line.value), lpReturnedString, nSize);
        }
    }
    if (lpAppName == nullptr || lpKeyName == nullptr) {
        return CopyList(names, lpReturnedString, nSize);
    }
    return CopyString(fallback, lpReturnedString, nSize);
}

UINT WINAPI GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault,
                                  LPCSTR lpFileName) {
    if (lpAppName == nullptr || lpKeyName == nullptr) {
        return static_cast<UINT>(nDefault);
    }
    // A marker that no profile value can hold tells "missing" from "present".
    static constexpr char kMissing[] = "\x01missing";
    char value[64];
    GetPrivateProfileStringA(lpAppName, lpKeyName, kMissing, value, sizeof value, lpFileName);
    if (std::strcmp(value, kMissing) == 0) {
        return static_cast<UINT>(nDefault);
    }
    // Decimal, or hexadecimal after 0x; digits end at the first other character and a
    // value without digits counts as 0, not as the default.
    const char* p = value;
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    unsigned long long n = 0;
    for (;; ++p) {
        int digit;
        if (*p >= '0' && *p <= '9') {
            digit = *p - '0';
        } else if (base == 16 && *p >= 'a' && *p <= 'f') {
            digit = *p - 'a' + 10;
        } else if (base == 16 && *p >= 'A' && *p <= 'F') {
            digit = *p - 'A' + 10;
        } else {
            break;
        }
        n = (n * static_cast<unsigned>(base) + static_cast<unsigned>(digit)) & 0xFFFFFFFFull;
    }
    const auto result = static_cast<UINT>(n);
    return negative ? 0u - result : result;
}

BOOL WINAPI WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString,
                                       LPCSTR lpFileName) {
    if (lpAppName == nullptr && lpKeyName == nullptr && lpString == nullptr) {
        return TRUE;  // "flush the cache": every update is written at once here
    }
    if (lpAppName == nullptr || lpFileName == nullptr || *lpFileName == '\0' ||
        !WritableText(lpAppName, true) || !WritableText(lpKeyName, false) ||
        !WritableText(lpString, false)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string requested = ResolveProfilePath(lpFileName);
    const ProfileLock lock(requested);
    if (lock.Error() != 0) {
        SetLastError(lock.Error() == ENOENT ? ERROR_PATH_NOT_FOUND
                                            : kvwin32::ErrorFromErrno(lock.Error()));
        return FALSE;
    }
    // Looked up again under the lock: another writer may have created the file meanwhile.
    const std::string path = kvwin32::FindFileNoCase(requested);
    std::optional<std::string> content = ReadWholeFile(path);
    if (!content) {
        if (errno != ENOENT) {
            SetLastError(kvwin32::ErrorFromErrno(errno));
            return FALSE;
        }
        if (lpKeyName == nullptr || lpString == nullptr) {
            return TRUE;  // nothing to delete
        }
        content.emplace();
    }
    const std::string updated = ApplyUpdate(*content, lpAppName, lpKeyName, lpString);
    if (updated == *content) {
        return TRUE;
    }
    if (const int err = ReplaceFile(path, updated); err != 0) {
        SetLastError(err == ENOSPC ? ERROR_DISK_FULL : kvwin32::ErrorFromErrno(err));
        return FALSE;
    }
    return TRUE;
}
