// Thread message queues: in-process post and retrieve, cross-thread SendMessageA round
// trips, cross-process posts (sustained rate, a 55-message burst, and the count refused
// past the quota of a queue that nobody reads) and the memory of an idle queue.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "win32/win32.h"

// Runs three stages in order from main: the registered benchmarks, then the cross-process figures,
// then the heap cost of idle queues. The library times the first stage; the other two read the
// clock or the heap themselves and print with printf. A cross-process figure starts with
// StartPeer, which returns once the other program has told its thread id, goes on with posts to
// that id, and ends with FinishPeer, which collects the peer's closing line and reaps it.
extern char** environ;

namespace {

void BM_PostAndRetrieveInProcess(benchmark::State& state) {
    MSG msg;
    // Peeking without removing gives this thread its queue before the first post; a post to a
    // thread that has none fails.
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    const DWORD self = GetCurrentThreadId();
    for (auto _ : state) {
        // One post and one removal per round, so the queue never grows with the iteration count.
        PostThreadMessageA(self, WM_USER + 1, 1, 2);
        PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE);
        benchmark::DoNotOptimize(msg);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostAndRetrieveInProcess);

// Posts from another thread, taken by this one in batches.
void BM_PostFromOtherThread(benchmark::State& state) {
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    const DWORD self = GetCurrentThreadId();
    constexpr int kBatch = 1000;
    for (auto _ : state) {
        // The poster is a new thread for each batch, so its start and join are timed too, spread
        // over 1,000 messages.
        std::thread poster([self] {
            for (int i = 0; i < kBatch; ++i) {
                while (!PostThreadMessageA(self, WM_USER + 1, static_cast<WPARAM>(i), 0)) {
                    std::this_thread::yield();  // past the quota: wait for the reader
                }
            }
        });
        // Takes exactly as many messages as the poster gets accepted, so the batch ends with none
        // left over. This must come before the join: a poster held up by a full queue waits for
        // these reads.
        for (int i = 0; i < kBatch; ++i) {
            GetMessageA(&msg, nullptr, 0, 0);
        }
        poster.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostFromOtherThread)->UseRealTime();

// Answers WM_USER + 2 with wParam + 1, so 41 comes back as 42; the other messages get the default
// handling.
LRESULT CALLBACK EchoProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_USER + 2) {
        return static_cast<LRESULT>(wParam + 1);
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

void BM_SendMessageAcrossThreads(benchmark::State& state) {
    WNDCLASSA cls{};
    cls.lpfnWndProc = EchoProc;
    cls.lpszClassName = "BenchEcho";
    RegisterClassA(&cls);
    std::atomic<HWND> window{nullptr};
    std::thread owner([&window] {
        // Created on the owner thread because a window's messages are handled by the thread that
        // made it; that is what forces each send to cross threads.
        const HWND hwnd = CreateWindowExA(0, "BenchEcho", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                          nullptr, nullptr);
        // Storing the handle releases the sender, which spins until it is no longer null.
        window = hwnd;
        MSG msg;
        // Messages sent from the other thread reach EchoProc while this thread waits inside
        // GetMessageA. The loop ends when WM_QUIT makes the call return 0.
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
            DispatchMessageA(&msg);
        }
        DestroyWindow(hwnd);
    });
    while (window == nullptr) {
        std::this_thread::yield();
    }
    WPARAM n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(SendMessageA(window, WM_USER + 2, n++, 0));
    }
    // Posted to the window so that it lands in the owner's queue; PostQuitMessage would act on the
    // calling thread instead.
    PostMessageA(window, WM_QUIT, 0, 0);
    owner.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendMessageAcrossThreads)->UseRealTime();

// ---- Cross-process figures, printed after the benchmarks --------------------------------

struct Peer {
    pid_t pid = 0;
    FILE* out = nullptr;
    DWORD threadId = 0;
};

