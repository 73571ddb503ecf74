// System message texts: the Windows wording of every error code that the system raises,
// logs or shows, as FormatMessageA gives it from the system's message table.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win32/eventlog.h"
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

// The most a formatted message may hold: FormatMessageA's output is limited to 64 KiB, and
// an insert repeated in a long message must not make it larger.
constexpr size_t kMaxMessageBytes = 64 * 1024;
// The widest field or precision a printf form of an insert may ask for: a wider one makes a
// message too long anyway.
constexpr long long kMaxField = static_cast<long long>(kMaxMessageBytes) + 1;

// The printf form of an insert: %1!-10s!, %2!*.*d!, ... (default !s!).
struct InsertForm {
    std::string flags;  // of "-+ #0"
    long long width = -1;
    long long precision = -1;
    bool widthFromInsert = false;  // '*': the next insert is the width
    bool precisionFromInsert = false;
    char conversion = 's';  // 's', 'c', 'd', 'i', 'u', 'o', 'x' or 'X'
};

// Reads the form between the two '!' of an insert (text without them); false when it is no
// printf form or one FormatMessageA does not take (floating point), which then formats as
// !s!.
bool ParseInsertForm(std::string_view text, InsertForm& form) {
    size_t i = 0;
    while (i < text.size() && std::string_view("-+ #0").find(text[i]) != std::string_view::npos) {
        form.flags += text[i++];
    }
    const auto number = [&](long long& out, bool& fromInsert) {
        if (i < text.size() && text[i] == '*') {
            fromInsert = true;
            ++i;
            return;
        }
        if (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            out = 0;
            for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
                out = std::min(out * 10 + (text[i] - '0'), kMaxField);
            }
        }
    };
    number(form.width, form.widthFromInsert);
    if (i < text.size() && text[i] == '.') {
        ++i;
        form.precision = 0;
        number(form.precision, form.precisionFromInsert);
    }
    // Size prefixes say how wide the argument is; the value is formatted as a 64-bit one.
    for (const std::string_view size : {"I64", "I32", "hh", "ll", "h", "l", "L", "I", "w"}) {
        if (text.substr(i, size.size()) == size) {
            i += size.size();
            break;
        }
    }
    if (i + 1 != text.size() ||
        std::string_view("sScCdiuoxX").find(text[i]) == std::string_view::npos) {
        return false;
    }
    form.conversion = text[i] == 'S' ? 's' : text[i] == 'C' ? 'c' : text[i];
    return true;
}

// Where the inserts of a message come from: FormatMessageA's argument array or an event
// log entry's strings.
class InsertSource {
  public:
    virtual ~InsertSource() = default;
    // Whether insert `number` (1..99) is there; a missing one fails the message when
    // MissingFails(), else stays in the text as written.
    virtual bool Has(size_t number) const = 0;
    virtual bool MissingFails() const = 0;
    // Insert `number` as a number (for a '*' width or precision); false when it is none.
    virtual bool Number(size_t number, long long& value) const = 0;
    // Insert `number` as text (the !s! form).
    virtual std::string Text(size_t number) const = 0;
};

// FormatMessageA's argument array: each insert a pointer to a string or a number.
class ArgumentArray : public InsertSource {
  public:
    explicit ArgumentArray(const DWORD_PTR* args) : args_(args) {}
    bool Has(size_t) const override { return args_ != nullptr; }
    bool MissingFails() const override { return true; }
    bool Number(size_t number, long long& value) const override {
        value = static_cast<long long>(args_[number - 1]);
        return true;
    }
    std::string Text(size_t number) const override {
        const auto* text = reinterpret_cast<const char*>(args_[number - 1]);
        return text != nullptr ? text : "";
    }

  private:
    const DWORD_PTR* args_;
};

// An event log entry's strings: numbers are the strings that spell one.
class StringInserts : public InsertSource {
  public:
    explicit StringInserts(const std::vector<std::string>& strings) : strings_(strings) {}
    bool Has(size_t number) const override { return number <= strings_.size(); }
    bool MissingFails() const override { return false; }
    bool Number(size_t number, long long& value) const override {
        if (!Has(number)) {
            return false;
        }
        const std::string& text = strings_[number - 1];
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) != 0 ||
            (hex && std::isxdigit(static_cast<unsigned char>(text[2])) == 0)) {
            return false;
        }
        char* end = nullptr;
        errno = 0;
        value = hex ? static_cast<long long>(std::strtoull(text.c_str() + 2, &end, 16))
                    : std::strtoll(text.c_str(), &end, 10);
        return errno == 0 && *end == '\0';
    }
    std::string Text(size_t number) const override { return strings_[number - 1]; }

  private:
    const std::vector<std::string>& strings_;
};

