// Files: CreateFileA, ReadFile, WriteFile, FlushFileBuffers, DeleteFileA and the directory
// search. Paths take a backslash or a slash between directories; an existing name is found
// without regard to letter case inside its directory, as on a Windows file system. Sharing
// modes are accepted and not enforced: Linux has no mandatory file sharing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win32/kernel/file_time.h"
#include "win32/kernel/handles.h"
#include "win32/kernel/internal.h"

namespace {

// Owns the descriptor and closes it in the destructor; copying is deleted because two owners would
// close the same number twice. Calls hold the object through a shared_ptr while they work, so the
// descriptor stays open until the last of them is done.
class FileObject : public kvwin32::KernelObject {
  public:
    FileObject(int fd, bool writable) : fd_(fd), writable_(writable) {}
    ~FileObject() override { ::close(fd_); }
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;
    int Fd() const { return fd_; }
    bool Writable() const { return writable_; }

  private:
    int fd_;
    // Whether GENERIC_WRITE was asked for at opening. WriteFile and FlushFileBuffers refuse on it
    // before they reach the kernel; ReadFile has no such flag and relies on EBADF.
    bool writable_;
};

// A search keeps the names that matched when it began; later entries are not seen.
class FindObject : public kvwin32::KernelObject {
  public:
    FindObject(std::string dir, std::vector<std::string> names)
        : dir_(std::move(dir)), names_(std::move(names)) {}
    // Fills the next entry that still exists; false at the end.
    bool Next(WIN32_FIND_DATAA& data);

