// Locale string comparison. Text is 8-bit in the Windows-1252 code page; case folding
// covers its letters, which is what NORM_IGNORECASE means for the user's default locale.
#include <algorithm>
#include <cstring>

#include "win32/kernel/internal.h"

namespace {

// FoldCase maps one byte to upper case, and both functions below rest on it. FoldName folds a copy
// of a whole name, so names differing only in case come out equal. CompareStringA orders by the
// first differing byte, then by length; this is byte order, not dictionary order, so "é" sorts
// after "z".
unsigned char FoldCase(unsigned char c) {
    if (c >= 'a' && c <= 'z') {
        return static_cast<unsigned char>(c - 'a' + 'A');
    }
    // 0xE0 becomes 0xC0; 0xF7 is left out because it would turn into the multiplication sign 0xD7.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {  // à..þ except ÷
        return static_cast<unsigned char>(c - 0x20);
    }
    switch (c) {
        case 0x9A:  // š
        case 0x9C:  // œ
        case 0x9E:  // ž
            return static_cast<unsigned char>(c - 0x10);
        case 0xFF:  // ÿ
            return 0x9F;
        default:
            return c;
    }
}

}  // namespace

namespace kvwin32 {

std::string FoldName(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        c = static_cast<char>(FoldCase(static_cast<unsigned char>(c)));
    }
    return folded;
}

}  // namespace kvwin32

int WINAPI CompareStringA(LCID Locale, DWORD dwCmpFlags, LPCSTR lpString1, int cchCount1,
                          LPCSTR lpString2, int cchCount2) {
    (void)Locale;
    if ((dwCmpFlags & ~static_cast<DWORD>(NORM_IGNORECASE)) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // A count of -1 means NUL-terminated; 0 is valid and gives an empty string.
    if (lpString1 == nullptr || lpString2 == nullptr || cchCount1 < -1 || cchCount2 < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t n1 = cchCount1 == -1 ? std::strlen(lpString1) : static_cast<size_t>(cchCount1);
    const size_t n2 = cchCount2 == -1 ? std::strlen(lpString2) : static_cast<size_t>(cchCount2);
    const bool ignoreCase = (dwCmpFlags & NORM_IGNORECASE) != 0;
    const size_t common = std::min(n1, n2);
    for (size_t i = 0; i < common; ++i) {
        // Unsigned, so that bytes from 0x80 up sort after ASCII even where char is signed.
        auto a = static_cast<unsigned char>(lpString1[i]);
        auto b = static_cast<unsigned char>(lpString2[i]);
        if (ignoreCase) {
            a = FoldCase(a);
            b = FoldCase(b);
        }
        if (a != b) {
            return a < b ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
        }
    }
    if (n1 == n2) {
        return CSTR_EQUAL;
    }
    // A prefix sorts first: "ab" is less than "abc".
    return n1 < n2 ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
}
