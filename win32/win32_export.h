// Visibility of the Linux layer's entry points. The layer is one shared library, like the
// system libraries it stands for, so that every module of a process (programs, emulation
// and debug libraries) shares one last-error value per thread.
#pragma once

#define KVWIN32_CXX_API __attribute__((visibility("default")))
#define KVWIN32_API extern "C" KVWIN32_CXX_API
