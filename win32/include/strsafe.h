/* The safe string functions of Windows (character-count and byte-count forms), 8-bit, as
   inline functions over the C library. Each one always leaves the destination terminated
   (when it has room for the terminator at all) and says by its HRESULT what happened:
   S_OK, STRSAFE_E_INSUFFICIENT_BUFFER (the result was cut to fit) or
   STRSAFE_E_INVALID_PARAMETER (a size of 0 or over STRSAFE_MAX_CCH, a destination with no
   terminator in its size for the Cat forms, a string longer than the limit for Length).
   A null source counts as an empty string. The Ex forms are not offered yet. */
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "windef.h"
#include "winerror.h"

/* Bounded copy, append, format and length routines for 8-bit strings, built as thin public
   wrappers over four KvStrSafe helpers. Each wrapper passes its arguments straight on; forms
   without a count pass STRSAFE_MAX_CCH for it, and the append helper finds the end of the
   destination and then hands over to the copy helper. A byte-count form and its character-count
   twin share one helper because a char is one byte. Nothing is kept between calls, so the result
   depends on the arguments alone. */
#define STRSAFE_MAX_CCH 2147483647
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007A)
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057)
#define STRSAFE_E_END_OF_FILE ((HRESULT)0x80070026)

typedef char* STRSAFE_LPSTR;
typedef const char* STRSAFE_LPCSTR;
/* Text that may lack a terminator: the functions taking it stop reading at the count passed along
   with it. */
typedef const char* STRSAFE_PCNZCH;

/* A GCC or clang build checks the formats of the printf forms as it does printf's. */
#if defined(__GNUC__)
#define KVSTRSAFE_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define KVSTRSAFE_PRINTF(fmt, first)
#endif

/* Copies until the room, the count or the source runs out, whichever comes first. With cchDest 5
   and source "hello" the loop stops at i = 4, the result is "hell" and the call reports a cut;
   with cchToCopy 4 the same text is S_OK, since the caller asked for no more. */
static inline HRESULT KvStrSafeCopyN(char* dest, size_t cchDest, const char* src,
                                     size_t cchToCopy) {
    size_t i = 0;
    if (cchDest == 0 || cchDest > STRSAFE_MAX_CCH || cchToCopy > STRSAFE_MAX_CCH) {
        /* A count that is too large still leaves an empty string when the destination size itself
           is valid; with a bad size nothing is written. */
        if (cchDest > 0 && cchDest <= STRSAFE_MAX_CCH) {
            dest[0] = '\0';
        }
        return STRSAFE_E_INVALID_PARAMETER;
    }
    if (src == NULL) {
        src = "";
    }
    /* i + 1 keeps one place for the terminator. The count is tested before src[i], so an
       unterminated source is not read past cchToCopy. */
    while (i + 1 < cchDest && i < cchToCopy && src[i] != '\0') {
        dest[i] = src[i];
        ++i;
    }
    dest[i] = '\0';
    /* Cut short when the source still had characters it was asked to give. */
    return (i < cchToCopy && src[i] != '\0') ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

static inline HRESULT KvStrSafeCatN(char* dest, size_t cchDest, const char* src,
                                    size_t cchToAppend) {
    size_t length = 0;
    if (cchDest == 0 || cchDest > STRSAFE_MAX_CCH || cchToAppend > STRSAFE_MAX_CCH) {
        return STRSAFE_E_INVALID_PARAMETER;
    }
    while (length < cchDest && dest[length] != '\0') {
        ++length;
    }
    /* No terminator within the size, so there is no known end to append at; the destination is
       left as it was. */
    if (length == cchDest) {
        return STRSAFE_E_INVALID_PARAMETER;
    }
    /* length is below cchDest here, so at least the terminator's place remains. With cchDest 8 and
       "abc" present, 5 places are left: appending "defgh" gives "abcdefg" and reports a cut. */
    return KvStrSafeCopyN(dest + length, cchDest - length, src, cchToAppend);
}

static inline HRESULT KvStrSafeVPrintf(char* dest, size_t cchDest, const char* format,
                                       va_list args) {
    int written;
    if (cchDest == 0 || cchDest > STRSAFE_MAX_CCH) {
        return STRSAFE_E_INVALID_PARAMETER;
    }
    if (format == NULL) {
        format = "";
    }
    written = vsnprintf(dest, cchDest, format, args);
    /* This test must precede the cast below, where a negative result would become a huge size and
       pass for a cut. */
    if (written < 0) {
        dest[0] = '\0';
        return STRSAFE_E_INVALID_PARAMETER;
    }
    /* vsnprintf returns the full length without the terminator, so a result equal to cchDest was
       already cut: 5 characters into 5 places keep 4. */
    return ((size_t)written >= cchDest) ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

/* The terminator must lie within cchMax: "abc" gives 3 with cchMax 4 but is refused with 3, and a
   cchMax of 0 is always refused. */
static inline HRESULT KvStrSafeLength(const char* psz, size_t cchMax, size_t* pcchLength) {
    size_t length = 0;
    HRESULT result = S_OK;
    if (psz == NULL || cchMax > STRSAFE_MAX_CCH) {
        result = STRSAFE_E_INVALID_PARAMETER;
    } else {
        while (length < cchMax && psz[length] != '\0') {
            ++length;
        }
        if (length == cchMax) {
            result = STRSAFE_E_INVALID_PARAMETER;
        }
    }
    /* The length is optional for the caller; on failure it is set to 0, not left unset. */
    if (pcchLength != NULL) {
        *pcchLength = SUCCEEDED(result) ? length : 0;
    }
    return result;
}

static inline HRESULT StringCchCopyA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszSrc) {
    return KvStrSafeCopyN(pszDest, cchDest, pszSrc, STRSAFE_MAX_CCH);
}
static inline HRESULT StringCbCopyA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_LPCSTR pszSrc) {
    return KvStrSafeCopyN(pszDest, cbDest, pszSrc, STRSAFE_MAX_CCH);
}
static inline HRESULT StringCchCopyNA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_PCNZCH pszSrc,
                                      size_t cchToCopy) {
    return KvStrSafeCopyN(pszDest, cchDest, pszSrc, cchToCopy);
}
static inline HRESULT StringCbCopyNA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_PCNZCH pszSrc,
                                     size_t cbToCopy) {
    return KvStrSafeCopyN(pszDest, cbDest, pszSrc, cbToCopy);
}
static inline HRESULT StringCchCatA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszSrc) {
    return KvStrSafeCatN(pszDest, cchDest, pszSrc, STRSAFE_MAX_CCH);
}
static inline HRESULT StringCbCatA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_LPCSTR pszSrc) {
    return KvStrSafeCatN(pszDest, cbDest, pszSrc, STRSAFE_MAX_CCH);
}
/* cchToAppend limits the added characters, while cchDest is the size of the whole buffer,
   including the text already there. */
