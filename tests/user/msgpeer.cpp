// The other process of the cross-process message tests.
//   msgpeer collect N   gives itself a queue, prints its thread id, then takes N messages
//                       WM_USER+1 and prints "ok" when their wParams ran 0..N-1 in order
//                       (else "bad <index> <wParam>"), and "other <msg>" for any other
//                       message that arrives first.
//   msgpeer hold        gives itself a queue, prints its thread id and retrieves nothing
//                       until its standard input closes; then takes what waits and prints
//                       "held <n>" when the wParams ran 0..n-1 in order (else "bad ...").
//   msgpeer exhaust N   gives itself a queue, prints its thread id, opens files until it
//                       has no descriptor left, prints "full"; after a line on its
//                       standard input closes some of them and goes on as collect N.
//   msgpeer post T N    posts WM_USER+1 with wParams 0..N-1 to thread T, prints
//                       "posted <accepted> <last error>" and exits 0 when every post was
//                       accepted, 5 when the last refusal was ERROR_ACCESS_DENIED, else 1.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "win32/win32.h"

namespace {

int Collect(long count) {
    MSG msg;
    for (long i = 0; i < count; ++i) {
        if (GetMessageA(&msg, nullptr, 0, 0) <= 0) {
            std::printf("quit\n");
            return 1;
        }
        if (msg.message != WM_USER + 1) {
            std::printf("other %u\n", msg.message);
            return 1;
        }
        if (msg.wParam != static_cast<WPARAM>(i) || msg.lParam != static_cast<LPARAM>(i) * 3) {
            std::printf("bad %ld %lu\n", i, static_cast<unsigned long>(msg.wParam));
            return 1;
        }
    }
    std::printf("ok\n");
    return 0;
}

int Hold() {
    char buffer[64];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    MSG msg;
    long n = 0;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message != WM_USER + 1 || msg.wParam != static_cast<WPARAM>(n)) {
            std::printf("bad %ld %u %lu\n", n, msg.message, static_cast<unsigned long>(msg.wParam));
            return 1;
        }
        ++n;
    }
    std::printf("held %ld\n", n);
    return 0;
}

int Exhaust(long count) {
    std::vector<int> taken;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            break;
        }
        taken.push_back(fd);
    }
    std::printf("full\n");
    std::fflush(stdout);
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        return 1;
    }
    for (size_t i = 0; i < 64 && !taken.empty(); ++i) {
        ::close(taken.back());
        taken.pop_back();
    }
    return Collect(count);
}

int Post(DWORD thread, long count) {
    long accepted = 0;
    DWORD error = 0;
    for (long i = 0; i < count; ++i) {
        if (PostThreadMessageA(thread, WM_USER + 1, static_cast<WPARAM>(i),
                               static_cast<LPARAM>(i) * 3)) {
            ++accepted;
        } else {
            error = GetLastError();
        }
    }
    std::printf("posted %ld %lu\n", accepted, static_cast<unsigned long>(error));
    return accepted == count ? 0 : error == ERROR_ACCESS_DENIED ? 5 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: msgpeer collect N | msgpeer hold | msgpeer exhaust N | "
                     "msgpeer post THREAD N\n");
        return 2;
    }
    if (std::strcmp(argv[1], "post") == 0 && argc > 3) {
        return Post(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)),
                    std::strtol(argv[3], nullptr, 10));
    }
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    std::printf("%lu\n", static_cast<unsigned long>(GetCurrentThreadId()));
    std::fflush(stdout);
    const long count = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (std::strcmp(argv[1], "hold") == 0) {
        return Hold();
    }
    if (std::strcmp(argv[1], "exhaust") == 0) {
        return Exhaust(count);
    }
    return Collect(count);
}
