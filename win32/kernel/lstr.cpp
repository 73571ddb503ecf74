// The lstr string functions and wsprintfA. Comparisons are CompareStringA's; wsprintfA
// formats Windows' subset of printf into at most 1024 characters.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "win32/kernel/internal.h"

namespace {

// Formats printf-style text and offers null-tolerant copy, length and compare calls. wsprintfA
// only wraps its arguments for wvsprintfA, which walks the format once: it reads a conversion into
// a Spec and a Size, fetches the matching argument, and sends it through PutPadded (text) or
// PutNumber (numbers). Both write through one Output, which alone enforces the length limit, so
// the formatting code above it need not check for room. lstrcmpA and lstrcmpiA share Compare and
// differ only in the flag they pass. Nothing is kept between calls.
constexpr size_t kWsprintfLimit = 1024;  // characters, the terminating NUL included

// Where wsprintfA writes: characters past the limit are dropped.
class Output {
  public:
    explicit Output(char* buffer) : buffer_(buffer) {}

    void Put(char c) {
        // One place stays free for the NUL: at most 1023 characters are stored, so length_ never
        // passes 1023 and Finish can write at that index.
        if (length_ < kWsprintfLimit - 1) {
            buffer_[length_++] = c;
        } else {
            truncated_ = true;
        }
    }
    void Put(char c, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            Put(c);
        }
    }
    // The count of characters written, or the limit when some had to be dropped (a count
    // that no written string has, as Windows gives it).
    int Finish() {
        buffer_[length_] = '\0';
        return static_cast<int>(truncated_ ? kWsprintfLimit : length_);
    }

  private:
    char* buffer_;
    size_t length_ = 0;
    bool truncated_ = false;
};

// A wide character as 8-bit text: Latin-1 as it is, anything else as '?'.
char Narrow(wint_t c) {
    return c < 0x100 ? static_cast<char>(c) : '?';
}

// One parsed conversion. A width of 0 means no padding; hasPrecision tells "%.0s", which writes
// nothing, from "%s", which writes the whole string.
struct Spec {
    bool left = false;
    bool prefix = false;
    bool zero = false;
    size_t width = 0;
    bool hasPrecision = false;
    size_t precision = 0;
};

// Text is padded with blanks, whatever the 0 flag says.
void PutPadded(Output& out, const Spec& spec, const char* text, size_t length) {
    // The comparison comes first because both sizes are unsigned: text longer than the width would
    // otherwise wrap to a huge pad.
    const size_t pad = spec.width > length ? spec.width - length : 0;
    if (!spec.left) {
        out.Put(' ', pad);
    }
    for (size_t i = 0; i < length; ++i) {
        out.Put(text[i]);
    }
    if (spec.left) {
        out.Put(' ', pad);
    }
}

// Writes blanks, sign, prefix, zeros and digits in that order. For -42 with width 8 and precision
// 4, n is 2, zeros 2, length 5 and pad 3, giving "   -0042"; with the 0 flag the pad follows the
// sign instead, giving "-0000042".
void PutNumber(Output& out, const Spec& spec, uint64_t magnitude, bool negative, unsigned base,
               bool upper, const char* prefix) {
    // Ample for 64 bits, which take at most 20 decimal or 16 hexadecimal digits. Precision zeros
    // are written straight to the output and need no room here.
    char digits[32];
    size_t n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Digits come out lowest first and are written backwards below. The body runs at least once,
    // so a value of 0 still gives one digit.
    do {
        digits[n++] = set[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    // The precision is a minimum count of digits, 1 when absent or 0.
    const size_t minimum = spec.hasPrecision && spec.precision > 0 ? spec.precision : 1;
    const size_t zeros = minimum > n ? minimum - n : 0;
    // The width counts the sign and the digits; a 0x prefix comes on top of it.
    const size_t length = (negative ? 1 : 0) + zeros + n;
    const size_t pad = spec.width > length ? spec.width - length : 0;
    if (!spec.left && !spec.zero) {
        out.Put(' ', pad);
    }
    if (negative) {
        out.Put('-');
    }
    for (const char* p = prefix; *p != '\0'; ++p) {
        out.Put(*p);
    }
    if (!spec.left && spec.zero) {
        out.Put('0', pad);
    }
    out.Put('0', zeros);
    while (n > 0) {
        out.Put(digits[--n]);
    }
    // Left alignment beats the 0 flag: zeros after the digits would change the number, so the pad
    // is blanks here.
    if (spec.left) {
        out.Put(' ', pad);
    }
}

// Moves the caller's p past the digits and gives 0 when there are none. Capping at every step
// keeps value at 1024 or less before the next multiplication, so a long run of digits cannot
// overflow.
size_t ReadNumber(const char*& p) {
    size_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<size_t>(*p - '0');
        if (value > kWsprintfLimit) {
            value = kWsprintfLimit;  // nothing longer can be written anyway
        }
        ++p;
    }
    return value;
}

// Decides which type va_arg fetches for a number; a wrong choice would also misread the arguments
// after it.
enum class Size { Default, Short, Long, Int64, Pointer };

}  // namespace

