#include "platform/Kvetto_EventLog.h"

#include <cstdio>
#include <cstring>

#include "platform/Kvetto_WinVer.h"

namespace kv {

namespace {

// Written by the unit's start-up and finalisation only, while no log object writes.
std::string g_windowsDir;

WORD SystemEventType(TEventLogType type) {
    switch (type) {
        case etError:
            return EVENTLOG_ERROR_TYPE;
        case etWarning:
            return EVENTLOG_WARNING_TYPE;
        case etInformation:
            return EVENTLOG_INFORMATION_TYPE;
        case etAuditSuccess:
            return EVENTLOG_AUDIT_SUCCESS;
        case etAuditFailure:
            return EVENTLOG_AUDIT_FAILURE;
    }
    return EVENTLOG_INFORMATION_TYPE;
}

const char* KindText(TEventLogType type) {
    switch (type) {
        case etError:
            return "Error";
        case etWarning:
            return "Warning";
        case etInformation:
            return "Information";
        case etAuditSuccess:
            return "Audit success";
        case etAuditFailure:
            return "Audit failure";
    }
    return "Unknown";
}

std::string UpperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// The last resort when the log itself fails: standard error, which a service manager
// keeps (the journal, or the console of a host run by hand).
void ReportLogFailure(const std::string& source, DWORD error, TEventLogType type,
                      const std::string& message) {
    std::fprintf(stderr, "%s: cannot write to the event log (error %lu: %s); the entry: %s: %s\n",
                 source.c_str(), static_cast<unsigned long>(error), SysErrorMessage(error).c_str(),
                 KindText(type), message.c_str());
    std::fflush(stderr);
}

void Initialize() {
    if (!IsWinNT()) {
        PurgeOldLogs();
    }
}

void Finalize() {
    g_windowsDir.clear();
}

}  // namespace

std::string LogFileName(const TDate& date) {
    return Format("Kvetto %04d-%02d-%02d.log", date.Year, date.Month, date.Day);
}

const std::string& EventLogWindowsDir() {
    return g_windowsDir;
}

std::string detail::ReadWindowsDirectory(WindowsDirectoryProc get) {
    // A directory that grows between two calls could keep asking for more; a few rounds
    // are plenty for one that does not.
    constexpr int kAttempts = 4;
    std::string buffer(MAX_PATH, '\0');
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const UINT n = get(buffer.data(), static_cast<UINT>(buffer.size()));
        if (n == 0) {
            return {};
        }
        if (n < buffer.size()) {
            buffer.resize(std::strlen(buffer.c_str()));  // up to the first zero character
            return buffer;
        }
        // Too small: the answer is the size needed, the terminating zero included, and the
        // buffer was not written.
        buffer.assign(n, '\0');
    }
    return {};
}

void PurgeOldLogs() {
    const std::string windowsDir = detail::ReadWindowsDirectory(GetWindowsDirectoryA);
    if (windowsDir.empty()) {
        return;
    }
    g_windowsDir = windowsDir;

    const std::string threshold = UpperAscii(LogFileName(IncDay(Date(), -7)));
    // "Kvetto ????-??-??.log", written in pieces so that no "??-" is read as a trigraph.
    const std::string pattern = g_windowsDir +
                                "\\Kvetto ????"
                                "-??"
                                "-??.log";
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        // A dated name has a fixed width, so byte order is date order; a name with letters
        // where the digits stand sorts after every date and stays.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            UpperAscii(found.cFileName) < threshold) {
            DeleteFileA((g_windowsDir + "\\" + found.cFileName).c_str());
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

TNTEventLog::TNTEventLog(std::string name)
    : sourceName_(std::move(name)), nt_(IsWinNT()), handle_(nt_ ? nullptr : INVALID_HANDLE_VALUE) {}

TNTEventLog::~TNTEventLog() {
    if (nt_ && handle_ != nullptr) {
        DeregisterEventSource(handle_);
    } else if (!nt_ && handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
    }
}

HANDLE TNTEventLog::Handle() {
    std::lock_guard lock(mutex_);
    return OpenLocked();
}

HANDLE TNTEventLog::OpenLocked() {
    if (nt_ && handle_ == nullptr) {
        handle_ = RegisterEventSourceA(nullptr, sourceName_.c_str());
    } else if (!nt_ && handle_ == INVALID_HANDLE_VALUE) {
        const std::string path = g_windowsDir + "\\" + LogFileName(Date());
        handle_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
    }
    return handle_;
}

void TNTEventLog::LogMessage(const std::string& message, TEventLogType eventType, int category,
                             int id) {
    std::lock_guard lock(mutex_);
    const HANDLE handle = OpenLocked();
    if (nt_) {
        LPCSTR strings[1] = {message.c_str()};
        if (handle == nullptr ||
            !ReportEventA(handle, SystemEventType(eventType), static_cast<WORD>(category),
                          static_cast<DWORD>(id), nullptr, 1, 0, strings, nullptr)) {
            ReportLogFailure(sourceName_, GetLastError(), eventType, message);
        }
        return;
    }
    if (handle == INVALID_HANDLE_VALUE) {
        ReportLogFailure(sourceName_, GetLastError(), eventType, message);
        return;
    }
    const std::string record =
        "-------------------------\r\nType = " + std::string(KindText(eventType)) +
        "\r\nCategory = " + std::to_string(category) + "\r\nID = " + std::to_string(id) +
        "\r\nMessage = " + message + "\r\n\r\n\r\n";
    // Offset all ones: one write at the end of the file as it is at that moment, so
    // records of other handles on the same file are never overwritten.
    OVERLAPPED atEnd{};
    atEnd.Offset = 0xFFFFFFFF;
    atEnd.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    if (!WriteFile(handle, record.data(), static_cast<DWORD>(record.size()), &written, &atEnd)) {
        ReportLogFailure(sourceName_, GetLastError(), eventType, message);
        return;
    }
    FlushFileBuffers(handle);
}

namespace {
// Log objects and the start-up's purge ask the version record which path to take.
constexpr const char* kNeeds[] = {"Kvetto_WinVer"};
}  // namespace

const UnitInfo Kvetto_EventLog_Unit{"Kvetto_EventLog", Initialize, Finalize, kNeeds};

}  // namespace kv