// Starts the peer with its standard input and output on pipes and blocks until it has printed its
// thread id. A caller that passes `input` owns the write end and has to close it; otherwise it is
// closed here and the peer's input is at its end from the start.
Peer StartPeer(const char* mode, long count, int* input = nullptr) {
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    // Were the child to keep this write end, its own standard input would never reach the end.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    const std::string n = std::to_string(count);
    char* argv[] = {const_cast<char*>(MSGPEER_PATH), const_cast<char*>(mode),
                    const_cast<char*>(n.c_str()), nullptr};
    Peer peer;
    posix_spawn(&peer.pid, MSGPEER_PATH, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    if (input != nullptr) {
        *input = in[1];  // the peer holds its messages until this closes
    } else {
        ::close(in[1]);
    }
    // The stream takes over the descriptor, so the fclose in FinishPeer closes both.
    peer.out = ::fdopen(out[0], "r");
    char line[64] = {};
    std::fgets(line, sizeof line, peer.out);
    peer.threadId = static_cast<DWORD>(std::stoul(line));
    return peer;
}

// Blocks until the peer writes its closing line or ends, then reaps it; without a line the result
// is empty. The stream is closed here, so the Peer is spent afterwards.
std::string FinishPeer(Peer& peer) {
    char line[64] = {};
    std::fgets(line, sizeof line, peer.out);
    std::fclose(peer.out);
    int status = 0;
    ::waitpid(peer.pid, &status, 0);
    std::string s(line);
    while (!s.empty() && s.back() == '\n') {
        s.pop_back();
    }
    return s;
}

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Posts `count` messages in order, waiting politely when the peer's queue is full.
double PostAll(const Peer& peer, long first, long count) {
    const auto start = Clock::now();
    // Message 7 carries 7 in wParam and 21 in lParam.
    for (long i = first; i < first + count; ++i) {
        while (!PostThreadMessageA(peer.threadId, WM_USER + 1, static_cast<WPARAM>(i),
                                   static_cast<LPARAM>(i) * 3)) {
            // Only a full queue is worth another try; a different error ends the whole program.
            // The waits count towards the returned time.
            if (GetLastError() != ERROR_NOT_ENOUGH_QUOTA) {
                std::fprintf(stderr, "post %ld failed: %lu\n", i,
                             static_cast<unsigned long>(GetLastError()));
                std::exit(1);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    return Micros(Clock::now() - start);
}

void CrossProcessFigures() {
    constexpr long kSustained = 1000000;
    {
        Peer peer = StartPeer("collect", kSustained);
        const double us = PostAll(peer, 0, kSustained);
        const std::string verdict = FinishPeer(peer);
        std::printf("cross-process posts, sustained: %ld in %.1f ms = %.0f/s (peer: %s)\n",
                    kSustained, us / 1000, kSustained / (us / 1e6), verdict.c_str());
    }
    {
        constexpr long kBursts = 20;
        Peer peer = StartPeer("collect", 55 * kBursts);
        const double first =
            PostAll(peer, 0, 55);  // includes connecting and the first ask for credit
        std::vector<double> later;
        // Burst 0 was timed on its own above. The numbering runs on, so burst 2 posts 110 to 164.
        for (long b = 1; b < kBursts; ++b) {
            // The pause lies outside the timed part and gives the peer a chance to empty its
            // queue.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            later.push_back(PostAll(peer, 55 * b, 55));
        }
        const std::string verdict = FinishPeer(peer);
        double sum = 0, worst = 0;
        for (double us : later) {
            sum += us;
            worst = std::max(worst, us);
        }
        std::printf(
            "cross-process burst of 55: first %.1f us (with connecting and the first ask for "
            "credit), "
            "later mean %.1f us, worst %.1f us (peer: %s)\n",
            first, sum / static_cast<double>(later.size()), worst, verdict.c_str());
    }
    {
        // A queue that nobody reads: every post past its 10,000 slots is refused at the
        // call, and the peer finds exactly the posts that were accepted.
        constexpr long kPosts = 30000;
        int input = -1;
        Peer peer = StartPeer("hold", 0, &input);
        long accepted = 0, refusedWithQuota = 0, refusedOtherwise = 0;
        const auto start = Clock::now();
        for (long i = 0; i < kPosts; ++i) {
            // Numbered by `accepted`, not `i`: a refused post leaves its number to the next one,
            // so the accepted messages run 0, 1, 2 without gaps.
            if (PostThreadMessageA(peer.threadId, WM_USER + 1, static_cast<WPARAM>(accepted), 0)) {
                ++accepted;
            } else if (GetLastError() == ERROR_NOT_ENOUGH_QUOTA) {
                ++refusedWithQuota;
            } else {
                ++refusedOtherwise;
            }
        }
        const double us = Micros(Clock::now() - start);
        ::close(input);
        // Has to follow the close of `input`, since the peer holds its messages until then and its
        // closing line would not come.
        const std::string verdict = FinishPeer(peer);
        std::printf(
            "cross-process posts past the quota: %ld posted in %.1f ms, %ld accepted, %ld "
            "refused with 1816, %ld refused otherwise (peer: %s)\n",
            kPosts, us / 1000, accepted, refusedWithQuota, refusedOtherwise, verdict.c_str());
    }
}

// `ready` counts in two waves: at 200 the threads all exist, at 400 each has its queue too. The
// heap is read at both points, while the threads only wait.
void IdleQueueMemory() {
    constexpr int kQueues = 200;
    std::atomic<int> ready{0};
    std::atomic<bool> release{false};
    const size_t before = mallinfo2().uordblks;
    std::vector<std::thread> threads;
    // Threads first, queues second: the figure is the queues' share alone.
    std::atomic<bool> makeQueues{false};
    for (int i = 0; i < kQueues; ++i) {
        threads.emplace_back([&] {
            ++ready;
            while (!makeQueues) {
                std::this_thread::yield();
            }
            MSG msg;
            PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
            ++ready;
            // Keeps the thread, and with it its queue, alive until the second reading is taken.
            while (!release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    while (ready < kQueues) {
        std::this_thread::yield();
    }
    const size_t withThreads = mallinfo2().uordblks;
    makeQueues = true;
    while (ready < 2 * kQueues) {
        std::this_thread::yield();
    }
    const size_t withQueues = mallinfo2().uordblks;
    release = true;
    for (auto& t : threads) {
        t.join();
    }
    (void)before;
    // A growth of 409,600 bytes over 200 queues would print as 2048 each.
    std::printf("idle queue: %.0f bytes of heap each (%d queues)\n",
                static_cast<double>(withQueues - withThreads) / kQueues, kQueues);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // These two run whatever benchmark filter was given, as they are not registered with the
    // library.
    CrossProcessFigures();
    IdleQueueMemory();
    return 0;
}
