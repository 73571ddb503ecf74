/*
 * Gives tests scratch directories and files, and on Linux reads /proc to measure a process or to
 * see where a thread sleeps. The /proc readers take a fresh snapshot on each call and keep no
 * state; only the directory counter is shared between calls, and it is atomic so that threads can
 * create directories at once.
 */
#include "tests/support/TestSupport.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "win32/win32.h"

namespace kvtest {

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate =
            base / ("kvetto-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                    std::to_string(counter++) + "-" + std::to_string(random()));
        // create_directory returns false when the name already exists, so a directory left by
        // someone else is never adopted and the next attempt draws a new name.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

#if !defined(_WIN32)
void WritePlatformIni(const std::string& content) {
    WriteFile(kvwin32::PlatformIniPath(), content);
}

long ResidentKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

size_t OpenDescriptors(int pid) {
    size_t n = 0;
    // Throws when the process is gone. For the calling process the count includes the descriptor
    // that this iteration itself holds open.
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++n;
    }
    return n;
}

long ProcessorTicks(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name may contain spaces and parentheses, so fields are counted from the last
    // ')': in "7 (a) b) S 1" the text kept starts at "S". A process that is gone gives empty text
    // and so -1.
    const size_t end = text.rfind(')');
    if (end == std::string::npos || end + 2 > text.size()) {
        return -1;
    }
    // Fields after the command name, which ends with the last ')': state is field 3,
    // utime 14 and stime 15.
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stol(field);
        } else if (i == 15) {
            stime = std::stol(field);
        }
    }
    return utime + stime;
}

bool AwaitThreadBlockedIn(pid_t tid, std::initializer_list<long> numbers,
                          std::chrono::milliseconds bound) {
    // The file starts with the number of the system call the thread sleeps in, or says
    // "running" (or -1) while it runs.
    const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The file is reopened each round because its content is a snapshot. The test comes before the
    // deadline check, so even a zero bound gets one look.
    do {
        std::ifstream in(file);
        long number = -1;
        // "running" does not parse as a number, so a thread that is not asleep matches nothing.
        if (in >> number) {
            for (const long wanted : numbers) {
                if (number == wanted) {
                    return true;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}
#endif

}  // namespace kvtest