  private:
    std::string dir_;
    std::vector<std::string> names_;
    size_t next_ = 0;
};

// The error for a name that cannot be opened: a missing directory is a missing path.
DWORD ErrorForPath(int err, const std::string& path) {
    // ENOENT alone does not say which part is missing, so the parent is looked up. For /a/b/c.txt,
    // a missing /a/b gives ERROR_PATH_NOT_FOUND and an existing one ERROR_FILE_NOT_FOUND. A name
    // with no slash, or only a leading one, skips the lookup.
    if (err == ENOENT) {
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            struct stat st {};
            if (::stat(path.substr(0, slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                return ERROR_PATH_NOT_FOUND;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    }
    // Linux reports EISDIR when a directory is opened for writing; callers see the same code as
    // for a directory opened for reading.
    if (err == EISDIR) {
        return ERROR_ACCESS_DENIED;
    }
    if (err == ENOSPC) {
        return ERROR_DISK_FULL;
    }
    return kvwin32::ErrorFromErrno(err);
}

FILETIME ToFileTime(const timespec& t) {
    return kvwin32::FileTimeFromUnix(t.tv_sec, static_cast<uint32_t>(t.tv_nsec));
}

bool FindObject::Next(WIN32_FIND_DATAA& data) {
    while (next_ < names_.size()) {
        // The index moves on before the entry is examined, so a name that is skipped is not tried
        // again.
        const std::string& name = names_[next_++];
        struct stat st {};
        if (::stat((dir_ + "/" + name).c_str(), &st) != 0) {
            continue;  // removed since the search began
        }
        // Clears what the caller's struct held from an earlier entry, so that no old attribute
        // bits or name remain.
        data = WIN32_FIND_DATAA{};
        if (S_ISDIR(st.st_mode)) {
            data.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        } else {
            data.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
            // Read-only means that nobody has write permission: mode 0444 sets the flag, 0644 does
            // not. It does not tell whether this process may write.
            if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
                data.dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
            }
        }
        data.ftCreationTime = ToFileTime(st.st_ctim);
        data.ftLastAccessTime = ToFileTime(st.st_atim);
        data.ftLastWriteTime = ToFileTime(st.st_mtim);
        const auto size = static_cast<uint64_t>(st.st_size);
        // The 64-bit size is split into two halves: 5,368,709,120 bytes (5 GiB) become high 1 and
        // low 1,073,741,824.
        data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
        data.nFileSizeLow = static_cast<DWORD>(size);
        // The extra byte is the terminator. The copy fits because FindFirstFileA keeps only names
        // shorter than MAX_PATH.
        std::memcpy(data.cFileName, name.c_str(), name.size() + 1);
        return true;
    }
    return false;
}

// Windows wildcards over folded names: '*' matches any run of characters, '?' any one.
bool WildcardMatch(std::string_view pattern, std::string_view name) {
    size_t p = 0;
    size_t n = 0;
    // Position of the latest '*' in the pattern, with starN the place in the name where its run
    // currently ends. Only the latest star is remembered, since lengthening an earlier one could
    // not give a match that this one misses.
    size_t starP = std::string_view::npos;
    size_t starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            // On a mismatch the star swallows one more character and matching resumes behind it.
            // With "*.txt" and "a.b.txt", the first dot matches but 'b' is not 't', so the star
            // grows until it covers "a.b" and the rest fits.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Stars left over match nothing, so "abc*" accepts "abc"; any other remaining character means
    // the name was too short.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

template <typename T>
std::shared_ptr<T> Lookup(HANDLE handle) {
    // The lookup is by type as well as by handle, so a search handle given to ReadFile fails here.
    // The last error is already set when the result is null, and callers just return FALSE.
    auto object = kvwin32::LookupHandleAs<T>(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return object;
}

}  // namespace

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    (void)dwShareMode;
    (void)lpSecurityAttributes;
    (void)dwFlagsAndAttributes;
    (void)hTemplateFile;
    if (lpFileName == nullptr || *lpFileName == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const bool read = (dwDesiredAccess & GENERIC_READ) != 0;
    const bool write = (dwDesiredAccess & GENERIC_WRITE) != 0;
    // With neither access bit set the file is opened for reading, as Linux needs some access mode.
    int flags = O_CLOEXEC | (write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY);
    bool mayCreate = false;
    switch (dwCreationDisposition) {
        case CREATE_NEW:
            flags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            // O_CREAT is left out on purpose: a missing file must fail with ENOENT so that the
            // loop below creates it and knows that it did.
            flags |= O_TRUNC;
            mayCreate = true;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            mayCreate = true;
            break;
        case TRUNCATE_EXISTING:
            if (!write) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            flags |= O_TRUNC;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }

    // Resolving the name first lets "Log.TXT" open an existing "log.txt" instead of creating a
    // second file beside it.
    const std::string path = kvwin32::FindFileNoCase(kvwin32::NativePath(lpFileName));
    bool existed = true;
    int fd = ::open(path.c_str(), flags);
    // Open first, then create exclusively, so that "it existed" is exact even when another
    // process creates the file at the same moment.
    for (int attempt = 0; fd < 0 && errno == ENOENT && mayCreate && attempt < 100; ++attempt) {
        // O_EXCL makes success proof that this call created the file. O_TRUNC is dropped because a
        // new file is empty anyway.
        fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            existed = false;
        } else if (errno == EEXIST) {
            // If the other process has deleted the file again, this fails with ENOENT and the loop
            // starts over, at most 100 times. Any other error ends the loop.
            fd = ::open(path.c_str(), flags);  // created by another meanwhile
        } else {
            break;
        }
    }
    if (fd < 0) {
        // Saved at once, because ErrorForPath calls stat, which may overwrite errno.
        const int err = errno;
        SetLastError(err == EEXIST ? ERROR_FILE_EXISTS : ErrorForPath(err, path));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    // Linux lets a directory be opened for reading, so it is turned away here. Asking the
    // descriptor rather than the path means the answer is about the very object that was opened.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE handle = kvwin32::RegisterHandle(std::make_shared<FileObject>(fd, write));
    // Set on success too: with OPEN_ALWAYS or CREATE_ALWAYS a valid handle together with
    // ERROR_ALREADY_EXISTS tells the caller that the file was there before. It comes after
    // RegisterHandle so that nothing done there can replace it.
    SetLastError(existed && mayCreate ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    // Zeroed before any check, so that a call refused early reports no bytes written.
    if (lpNumberOfBytesWritten != nullptr) {
        *lpNumberOfBytesWritten = 0;
    }
    const auto file = Lookup<FileObject>(hFile);
    if (!file) {
        return FALSE;
    }
    if (!file->Writable()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (lpBuffer == nullptr && nNumberOfBytesToWrite > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Both offset halves with all bits set ask for an append instead of naming a position.
    const bool toEnd = lpOverlapped != nullptr && lpOverlapped->Offset == 0xFFFFFFFF &&
                       lpOverlapped->OffsetHigh == 0xFFFFFFFF;
    // Three cases follow: append, an explicit position, or -1 for the descriptor's current
    // position. OffsetHigh 1 with Offset 16 gives 4,294,967,312.
    off_t offset =
        lpOverlapped != nullptr && !toEnd
            ? static_cast<off_t>((static_cast<uint64_t>(lpOverlapped->OffsetHigh) << 32) |
                                 lpOverlapped->Offset)
            : -1;
    const auto* data = static_cast<const char*>(lpBuffer);
    DWORD done = 0;
    // The kernel may take fewer bytes than asked, so the loop goes on from where it stopped. A
    // request for zero bytes skips it and succeeds.
    while (done < nNumberOfBytesToWrite) {
        const size_t left = nNumberOfBytesToWrite - done;
        ssize_t n;
        if (toEnd) {
            // One append at the end as the kernel sees it, so writers through other
            // handles never overwrite each other's data.
            iovec io{const_cast<char*>(data + done), left};
            n = ::pwritev2(file->Fd(), &io, 1, -1, RWF_APPEND);
        } else if (offset >= 0) {
            // Adding done keeps a continued write contiguous, since pwrite does not move the file
            // position.
            n = ::pwrite(file->Fd(), data + done, left, offset + done);
        } else {
            n = ::write(file->Fd(), data + done, left);
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            SetLastError(errno == ENOSPC ? ERROR_DISK_FULL : kvwin32::ErrorFromErrno(errno));
            // Part of the data may already be in the file, so the count is reported with the
            // failure too.
            if (lpNumberOfBytesWritten != nullptr) {
                *lpNumberOfBytesWritten = done;
            }
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesWritten != nullptr) {
        *lpNumberOfBytesWritten = done;
    }
    return TRUE;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesRead != nullptr) {
        *lpNumberOfBytesRead = 0;
    }
    const auto file = Lookup<FileObject>(hFile);
    if (!file) {
        return FALSE;
    }
    if (lpBuffer == nullptr && nNumberOfBytesToRead > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // One successful read is enough: a short count is passed on as it is, and the end of the file
    // is TRUE with zero bytes. Only an interrupted call is repeated.
    ssize_t n;
    do {
        n = lpOverlapped != nullptr
                ? ::pread(
                      file->Fd(), lpBuffer, nNumberOfBytesToRead,
                      static_cast<off_t>((static_cast<uint64_t>(lpOverlapped->OffsetHigh) << 32) |
                                         lpOverlapped->Offset))
                : ::read(file->Fd(), lpBuffer, nNumberOfBytesToRead);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // The handle has already been resolved, so EBADF here means a descriptor opened for
        // writing only, which is a matter of access and not of a bad handle.
        SetLastError(errno == EBADF ? ERROR_ACCESS_DENIED : kvwin32::ErrorFromErrno(errno));
        return FALSE;
    }
    if (lpNumberOfBytesRead != nullptr) {
        *lpNumberOfBytesRead = static_cast<DWORD>(n);
    }
    return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    const auto file = Lookup<FileObject>(hFile);
    if (!file) {
        return FALSE;
    }
    if (!file->Writable()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Waits until the data and the metadata needed to read it back, such as the size, are written;
    // timestamps alone need not be.
    if (::fdatasync(file->Fd()) != 0) {
        SetLastError(kvwin32::ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI DeleteFileA(LPCSTR lpFileName) {
    if (lpFileName == nullptr || *lpFileName == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    const std::string path = kvwin32::FindFileNoCase(kvwin32::NativePath(lpFileName));
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is refused as well.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Only the name goes at once; descriptors still open on the file keep its contents until they
    // are closed.
    if (::unlink(path.c_str()) != 0) {
        SetLastError(ErrorForPath(errno, path));
        return FALSE;
    }
    return TRUE;
}

HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
    if (lpFileName == nullptr || lpFindFileData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string path = kvwin32::NativePath(lpFileName);
    const size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string pattern =
        kvwin32::FoldName(slash == std::string::npos ? path : path.substr(slash + 1));
    // A path that ends in a slash leaves nothing to match.
    if (pattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }

    // The deleter closes the directory on every return, including the early ones below.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) {
        const int err = errno;
        SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                     : kvwin32::ErrorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string_view name = e->d_name;
        // Pattern and name are both folded for the comparison, but the name is stored as spelled
        // on disk, because Next needs that spelling for stat.
        if (name.size() < MAX_PATH && WildcardMatch(pattern, kvwin32::FoldName(name))) {
            names.emplace_back(name);
        }
    }
    // readdir promises no order, so sorting makes the results repeatable. The comparison is by
    // bytes: "B" comes before "a".
    std::sort(names.begin(), names.end());
    auto search = std::make_shared<FindObject>(dir, std::move(names));
    // The first entry is fetched before a handle exists, so a search without results leaves
    // nothing for the caller to close.
    if (!search->Next(*lpFindFileData)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return kvwin32::RegisterHandle(std::move(search));
}

BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
    const auto search = Lookup<FindObject>(hFindFile);
    if (!search) {
        return FALSE;
    }
    if (lpFindFileData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!search->Next(*lpFindFileData)) {
        // The normal end of a search, and a different code from the one FindFirstFileA sets when
        // nothing matches at all.
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile) {
    // The type check comes first so that a file handle passed by mistake is not released.
    // ReleaseHandle can still fail if another thread closed the search in between.
    if (!Lookup<FindObject>(hFindFile) || !kvwin32::ReleaseHandle(hFindFile)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
