// The waitable objects' figures, one source for both platforms: built for Linux (the layer)
// and for Windows (run under wine64); bench/waitables_side_by_side.sh runs both and
// compares them.
//   waitables_bench [--rounds N]    prints one "<figure> <value>" line per figure
// Figures (each the median of N batches or rounds):
//   event_wake_us      SetEvent to the waiting thread's wake: two threads play ping-pong
//                      with two auto-reset events; half a round trip
//   wait_signalled_ns  WaitForSingleObject on a signalled manual-reset event, nobody else
//                      near it
//   work_item_us       QueueUserWorkItem to the item starting on a worker of the pool, one
//                      item after the other (each queued once the one before has run)
//   work_item_idle_us  the same with the pool idle for 5 ms before each item, so that its
//                      workers have gone to sleep
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "win32/win32.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const char* what) {
    std::fprintf(stderr, "waitables_bench: %s failed: error %lu\n", what,
                 static_cast<unsigned long>(GetLastError()));
    std::exit(1);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double MicrosecondsSince(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::micro>(end - start).count();
}

// ---- SetEvent to the waiter's wake ----

constexpr int kHopsPerBatch = 2000;

struct PingPong {
    HANDLE ping;
    HANDLE pong;
    int rounds;
};

DWORD WINAPI Ponger(LPVOID context) {
    auto* game = static_cast<PingPong*>(context);
    for (int i = 0; i < game->rounds; ++i) {
        if (WaitForSingleObject(game->ping, INFINITE) != WAIT_OBJECT_0) {
            Die("WaitForSingleObject(ping)");
        }
        SetEvent(game->pong);
    }
    return 0;
}

double EventWakeMicroseconds(int batches) {
    const int perBatch = kHopsPerBatch / 2;
    PingPong game{CreateEventA(nullptr, FALSE, FALSE, nullptr),
                  CreateEventA(nullptr, FALSE, FALSE, nullptr), (batches + 1) * perBatch};
    if (game.ping == nullptr || game.pong == nullptr) {
        Die("CreateEventA");
    }
    const HANDLE thread = CreateThread(nullptr, 0, Ponger, &game, 0, nullptr);
    if (thread == nullptr) {
        Die("CreateThread");
    }
    std::vector<double> hops;
    for (int batch = 0; batch <= batches; ++batch) {
        const auto start = Clock::now();
        for (int i = 0; i < perBatch; ++i) {
            SetEvent(game.ping);
            if (WaitForSingleObject(game.pong, INFINITE) != WAIT_OBJECT_0) {
                Die("WaitForSingleObject(pong)");
            }
        }
        if (batch > 0) {  // the first batch warms up
            hops.push_back(MicrosecondsSince(start, Clock::now()) / (2.0 * perBatch));
        }
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(game.ping);
    CloseHandle(game.pong);
    return Median(hops);
}

// ---- an uncontended wait on a signalled event ----

double WaitSignalledNanoseconds(int batches) {
    constexpr int kCalls = 100000;
    const HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (event == nullptr) {
        Die("CreateEventA");
    }
    std::vector<double> perCall;
    for (int batch = 0; batch <= batches; ++batch) {
        const auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i) {
            if (WaitForSingleObject(event, 0) != WAIT_OBJECT_0) {
                Die("WaitForSingleObject(signalled)");
            }
        }
        if (batch > 0) {
            perCall.push_back(MicrosecondsSince(start, Clock::now()) * 1000.0 / kCalls);
        }
    }
    CloseHandle(event);
    return Median(perCall);
}

// ---- QueueUserWorkItem to the item running ----

struct WorkItemRound {
    Clock::time_point started;
    HANDLE done;
};

DWORD WINAPI TimedItem(LPVOID context) {
    auto* round = static_cast<WorkItemRound*>(context);
    round->started = Clock::now();
    SetEvent(round->done);
    return 0;
}

double WorkItemMicroseconds(int rounds, DWORD idleMilliseconds) {
    WorkItemRound round{{}, CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    if (round.done == nullptr) {
        Die("CreateEventA");
    }
    std::vector<double> latencies;
    for (int i = -20; i < rounds; ++i) {  // the first 20 start the pool's workers
        if (idleMilliseconds != 0) {
            Sleep(idleMilliseconds);
        }
        const auto queued = Clock::now();
        if (!QueueUserWorkItem(TimedItem, &round, WT_EXECUTEDEFAULT)) {
            Die("QueueUserWorkItem");
        }
        if (WaitForSingleObject(round.done, INFINITE) != WAIT_OBJECT_0) {
            Die("WaitForSingleObject(done)");
        }
        if (i >= 0) {
            latencies.push_back(MicrosecondsSince(queued, round.started));
        }
    }
    CloseHandle(round.done);
    return Median(latencies);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf(
                "usage: waitables_bench [--rounds N]\n"
                "Prints event_wake_us, wait_signalled_ns, work_item_us and work_item_idle_us,\n"
                "each the median of N batches (N*100 and N*10 work items); default N = 15.\n");
            return 0;
        } else {
            std::fprintf(stderr, "waitables_bench: unknown argument '%s' (try --help)\n", argv[i]);
            return 2;
        }
    }
    if (rounds < 1) {
        std::fprintf(stderr, "waitables_bench: --rounds wants a number above 0\n");
        return 2;
    }
    std::printf("event_wake_us %.3f\n", EventWakeMicroseconds(rounds));
    std::printf("wait_signalled_ns %.1f\n", WaitSignalledNanoseconds(rounds));
    std::printf("work_item_us %.3f\n", WorkItemMicroseconds(rounds * 100, 0));
    std::printf("work_item_idle_us %.3f\n", WorkItemMicroseconds(rounds * 10, 5));
    return 0;
}