// One insert in its printf form. A numeric form of an insert that is no number (an entry's
// string that spells none) shows the insert as text.
std::string FormatInsert(const InsertSource& inserts, size_t number, InsertForm form) {
    size_t next = number + 1;
    const auto fromInsert = [&](long long& field) {
        long long value = 0;
        field = inserts.Has(next) && inserts.Number(next, value) ? value : -1;
        ++next;
        return value;
    };
    if (form.widthFromInsert && fromInsert(form.width) < 0) {
        // A negative width from an insert left-aligns, as printf takes it.
        form.flags += '-';
        form.width = form.width < -kMaxField ? kMaxField : -form.width;
    }
    if (form.precisionFromInsert) {
        fromInsert(form.precision);
    }
    std::string spec = "%" + form.flags;
    if (form.width >= 0) {
        spec += std::to_string(std::min(form.width, kMaxField));
    }
    if (form.precision >= 0) {
        spec += "." + std::to_string(std::min(form.precision, kMaxField));
    }
    std::string out;
    const auto print = [&out](const std::string& format, auto argument) {
        const int size = std::snprintf(nullptr, 0, format.c_str(), argument);
        if (size > 0) {
            out.resize(static_cast<size_t>(size) + 1);
            std::snprintf(out.data(), out.size(), format.c_str(), argument);
            out.pop_back();
        }
    };
    long long value = 0;
    if (form.conversion == 's' || !inserts.Number(number, value)) {
        print(spec + "s", inserts.Text(number).c_str());
    } else if (form.conversion == 'c') {
        print(spec + "c", static_cast<int>(static_cast<unsigned char>(value)));
    } else if (form.conversion == 'd' || form.conversion == 'i') {
        print(spec + "lld", value);
    } else {
        print(spec + "ll" + form.conversion, static_cast<unsigned long long>(value));
    }
    return out;
}

// The message text with its inserts and escapes formed: %1..%99 with an optional printf
// form (%1!s!), %0 (the end of the message, without the line break that follows), %n (a
// line break), %r (a carriage return), %t (a tab), %b (a space) and %% %. %! %space for the
// character itself; any other character after % stands for itself. False when an insert
// is missing and the source fails for that, or when the text would pass kMaxMessageBytes.
bool ExpandInserts(std::string_view text, const InsertSource& inserts, std::string& out) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (out.size() > kMaxMessageBytes) {
            return false;
        }
        const char c = text[i];
        if (c != '%' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        const char next = text[++i];
        if (next == '0') {
            return true;
        }
        if (next < '1' || next > '9') {
            static constexpr std::pair<char, const char*> kEscapes[] = {
                {'n', "\r\n"}, {'r', "\r"}, {'t', "\t"}, {'b', " "}};
            const auto* escape = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                              [next](const auto& e) { return e.first == next; });
            out +=
                escape != std::end(kEscapes) ? std::string(escape->second) : std::string(1, next);
            continue;
        }
        const size_t start = i - 1;
        size_t number = static_cast<size_t>(next - '0');
        if (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
            number = number * 10 + static_cast<size_t>(text[++i] - '0');
        }
        InsertForm form;
        if (i + 1 < text.size() && text[i + 1] == '!') {
            const size_t close = text.find('!', i + 2);
            if (close != std::string_view::npos) {
                if (!ParseInsertForm(text.substr(i + 2, close - i - 2), form)) {
                    form = InsertForm{};
                }
                i = close;
            }
        }
        if (!inserts.Has(number)) {
            if (inserts.MissingFails()) {
                return false;
            }
            out.append(text.substr(start, i + 1 - start));
            continue;
        }
        out += FormatInsert(inserts, number, form);
    }
    return out.size() <= kMaxMessageBytes;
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
        const ArgumentArray args((dwFlags & FORMAT_MESSAGE_ARGUMENT_ARRAY) != 0
                                     ? static_cast<const DWORD_PTR*>(Arguments)
                                     : nullptr);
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

namespace kvwin32 {

bool FormatMessageStrings(std::string_view definition, const std::vector<std::string>& strings,
                          std::string& out) {
    out.clear();
    if (!ExpandInserts(definition, StringInserts(strings), out)) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace kvwin32

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}
