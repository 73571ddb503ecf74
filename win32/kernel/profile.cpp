// Reading profile (INI) files with the Windows profile rules: section and key names match
// without regard to case, the first match wins, blanks around names and values are
// trimmed, one pair of matching quotes around a value is removed, and a result longer
// than the caller's buffer is truncated.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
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
    std::string path(fileName);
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

std::optional<std::string> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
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

}  // namespace

UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) {
    const std::string dir = kvwin32::PlatformRoot() + "/windows";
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
