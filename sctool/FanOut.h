// Several machines: the command runs on each in a kvetto-sc of its own (-H MACHINE ...), at
// most kMaxMachinesAtOnce at a time, and what each printed is shown in the order the
// machines were given. A machine that fails is named on standard error with its error;
// the others are still shown.
#pragma once

#include <string>
#include <vector>

#include "sctool/Verbs.h"

namespace kvsc {

// How many machines are asked at once: each is an ssh login and a process.
constexpr size_t kMaxMachinesAtOnce = 8;

// Whether the verb runs on several machines: the read verbs and start, stop, restart.
bool FansOut(const Invocation& invocation);

// Runs `command` (the verb and its arguments as typed) on every machine of the invocation
// and prints the results; gives the exit status of the first machine that failed, else 0.
int FanOut(const Invocation& invocation, const std::vector<std::string>& command);

}  // namespace kvsc
