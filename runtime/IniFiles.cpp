/*
 * Reads and writes profile file entries through the Windows profile functions, with an integer
 * parser on top. Integer reads fetch the entry as text and hand it to TryStrToInt; integer writes
 * turn the number into decimal text and take the string path. Writes and deletions end in one
 * private function that turns failure into an exception, while reads fall back to the caller's
 * default.
 */
#include "runtime/IniFiles.h"

#include <cstdint>
#include <vector>

namespace kv {

namespace {

// Long enough for any line a person writes; longer values are cut, as the system does.
constexpr DWORD kValueBufferSize = 2048;

// A non-digit gives 99, above either base, so the caller's single test against the base rejects it
// just as it rejects an 'a' in a decimal number.
int DigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return 99;
}

}  // namespace

bool TryStrToInt(const std::string& text, int& value) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i == text.size()) {
        return false;
    }
    int64_t n = 0;
    for (; i < text.size(); ++i) {
        const int digit = DigitValue(text[i]);
        if (digit >= base) {
            return false;
        }
        // The range test after each digit keeps n within 32 bits, so the next multiplication
        // cannot overflow int64_t.
        n = n * base + digit;
        // Hexadecimal covers the full 32 bits ($FFFFFFFF is -1); decimal is signed.
        if (n > (base == 16 ? int64_t{0xFFFFFFFF} : int64_t{0x80000000})) {
            return false;
        }
    }
    // The loop lets 2147483648 through because -2147483648 needs it; without the minus sign it is
    // rejected here.
    if (base == 10 && !negative && n > INT32_MAX) {
        return false;
    }
    // Negating as unsigned avoids signed overflow: 0x80000000 stays 0x80000000 and becomes the
    // lowest int.
    const auto bits = static_cast<uint32_t>(n);
    value = static_cast<int32_t>(negative ? 0u - bits : bits);
    return true;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& ident,
                                 const std::string& defaultValue) const {
    std::vector<char> buffer(kValueBufferSize);
    const DWORD n = GetPrivateProfileStringA(section.c_str(), ident.c_str(), defaultValue.c_str(),
                                             buffer.data(), kValueBufferSize, fileName_.c_str());
    return std::string(buffer.data(), n);
}

int TIniFile::ReadInteger(const std::string& section, const std::string& ident,
                          int defaultValue) const {
    int value = defaultValue;
    // A missing entry reads as empty text, which does not parse, so it also yields the default.
    return TryStrToInt(ReadString(section, ident, ""), value) ? value : defaultValue;
}

void TIniFile::Write(const char* section, const char* ident, const char* value) {
    if (WritePrivateProfileStringA(section, ident, value, fileName_.c_str()) == 0) {
        throw EIniFileException(Format("Unable to write to %s", fileName_.c_str()));
    }
}

void TIniFile::WriteString(const std::string& section, const std::string& ident,
                           const std::string& value) {
    Write(section.c_str(), ident.c_str(), value.c_str());
}

void TIniFile::WriteInteger(const std::string& section, const std::string& ident, int value) {
    WriteString(section, ident, std::to_string(value));
}

void TIniFile::DeleteKey(const std::string& section, const std::string& ident) {
    // A null value makes the system remove the entry; an empty string would store an empty one.
    Write(section.c_str(), ident.c_str(), nullptr);
}

void TIniFile::EraseSection(const std::string& section) {
    // A null ident removes the whole section with its entries.
    Write(section.c_str(), nullptr, nullptr);
}

}  // namespace kv
