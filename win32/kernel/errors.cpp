// The thread's last error and the mapping from errno.
#include <cerrno>

#include "win32/kernel/internal.h"

namespace {
// One value per thread, so a failure in one thread cannot overwrite the code another is about to
// read.
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD WINAPI GetLastError() {
    return t_lastError;
}

void WINAPI SetLastError(DWORD dwErrCode) {
    t_lastError = dwErrCode;
}

namespace kvwin32 {

// Takes the errno value as an argument and does not set the last error; callers pass the result to
// SetLastError themselves.
DWORD ErrorFromErrno(int err) {
    switch (err) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENAMETOOLONG:
            return ERROR_INVALID_NAME;
        case ENOSYS:
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        case ETIMEDOUT:
            return ERROR_TIMEOUT;
        // Unlisted values all end here. ENOSPC and EISDIR are among them, which is why the file
        // code tests for those first.
        default:
            return ERROR_INVALID_FUNCTION;
    }
}

}  // namespace kvwin32
