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

// The Windows error code that kvetto-sc's standard error `text` reports: the number of the
// first line that holds "error N: " (as Fail and the log's read write it; the last such
// number on that line, so that a name holding those words cannot stand in for it). False
// when no line reports one (a usage error, a program that could not be started).
bool ReportedError(const std::string& text, DWORD& code);

// Fail for the open of the manager (`ofManager`) or a service with `rights`, followed by
// what to do: for 5 the rights that were refused and who has them, root or --user (for 5
// from ssh's own refusal of another machine's login, only that the manager was never asked); for
// 1065 from a user who may not start this machine's manager, that none runs and how one
// starts. `machine`: the \\MACHINE whose manager it was, nullptr for this machine's.
int FailOpening(const std::string& what, DWORD rights, bool ofManager, const char* machine);

// "kvetto-sc: MESSAGE (try --help)"; gives 2.
int Usage(const std::string& message);

// A service's status block in sc's order: its name, its display name when given (the
// lists show it), type, state with the accepted controls in words, the exit codes,
// checkpoint and wait hint; the process id too when `pid` is given.
void PrintStatus(const std::string& name, const SERVICE_STATUS& status, const DWORD* pid,
                 const std::string* displayName = nullptr);

}  // namespace kvsc
