#include "tests/support/TestSupport.h"

#include <atomic>
#include <fstream>
#include <random>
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
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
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

bool AwaitThreadBlockedIn(pid_t tid, std::initializer_list<long> numbers,
                          std::chrono::milliseconds bound) {
    // The file starts with the number of the system call the thread sleeps in, or says
    // "running" (or -1) while it runs.
    const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const auto deadline = std::chrono::steady_clock::now() + bound;
    do {
        std::ifstream in(file);
        long number = -1;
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
