// The other process of the cross-process message tests.
//   msgpeer collect N   gives itself a queue, prints its thread id, then takes N messages
//                       WM_USER+1 and prints "ok" when their wParams ran 0..N-1 in order
//                       (else "bad <index> <wParam>"), and "other <msg>" for any other
//                       message that arrives first.
//   msgpeer hold        gives itself a queue, prints its thread id and retrieves nothing
//                       until its standard input closes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win32/win32.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: msgpeer collect N | msgpeer hold\n");
        return 2;
    }
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    std::printf("%lu\n", static_cast<unsigned long>(GetCurrentThreadId()));
    std::fflush(stdout);
    if (std::strcmp(argv[1], "hold") == 0) {
        char buffer[64];
        while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
        }
        return 0;
    }
    const long count = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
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