int WINAPI lstrlenA(LPCSTR lpString) {
    return lpString == nullptr ? 0 : static_cast<int>(std::strlen(lpString));
}

// No length is checked: the destination must have room for the source and its NUL, and the two
// must not overlap.
LPSTR WINAPI lstrcpyA(LPSTR lpString1, LPCSTR lpString2) {
    if (lpString1 == nullptr || lpString2 == nullptr) {
        return nullptr;
    }
    return std::strcpy(lpString1, lpString2);
}

LPSTR WINAPI lstrcpynA(LPSTR lpString1, LPCSTR lpString2, int iMaxLength) {
    if (lpString1 == nullptr || lpString2 == nullptr) {
        return nullptr;
    }
    // Leaves the destination untouched, without even a NUL. The test must precede the subtraction
    // below, where 0 would wrap to the largest size_t.
    if (iMaxLength <= 0) {
        return lpString1;
    }
    // iMaxLength counts the NUL: with 4 and "hello", copied is 3 and the result is "hel".
    const size_t copied = strnlen(lpString2, static_cast<size_t>(iMaxLength) - 1);
    std::memcpy(lpString1, lpString2, copied);
    lpString1[copied] = '\0';
    return lpString1;
}

// The destination must already be terminated and have room for both strings and one NUL.
LPSTR WINAPI lstrcatA(LPSTR lpString1, LPCSTR lpString2) {
    if (lpString1 == nullptr || lpString2 == nullptr) {
        return nullptr;
    }
    return std::strcat(lpString1, lpString2);
}

namespace {

// A null pointer sorts before any string and equals another null. CompareStringA answers 1, 2 or
// 3, so subtracting CSTR_EQUAL (2) gives -1, 0 or 1; the -1 lengths mean NUL-terminated strings.
int Compare(LPCSTR a, LPCSTR b, DWORD flags) {
    if (a == nullptr || b == nullptr) {
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    }
    return CompareStringA(LOCALE_USER_DEFAULT, flags, a, -1, b, -1) - CSTR_EQUAL;
}

}  // namespace

int WINAPI lstrcmpA(LPCSTR lpString1, LPCSTR lpString2) {
    return Compare(lpString1, lpString2, 0);
}

int WINAPI lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2) {
    return Compare(lpString1, lpString2, NORM_IGNORECASE);
}

int WINAPIV wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...) {
    va_list arguments;
    va_start(arguments, lpFmt);
    const int written = wvsprintfA(lpOut, lpFmt, arguments);
    va_end(arguments);
    return written;
}

