/* The Windows API as Kvetto's Linux layer (libkvwin32) offers it, for Windows sources that
   include <windows.h> and build unchanged: compile with -I for this directory (or
   `pkg-config --cflags kvetto-windows`) and link with -lkvwin32. C11 and C++11 or later,
   gcc or clang. 8-bit text only: every generic name (CreateService, SERVICE_TABLE_ENTRY,
   TCHAR, ...) is its A form, and a build with UNICODE or _UNICODE stops with an error.
   What is declared here is implemented; what Windows has beyond it is not declared, so a
   call to it fails at compile time rather than at run time. */
#pragma once

#include "windef.h"
#include "winerror.h"
#include "winbase.h"
#include "winuser.h"
#include "winreg.h"
#include "winsvc.h"
#include "winnetwk.h"
