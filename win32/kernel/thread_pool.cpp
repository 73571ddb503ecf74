// The process's thread pool behind QueueUserWorkItem. Workers are started as items need
// them: whenever more items wait than workers are idle (up to kMaxWorkers), so an item that
// runs for the life of a service never holds up the items queued after it. A worker idle
// for kIdleTimeout ends.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "win32/kernel/internal.h"

namespace {

constexpr size_t kMaxWorkers = 256;
constexpr auto kIdleTimeout = std::chrono::seconds(20);

struct WorkItem {
    LPTHREAD_START_ROUTINE function;
    LPVOID context;
};

struct Pool {
    std::mutex mutex;
    std::condition_variable queued;
    std::deque<WorkItem> items;  // under mutex, as the counts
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
        const bool got =
            pool.queued.wait_for(lock, kIdleTimeout, [&] { return !pool.items.empty(); });
        --pool.idle;
        if (!got) {
            --pool.workers;
            return;
        }
        const WorkItem item = pool.items.front();
        pool.items.pop_front();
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
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
    }
    return TRUE;
}
