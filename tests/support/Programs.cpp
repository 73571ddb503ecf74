/*
 * Locates the built programs from the running test's own path and runs kvetto-sc through a shell,
 * collecting its output.
 */
#include "tests/support/Programs.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

namespace kvtest {

std::string ProgramDirectory() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin")
        .string();
}

std::pair<int, std::string> RunSc(const std::string& args) {
    const std::string command = ProgramDirectory() + "/kvetto-sc " + args + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    size_t n = 0;
    while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    // The output is drained first, so the child cannot stall on a full pipe. A failed popen leaves
    // -1, which does not decode as an exit.
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace kvtest
