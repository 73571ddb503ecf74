// `kvetto-scm --stdio`: the far end of a remote client's ssh connection.
#pragma once

namespace kvscm {

// Connects to the manager of this machine's platform root as a local client would (with
// this process's own rights, which the manager reads from the socket), writes the greeting
// with the outcome, and then copies bytes between standard input and output and the
// manager until either side closes. Gives the exit status: 0 when it relayed until a close.
int RunStdioRelay();

}  // namespace kvscm
