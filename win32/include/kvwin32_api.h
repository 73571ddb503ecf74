/* Visibility and linkage of the Linux layer's entry points. The layer is one shared
   library, like the system libraries it stands for, so that every module of a process
   (programs, emulation and debug libraries) shares one last-error value per thread. The
   Windows operations have C linkage, so C and C++ callers reach the same symbols. */
#pragma once

#define KVWIN32_CXX_API __attribute__((visibility("default")))
#ifdef __cplusplus
#define KVWIN32_API extern "C" KVWIN32_CXX_API
#else
#define KVWIN32_API extern KVWIN32_CXX_API
#endif
