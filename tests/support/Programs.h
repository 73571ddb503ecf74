// The build's own programs as the Linux tests run them.
#pragma once

#if !defined(_WIN32)

#include <string>
#include <utility>

namespace kvtest {

// The directory of the programs: the daemon, the tool and the test host. A test program
// runs from a directory of its own beside it (bin/).
std::string ProgramDirectory();

// kvetto-sc from ProgramDirectory(), run by the shell with `args` (shell words: quote what
// must stay one word): its exit status (-1 when it did not exit) and what it printed on
// standard output and standard error, interleaved as written.
std::pair<int, std::string> RunSc(const std::string& args);

}  // namespace kvtest

#endif
