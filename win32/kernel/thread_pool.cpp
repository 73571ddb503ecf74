// The process's thread pool behind QueueUserWorkItem. Workers are started as items need
// them: whenever more items wait than workers are idle (up to kMaxWorkers), so an item that
// runs for the life of a service never holds up the items queued after it. A worker idle
// for kIdleTimeout ends.
//
// A worker that runs out of items watches the queue for kWatchNs before it sleeps, so that an
// item queued soon after another (work comes in bursts) starts at once instead of after a
// wake-up of the scheduler; beyond that it sleeps and costs nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "win32/kernel/internal.h"
#include "win32/kernel/waitables.h"

namespace {

constexpr size_t kMaxWorkers = 256;
constexpr auto kIdleTimeout = std::chrono::seconds(20);
constexpr int64_t kWatchNs = 50000;

struct WorkItem {
    LPTHREAD_START_ROUTINE function;
    LPVOID context;
};

struct Pool {
    std::mutex mutex;
    std::condition_variable queued;
    std::deque<WorkItem> items;          // under mutex, as the counts
    std::atomic<size_t> queuedItems{0};  // items.size(), for workers that watch unlocked
    size_t workers = 0;
    size_t idle = 0;
};

Pool& ThePool() {
    static auto* pool = new Pool;  // never destroyed: workers outlive main
    return *pool;
}

void Work() {
    Pool& pool = ThePool();
    std::unique_lock lock(pool.mutex);
    for (;;) {
        ++pool.idle;
        if (pool.items.empty()) {
            lock.unlock();
            kvwin32::Watch([&] { return pool.queuedItems.load(std::memory_order_relaxed) != 0; },
                           kvwin32::MonotonicNs() + kWatchNs);
            lock.lock();
        }
        const bool got =
            pool.queued.wait_for(lock, kIdleTimeout, [&] { return !pool.items.empty(); });
        --pool.idle;
        if (!got) {
            --pool.workers;
            return;
        }
        const WorkItem item = pool.items.front();
        pool.items.pop_front();
        pool.queuedItems.store(pool.items.size(), std::memory_order_relaxed);
        lock.unlock();
        item.function(item.context);
        lock.lock();
    }
}

}  // namespace

BOOL WINAPI QueueUserWorkItem(LPTHREAD_START_ROUTINE Function, LPVOID Context, ULONG) {
    if (Function == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Pool& pool = ThePool();
    bool start = false;
    {
        std::lock_guard lock(pool.mutex);
        pool.items.push_back(WorkItem{Function, Context});
        pool.queuedItems.store(pool.items.size(), std::memory_order_relaxed);
        if (pool.items.size() > pool.idle && pool.workers < kMaxWorkers) {
            ++pool.workers;
            start = true;
        }
    }
    if (!start) {
        pool.queued.notify_one();
        return TRUE;
    }
    try {
        std::thread(Work).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(pool.mutex);
        --pool.workers;
        if (pool.workers == 0) {
            // Nobody would ever run it: take it back.
            const auto it = std::find_if(pool.items.rbegin(), pool.items.rend(), [&](auto& i) {
                return i.function == Function && i.context == Context;
            });
            pool.items.erase(std::next(it).base());
            pool.queuedItems.store(pool.items.size(), std::memory_order_relaxed);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
    }
    return TRUE;
}
