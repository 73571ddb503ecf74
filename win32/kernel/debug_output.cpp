// OutputDebugStringA. There is no debugger to receive the text, so it goes to standard
// error, where a service's output is collected into its log: one line per call, marked so
// that it can be told from the program's own output, written with one write so that lines
// of several threads never mix.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "win32/eventlog.h"
#include "win32/kernel/internal.h"

void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
    if (lpOutputString == nullptr) {
        return;
    }
    std::string_view text(lpOutputString);
    // Debug strings usually end with their own line break.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    const kvwin32::LastErrorGuard keep;  // it changes no last error on Windows either
    std::string line = "OutputDebugString[" + std::to_string(::getpid()) +
                       "]: " + kvwin32::EscapeControlCharacters(text) + "\n";
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}
