// What a process that the manager starts gets from it: a built environment and no
// descriptor but those it is meant to have. Hosts get this at every launch; the manager
// started on demand gives it to itself, so that nothing of whoever started it (a root
// shell's open files, its variables) reaches a host.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvscm {

// The environment of a process running as `uid`: a fixed PATH and LANG, the account's HOME,
// USER, LOGNAME and SHELL (from its passwd entry; left out when it has none) and the
// platform root (KVETTO_ROOT), which the layer needs. Nothing is taken from the caller's own
// environment.
std::vector<std::string> BaseEnvironment(uid_t uid);

// Sets NAME=VALUE entries into `environment`, each replacing an entry of its name.
void SetVariables(std::vector<std::string>& environment, const std::vector<std::string>& entries);

// Marks every descriptor from `lowest` up close-on-exec (close_range, else one by one up to
// the descriptor limit). Only system calls: safe between fork and exec.
void CloseOnExecFrom(int lowest);
// Closes every descriptor from `lowest` up.
void CloseFrom(int lowest);

}  // namespace kvscm