// Returns the length without the NUL, 1024 when text was dropped, or -1 for a null pointer. No
// buffer size is passed, so the caller must provide room for the result, up to 1024 characters.
int WINAPI wvsprintfA(LPSTR lpOut, LPCSTR lpFmt, va_list arglist) {
    if (lpOut == nullptr || lpFmt == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    va_list arguments;
    // Reads from a copy, so the caller's arglist is not advanced and stays the caller's to end.
    va_copy(arguments, arglist);
    Output out(lpOut);
    for (const char* p = lpFmt; *p != '\0'; ++p) {
        if (*p != '%') {
            out.Put(*p);
            continue;
        }
        ++p;
        // The flags, in this order only.
        Spec spec;
        // Each flag is taken once and out of order is not recognised: in "%0-5d" the '-' lands in
        // the conversion switch and is written as itself, followed by the plain text "5d".
        if (*p == '-') {
            spec.left = true;
            ++p;
        }
        if (*p == '#') {
            spec.prefix = true;
            ++p;
        }
        if (*p == '0') {
            spec.zero = true;
            ++p;
        }
        spec.width = ReadNumber(p);
        if (*p == '.') {
            ++p;
            spec.hasPrecision = true;
            // A '.' without digits gives precision 0: no characters for text, but still at least
            // one digit for a number.
            spec.precision = ReadNumber(p);
        }
        Size size = Size::Default;
        bool wide = false;
        bool narrow = false;
        if (*p == 'h') {
            size = Size::Short;
            narrow = true;
            ++p;
        } else if (*p == 'l' || *p == 'w') {
            size = Size::Long;
            wide = true;
            ++p;
        } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            size = Size::Int64;
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            size = Size::Long;
            p += 3;
        } else if (*p == 'I') {
            // Must come after the I64 and I32 tests, or their digits would be taken for the
            // conversion character.
            size = Size::Pointer;
            ++p;
        }
        // The format ended inside a conversion. Leaving the loop here keeps its ++p from stepping
        // past the NUL.
        if (*p == '\0') {
            break;
        }
        const char type = *p;
        switch (type) {
            case 'c':
            case 'C': {
                const int value = va_arg(arguments, int);
                // Lower case is narrow unless l or w is given; upper case is wide unless h is
                // given. The s and S pair follows the same rule.
                const bool isWide = type == 'C' ? !narrow : wide;
                const char c =
                    isWide ? Narrow(static_cast<wint_t>(value)) : static_cast<char>(value);
                PutPadded(out, spec, &c, 1);  // a NUL character like any other
                break;
            }
            case 's':
            case 'S': {
                const bool isWide = type == 'S' ? !narrow : wide;
                char text[kWsprintfLimit];
                size_t length = 0;
                const size_t most = spec.hasPrecision ? spec.precision : sizeof text;
                if (isWide) {
                    const wchar_t* s = va_arg(arguments, const wchar_t*);
                    if (s == nullptr) {
                        s = L"(null)";
                    }
                    // The bounds are tested before s[length] is read, so a string with a precision
                    // needs no NUL within that many characters.
                    while (length < most && length < sizeof text && s[length] != L'\0') {
                        text[length] = Narrow(static_cast<wint_t>(s[length]));
                        ++length;
                    }
                } else {
                    const char* s = va_arg(arguments, const char*);
                    if (s == nullptr) {
                        s = "(null)";
                    }
                    length = strnlen(s, std::min(most, sizeof text));
                    std::memcpy(text, s, length);
                }
                PutPadded(out, spec, text, length);
                break;
            }
            case 'd':
            case 'i': {
                int64_t value;
                switch (size) {
                    case Size::Short:
                        // Keeps the low 16 bits with their sign: 65535 under %hd prints as -1.
                        value = static_cast<short>(va_arg(arguments, int));
                        break;
                    case Size::Int64:
                        value = va_arg(arguments, long long);
                        break;
                    case Size::Pointer:
                        value = va_arg(arguments, intptr_t);
                        break;
                    default:  // int, and long, which is 32 bits on Windows
                        value = va_arg(arguments, int);
                        break;
                }
                // Negating in unsigned arithmetic also works for the lowest int64_t, whose
                // positive value does not fit the signed type.
                const uint64_t magnitude = value < 0 ? uint64_t{0} - static_cast<uint64_t>(value)
                                                     : static_cast<uint64_t>(value);
                PutNumber(out, spec, magnitude, value < 0, 10, false, "");
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                uint64_t value;
                switch (size) {
                    case Size::Short:
                        value = static_cast<unsigned short>(va_arg(arguments, unsigned int));
                        break;
                    case Size::Int64:
                        value = va_arg(arguments, unsigned long long);
                        break;
                    case Size::Pointer:
                        value = va_arg(arguments, uintptr_t);
                        break;
                    default:
                        value = va_arg(arguments, unsigned int);
                        break;
                }
                if (type == 'u') {
                    PutNumber(out, spec, value, false, 10, false, "");
                } else {
                    const bool upper = type == 'X';
                    PutNumber(out, spec, value, false, 16, upper,
                              spec.prefix ? (upper ? "0X" : "0x") : "");
                }
                break;
            }
            case 'p': {
                // As many digits as a pointer has, upper case.
                Spec pointer = spec;
                // Replaces any precision in the format, giving 16 digits for 8-byte pointers;
                // width and alignment still apply.
                pointer.hasPrecision = true;
                pointer.precision = sizeof(void*) * 2;
                PutNumber(out, pointer, reinterpret_cast<uintptr_t>(va_arg(arguments, void*)),
                          false, 16, true, "");
                break;
            }
            default:  // %% and any character that means nothing here: the character itself
                // No argument is consumed, and any flags or width read before the character are
                // dropped.
                out.Put(type);
                break;
        }
    }
    va_end(arguments);
    return out.Finish();
}
