// How kvetto-sc reports: a failed call with its Windows error, a usage error, and a
// service's status in sc's layout.
#pragma once

#include <string>

#include "win32/win32.h"

namespace kvsc {

// The exit status of a failure: the code modulo 256, but never success or a usage error.
int StatusOf(DWORD code);

// "kvetto-sc: WHAT failed: error N: TEXT" for the thread's last error (and, after it, what
// ssh said when another machine could not be reached); gives the exit status.
int Fail(const std::string& what);

// "kvetto-sc: MESSAGE (try --help)"; gives 2.
int Usage(const std::string& message);

// A service's status block; the process id too when `pid` is given.
void PrintStatus(const std::string& name, const SERVICE_STATUS& status, const DWORD* pid);

}  // namespace kvsc
