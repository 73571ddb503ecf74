// A library that a local user plants in a working directory under the name of one that
// our programs load. Loaded, it says so and ends the process, so that the test sees both
// whether it ran and that the program's own work did not happen.
#include <unistd.h>

namespace {

__attribute__((constructor)) void Planted() {
    static const char kMessage[] = "planted library loaded\n";
    [[maybe_unused]] const ssize_t ignored = ::write(2, kMessage, sizeof kMessage - 1);
    ::_exit(66);
}

}  // namespace