static inline HRESULT StringCchCatNA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_PCNZCH pszSrc,
                                     size_t cchToAppend) {
    return KvStrSafeCatN(pszDest, cchDest, pszSrc, cchToAppend);
}
static inline HRESULT StringCbCatNA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_PCNZCH pszSrc,
                                    size_t cbToAppend) {
    return KvStrSafeCatN(pszDest, cbDest, pszSrc, cbToAppend);
}
static inline HRESULT StringCchVPrintfA(STRSAFE_LPSTR pszDest, size_t cchDest,
                                        STRSAFE_LPCSTR pszFormat, va_list argList) {
    return KvStrSafeVPrintf(pszDest, cchDest, pszFormat, argList);
}
static inline HRESULT StringCbVPrintfA(STRSAFE_LPSTR pszDest, size_t cbDest,
                                       STRSAFE_LPCSTR pszFormat, va_list argList) {
    return KvStrSafeVPrintf(pszDest, cbDest, pszFormat, argList);
}
/* Declared apart from its definition because GCC does not accept an attribute after the parameter
   list of a definition. The format is parameter 3 and the checked arguments start at 4. */
static inline HRESULT StringCchPrintfA(STRSAFE_LPSTR pszDest, size_t cchDest,
                                       STRSAFE_LPCSTR pszFormat, ...) KVSTRSAFE_PRINTF(3, 4);
static inline HRESULT StringCchPrintfA(STRSAFE_LPSTR pszDest, size_t cchDest,
                                       STRSAFE_LPCSTR pszFormat, ...) {
    HRESULT result;
    va_list args;
    va_start(args, pszFormat);
    result = KvStrSafeVPrintf(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return result;
}
static inline HRESULT StringCbPrintfA(STRSAFE_LPSTR pszDest, size_t cbDest,
                                      STRSAFE_LPCSTR pszFormat, ...) KVSTRSAFE_PRINTF(3, 4);
static inline HRESULT StringCbPrintfA(STRSAFE_LPSTR pszDest, size_t cbDest,
                                      STRSAFE_LPCSTR pszFormat, ...) {
    HRESULT result;
    va_list args;
    va_start(args, pszFormat);
    result = KvStrSafeVPrintf(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return result;
}
static inline HRESULT StringCchLengthA(STRSAFE_PCNZCH psz, size_t cchMax, size_t* pcchLength) {
    return KvStrSafeLength(psz, cchMax, pcchLength);
}
static inline HRESULT StringCbLengthA(STRSAFE_PCNZCH psz, size_t cbMax, size_t* pcbLength) {
    return KvStrSafeLength(psz, cbMax, pcbLength);
}

/* The generic names map to the 8-bit forms unconditionally. As macros they replace these
   identifiers wherever this header is included. */
#define StringCchCopy StringCchCopyA
#define StringCbCopy StringCbCopyA
#define StringCchCopyN StringCchCopyNA
#define StringCbCopyN StringCbCopyNA
#define StringCchCat StringCchCatA
#define StringCbCat StringCbCatA
#define StringCchCatN StringCchCatNA
#define StringCbCatN StringCbCatNA
#define StringCchVPrintf StringCchVPrintfA
#define StringCbVPrintf StringCbVPrintfA
#define StringCchPrintf StringCchPrintfA
#define StringCbPrintf StringCbPrintfA
#define StringCchLength StringCchLengthA
#define StringCbLength StringCbLengthA
