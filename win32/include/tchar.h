/* The generic-text mappings of Windows' C runtime, for 8-bit builds: every _t name is its
   char function of the C library (the TCHAR types are in windef.h). */
#pragma once

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "windef.h"

/* The argument is used bare, with no L prefix pasted on, so _T("abc") is the plain char literal
   "abc" and takes 4 bytes with its NUL. */
#define _T(x) x
#define _TEXT(x) x
#ifndef _TCHAR_DEFINED
#define _TCHAR_DEFINED
/* The guard macro lets a header that has already defined these types and set _TCHAR_DEFINED keep
   its own set. */
typedef char _TCHAR;
typedef unsigned char _TUCHAR;
typedef char _TSCHAR;
/* An int, not a char, because a character read from a stream must stay distinct from EOF. */
typedef int _TINT;
#endif
#define _TEOF EOF

#define _tmain main
#define _tWinMain WinMain
#define _tenviron environ

#define _tprintf printf
#define _ftprintf fprintf
#define _stprintf sprintf
/* The size counts the NUL. A result at or above it means the text was cut: with size 4, "hello"
   leaves "hel" and returns 5. */
#define _sntprintf snprintf
#define _vtprintf vprintf
#define _vftprintf vfprintf
#define _vstprintf vsprintf
#define _vsntprintf vsnprintf
#define _tscanf scanf
#define _ftscanf fscanf
#define _stscanf sscanf
#define _fgettc fgetc
#define _fgetts fgets
#define _fputtc fputc
#define _fputts fputs
#define _puttc putc
#define _puttchar putchar
#define _gettc getc
#define _gettchar getchar
#define _tfopen fopen
#define _tremove remove
#define _trename rename
#define _tsystem system
#define _tgetenv getenv
#define _tperror perror

#define _tcslen strlen
#define _tcsnlen strnlen
#define _tcscpy strcpy
/* No NUL is written when the source fills the whole count, so the caller adds one. */
#define _tcsncpy strncpy
#define _tcscat strcat
#define _tcsncat strncat
#define _tcscmp strcmp
#define _tcsncmp strncmp
/* strcasecmp and strncasecmp are POSIX functions, which is why strings.h is included above. */
#define _tcsicmp strcasecmp
#define _tcsnicmp strncasecmp
#define _tcscoll strcoll
#define _tcschr strchr
#define _tcsrchr strrchr
#define _tcsstr strstr
#define _tcsspn strspn
#define _tcscspn strcspn
#define _tcspbrk strpbrk
/* strtok keeps its place between calls, so two scans cannot be interleaved. */
#define _tcstok strtok
#define _tcsdup strdup
#define _tcsftime strftime
#define _tcstol strtol
#define _tcstoul strtoul
#define _tcstod strtod
#define _tcstoi64 strtoll
#define _tcstoui64 strtoull
#define _ttoi atoi
#define _ttol atol
#define _tstoi atoi
#define _tstol atol
#define _ttof atof
#define _totupper toupper
#define _totlower tolower
/* The ctype functions take an unsigned char value or EOF; cast a possibly negative char to _TUCHAR
   first. */
#define _istalpha isalpha
#define _istdigit isdigit
#define _istxdigit isxdigit
#define _istspace isspace
#define _istupper isupper
#define _istlower islower
#define _istalnum isalnum
#define _istpunct ispunct
#define _istprint isprint
#define _istcntrl iscntrl

/* The C runtime's own names that such code calls beside the _t forms. */
#ifndef _stricmp
#define _stricmp strcasecmp
#endif
#ifndef _strnicmp
#define _strnicmp strncasecmp
#endif
#ifndef _snprintf
#define _snprintf snprintf
#endif
#ifndef _vsnprintf
#define _vsnprintf vsnprintf
#endif
#ifndef _strdup
#define _strdup strdup
#endif
