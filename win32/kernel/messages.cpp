// System message texts: the Windows wording of every error code that the system raises,
// logs or shows, as FormatMessageA gives it from the system's message table.
#include <algorithm>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "win32/kernel/internal.h"

namespace {

struct SystemMessage {
    DWORD code;
    const char* text;
};

// Sorted by code for the binary search below.
constexpr SystemMessage kSystemMessages[] = {
    {0, "The operation completed successfully."},       // ERROR_SUCCESS
    {1, "Incorrect function."},                         // ERROR_INVALID_FUNCTION
    {2, "The system cannot find the file specified."},  // ERROR_FILE_NOT_FOUND
    {3, "The system cannot find the path specified."},  // ERROR_PATH_NOT_FOUND
    {4, "The system cannot open the file."},            // ERROR_TOO_MANY_OPEN_FILES
    {5, "Access is denied."},                           // ERROR_ACCESS_DENIED
    {6, "The handle is invalid."},                      // ERROR_INVALID_HANDLE
    {8,
     "Not enough memory resources are available to process this command."},  // ERROR_NOT_ENOUGH_MEMORY
    {13, "The data is invalid."},                                            // ERROR_INVALID_DATA
    {14, "Not enough storage is available to complete this operation."},     // ERROR_OUTOFMEMORY
    {18, "There are no more files."},                                        // ERROR_NO_MORE_FILES
    {31, "A device attached to the system is not functioning."},             // ERROR_GEN_FAILURE
    {32,
     "The process cannot access the file because it is being used by another "
     "process."},                                                  // ERROR_SHARING_VIOLATION
    {50, "The request is not supported."},                         // ERROR_NOT_SUPPORTED
    {80, "The file exists."},                                      // ERROR_FILE_EXISTS
    {87, "The parameter is incorrect."},                           // ERROR_INVALID_PARAMETER
    {112, "There is not enough space on the disk."},               // ERROR_DISK_FULL
    {120, "This function is not supported on this system."},       // ERROR_CALL_NOT_IMPLEMENTED
    {121, "The semaphore timeout period has expired."},            // ERROR_SEM_TIMEOUT
    {122, "The data area passed to a system call is too small."},  // ERROR_INSUFFICIENT_BUFFER
    {123,
     "The filename, directory name, or volume label syntax is incorrect."},  // ERROR_INVALID_NAME
    {124, "The system call level is not correct."},                          // ERROR_INVALID_LEVEL
    {126, "The specified module could not be found."},                       // ERROR_MOD_NOT_FOUND
    {127, "The specified procedure could not be found."},                    // ERROR_PROC_NOT_FOUND
    {161, "The specified path is invalid."},                                 // ERROR_BAD_PATHNAME
    {183, "Cannot create a file when that file already exists."},            // ERROR_ALREADY_EXISTS
    {193, "%1 is not a valid Win32 application."},                           // ERROR_BAD_EXE_FORMAT
    {206, "The filename or extension is too long."},         // ERROR_FILENAME_EXCED_RANGE
    {234, "More data is available."},                        // ERROR_MORE_DATA
    {259, "No more data is available."},                     // ERROR_NO_MORE_ITEMS
    {288, "Attempt to release mutex not owned by caller."},  // ERROR_NOT_OWNER
    {298, "Too many posts were made to a semaphore."},       // ERROR_TOO_MANY_POSTS
    {317,
     "The system cannot find message text for message number 0x%1 in the message file "
     "for %2."},                                                     // ERROR_MR_MID_NOT_FOUND
    {487, "Attempt to access invalid address."},                     // ERROR_INVALID_ADDRESS
    {1004, "Invalid flags."},                                        // ERROR_INVALID_FLAGS
    {1009, "The configuration registry database is corrupt."},       // ERROR_BADDB
    {1010, "The configuration registry key is invalid."},            // ERROR_BADKEY
    {1011, "The configuration registry key could not be opened."},   // ERROR_CANTOPEN
    {1012, "The configuration registry key could not be read."},     // ERROR_CANTREAD
    {1013, "The configuration registry key could not be written."},  // ERROR_CANTWRITE
    {1015,
     "The registry is corrupted. The structure of one of the files containing registry "
     "data is corrupted, or the system's memory image of the file is corrupted, or the "
     "file could not be recovered because the alternate copy or log was absent or "
     "corrupted."},  // ERROR_REGISTRY_CORRUPT
    {1018,
     "Illegal operation attempted on a registry key that has been marked for "
     "deletion."},  // ERROR_KEY_DELETED
    {1051,
     "A stop control has been sent to a service that other running services are "
     "dependent on."},  // ERROR_DEPENDENT_SERVICES_RUNNING
    {1052,
     "The requested control is not valid for this service."},  // ERROR_INVALID_SERVICE_CONTROL
    {1053,
     "The service did not respond to the start or control request in a timely "
     "fashion."},                                              // ERROR_SERVICE_REQUEST_TIMEOUT
    {1054, "A thread could not be created for the service."},  // ERROR_SERVICE_NO_THREAD
    {1055, "The service database is locked."},                 // ERROR_SERVICE_DATABASE_LOCKED
    {1056, "An instance of the service is already running."},  // ERROR_SERVICE_ALREADY_RUNNING
    {1057,
     "The account name is invalid or does not exist, or the password is invalid for "
     "the account name specified."},  // ERROR_INVALID_SERVICE_ACCOUNT
    {1058,
     "The service cannot be started, either because it is disabled or because it has "
     "no enabled devices associated with it."},            // ERROR_SERVICE_DISABLED
    {1059, "Circular service dependency was specified."},  // ERROR_CIRCULAR_DEPENDENCY
    {1060,
     "The specified service does not exist as an installed service."},  // ERROR_SERVICE_DOES_NOT_EXIST
    {1061,
     "The service cannot accept control messages at this time."},  // ERROR_SERVICE_CANNOT_ACCEPT_CTRL
    {1062, "The service has not been started."},                   // ERROR_SERVICE_NOT_ACTIVE
    {1063,
     "The service process could not connect to the service controller."},  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
    {1064,
     "An exception occurred in the service when handling the control "
     "request."},                                      // ERROR_EXCEPTION_IN_SERVICE
    {1065, "The database specified does not exist."},  // ERROR_DATABASE_DOES_NOT_EXIST
    {1066,
     "The service has returned a service-specific error code."},  // ERROR_SERVICE_SPECIFIC_ERROR
    {1067, "The process terminated unexpectedly."},               // ERROR_PROCESS_ABORTED
    {1068, "The dependency service or group failed to start."},   // ERROR_SERVICE_DEPENDENCY_FAIL
    {1069, "The service did not start due to a logon failure."},  // ERROR_SERVICE_LOGON_FAILED
    {1070,
     "After starting, the service hung in a start-pending state."},  // ERROR_SERVICE_START_HANG
    {1071, "The specified service database lock is invalid."},       // ERROR_INVALID_SERVICE_LOCK
    {1072,
     "The specified service has been marked for deletion."},  // ERROR_SERVICE_MARKED_FOR_DELETE
    {1073, "The specified service already exists."},          // ERROR_SERVICE_EXISTS
    {1078,
     "The name is already in use as either a service name or a service display "
     "name."},  // ERROR_DUPLICATE_SERVICE_NAME
    {1083,
     "The executable program that this service is configured to run in does not implement "
     "the service."},                         // ERROR_SERVICE_NOT_IN_EXE
    {1167, "The device is not connected."},   // ERROR_DEVICE_NOT_CONNECTED
    {1168, "Element not found."},             // ERROR_NOT_FOUND
    {1400, "Invalid window handle."},         // ERROR_INVALID_WINDOW_HANDLE
    {1407, "Cannot find window class."},      // ERROR_CANNOT_FIND_WND_CLASS
    {1410, "Class already exists."},          // ERROR_CLASS_ALREADY_EXISTS
    {1411, "Class does not exist."},          // ERROR_CLASS_DOES_NOT_EXIST
    {1412, "Class still has open windows."},  // ERROR_CLASS_HAS_WINDOWS
    {1444, "Invalid thread identifier."},     // ERROR_INVALID_THREAD_ID
    {1460, "This operation returned because the timeout period expired."},  // ERROR_TIMEOUT
    {1722, "The RPC server is unavailable."},                          // RPC_S_SERVER_UNAVAILABLE
    {1816, "Not enough quota is available to process this command."},  // ERROR_NOT_ENOUGH_QUOTA
    {2250, "This network connection does not exist."},                 // ERROR_NOT_CONNECTED
};

static_assert(std::is_sorted(std::begin(kSystemMessages), std::end(kSystemMessages),
                             [](const SystemMessage& a, const SystemMessage& b) {
                                 return a.code < b.code;
                             }),
              "the message table must stay sorted by code");

const char* FindSystemMessage(DWORD code) {
    const auto* end = std::end(kSystemMessages);
    const auto* it = std::lower_bound(std::begin(kSystemMessages), end, code,
                                      [](const SystemMessage& m, DWORD c) { return m.code < c; });
    return (it != end && it->code == code) ? it->text : nullptr;
}

// Only English texts exist; a request for another language fails as on a system that
// has no resources for it.
bool LanguageAvailable(DWORD languageId) {
    const DWORD primary = languageId & 0x3FF;
    return primary == 0x00 /* neutral */ || primary == 0x09 /* English */;
}

// Replaces %1..%99 by the strings of an argument array (the default !s! form) and %% by %.
// Returns false when an insert names an argument the caller did not provide.
bool ExpandInserts(std::string_view text, const DWORD_PTR* args, std::string& out) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '%' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        const char next = text[i + 1];
        if (next >= '1' && next <= '9') {
            size_t n = static_cast<size_t>(next - '0');
            ++i;
            if (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
                n = n * 10 + static_cast<size_t>(text[++i] - '0');
            }
            if (args == nullptr) {
                return false;
            }
            const auto* arg = reinterpret_cast<const char*>(args[n - 1]);
            out += arg != nullptr ? arg : "";
        } else {
            out += next == 'n' ? '\n' : next;
            ++i;
        }
    }
    return true;
}

}  // namespace

DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPSTR lpBuffer, DWORD nSize, void* Arguments) {
    (void)lpSource;
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 ||
        (dwFlags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) != 0 ||
        lpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* text = FindSystemMessage(dwMessageId);
    if (text == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    if (!LanguageAvailable(dwLanguageId)) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }

    std::string message;
    if ((dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0) {
        message = text;
    } else {
        // Without an argument array the arguments would be a va_list, which this layer
        // does not take; a message with inserts then fails instead of reading garbage.
        const auto* args = (dwFlags & FORMAT_MESSAGE_ARGUMENT_ARRAY) != 0
                               ? static_cast<const DWORD_PTR*>(Arguments)
                               : nullptr;
        if (!ExpandInserts(text, args, message)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    // The message table ends every text with a line break; a maximum width of 0xFF
    // asks for the text without it.
    if ((dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK) != FORMAT_MESSAGE_MAX_WIDTH_MASK) {
        message += "\r\n";
    }

    const DWORD length = static_cast<DWORD>(message.size());
    if ((dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
        const size_t bytes = std::max<size_t>(length + 1, nSize);
        auto* block = static_cast<char*>(std::calloc(bytes, 1));
        if (block == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(block, message.c_str(), length + 1);
        *reinterpret_cast<char**>(lpBuffer) = block;
        return length;
    }
    if (length + 1 > nSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpBuffer, message.c_str(), length + 1);
    return length;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}
