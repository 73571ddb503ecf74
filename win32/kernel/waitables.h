// Kernel objects that can be waited on (events, mutexes, semaphores, threads) and what the
// layer keeps about each thread that waits or owns.
//
// One process-wide lock (WaitLock) guards the state of every waitable object and every wait
// in progress, so a wait on several objects sees them all at one instant and a wait-all
// takes them together or not at all. A wait that cannot be satisfied at once registers a
// WaitBlock with each of its objects and, outside the lock, watches the block's own word
// for a moment, then sleeps on it. Whoever makes an object signalled satisfies the
// registered waits there and then, under the lock (consuming what each takes: an
// auto-reset event's signal, a semaphore's unit, a mutex's ownership), marks their blocks
// done and, once the lock is released, wakes those of their threads that sleep. A thread
// that sees its block done has nothing left to decide: the outcome is in its block.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "win32/kernel/handles.h"

namespace kvwin32 {

class MutexObject;
class ThreadObject;
struct WaitBlock;

// The lock of every waitable object's state and of the waits on them.
std::mutex& WaitLock();

// CLOCK_MONOTONIC in nanoseconds.
int64_t MonotonicNs();

// One round of a thread that watches for something another thread is about to do: a pause
// at first, then a yield of the processor (to that thread, perhaps).
void WatchPause(unsigned round);

// Watches until `ready()` or the CLOCK_MONOTONIC time `end` (nanoseconds); true when ready.
template <typename Ready>
bool Watch(Ready ready, int64_t end) {
    for (unsigned round = 1; !ready(); ++round) {
        if (round % 64 == 0 && MonotonicNs() >= end) {
            return false;
        }
        WatchPause(round);
    }
    return true;
}

// Sleeps while `*word` holds `expected`, until it is woken or the CLOCK_MONOTONIC time
// `deadlineNs` (nanoseconds; 0: no deadline) has passed. False once the deadline passed.
bool FutexWait(std::atomic<uint32_t>& word, uint32_t expected, int64_t deadlineNs);
// Wakes the threads sleeping on the word at `address`. The word may be gone already: a
// wake names an address and touches no memory, so a waiter that saw its block done and
// returned before the wake arrived costs at most a spurious wake elsewhere.
void FutexWake(void* address);

// The threads whose waits were satisfied under the lock, woken after it is released (so
// that they do not wake into a lock still held).
class WakeList {
  public:
    WakeList() = default;
    WakeList(const WakeList&) = delete;
    WakeList& operator=(const WakeList&) = delete;

    void Add(std::atomic<uint32_t>* word);
    // Call with the lock released.
    void Deliver();

  private:
    static constexpr size_t kInline = 8;
    std::atomic<uint32_t>* inline_[kInline] = {};
    size_t count_ = 0;
    std::vector<std::atomic<uint32_t>*> more_;
};

// What the layer keeps about a thread: its id, the mutexes it owns (abandoned when it ends)
// and its thread object (made when first asked for). Lives as long as the thread; its end
// abandons the mutexes and signals the thread object.
struct ThreadState {
    ThreadState();
    ~ThreadState();
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;

    // The thread's object, made on first need (by this thread only).
    const std::shared_ptr<ThreadObject>& Object();

    const DWORD id;
    DWORD exitCode = 0;                                      // this thread only
    std::shared_ptr<ThreadObject> object;                    // this thread only
    std::vector<std::shared_ptr<MutexObject>> ownedMutexes;  // under WaitLock()
};

ThreadState& CurrentThreadState();

class Waitable : public KernelObject {
  public:
    // Under WaitLock(): whether a wait of `thread` would be satisfied by this object now.
    virtual bool SignalledFor(const ThreadState& thread) const = 0;
    // Under WaitLock(), once SignalledFor(thread) held: takes what a satisfied wait consumes.
    // True when what it took was an abandoned mutex.
    virtual bool Consume(ThreadState& thread) = 0;

    // Under WaitLock(), after this object may have become signalled: satisfies the waits
    // registered here that can be satisfied now, in the order they began.
    void SatisfyWaiters(WakeList& wakes);

  private:
    friend void RegisterWait(WaitBlock& block);
    friend void UnregisterWait(WaitBlock& block);
    std::vector<WaitBlock*> waiters_;  // under WaitLock()
};

// Waits for one or all of `objects` (at most MAXIMUM_WAIT_OBJECTS, duplicates only in a
// wait-any; none for an alertable sleep) up to `milliseconds`: WAIT_OBJECT_0 + i,
// WAIT_ABANDONED_0 + i or WAIT_TIMEOUT. An alertable wait that the objects do not satisfy at
// once runs the thread's queued APCs, those queued already or the first that come, and
// returns WAIT_IO_COMPLETION.
DWORD WaitForObjects(Waitable* const* objects, DWORD count, bool all, DWORD milliseconds,
                     bool alertable);

// A thread, signalled when it has ended. Suspend and resume count like a semaphore, so a
// resume that arrives before the matching suspend is never lost.
class ThreadObject : public Waitable {
  public:
    // `id` 0: the thread is yet to start and announces its id with SetId. A thread made
    // suspended starts with a suspend count of 1.
    explicit ThreadObject(DWORD id, DWORD suspendCount = 0);

    DWORD Id() const { return id_.load(std::memory_order_acquire); }
    void SetId(DWORD id);
    void WaitForId();

    bool SignalledFor(const ThreadState&) const override { return ended_; }
    bool Consume(ThreadState&) override { return false; }

    // Under WaitLock().
    void End(DWORD exitCode, WakeList& wakes);
    DWORD ExitCode() const { return ended_ ? exitCode_ : STILL_ACTIVE; }

    // Queues an APC for the thread; ERROR_GEN_FAILURE once it has ended. An alertable wait
    // of the thread in progress ends with WAIT_IO_COMPLETION.
    DWORD QueueApc(PAPCFUNC function, ULONG_PTR data);
    // Runs the APCs queued so far, on this thread (the caller); false when there were none.
    bool RunApcs();

    // Blocks the calling thread (which must be this thread) until resumed.
    DWORD Suspend();
    DWORD Resume();
    // Blocks the calling thread (this thread, made suspended) until its suspend count is 0.
    void WaitUntilResumed();

  private:
    friend DWORD WaitForObjects(Waitable* const*, DWORD, bool, DWORD, bool);
    friend void UnregisterWait(WaitBlock& block);

    struct Apc {
        PAPCFUNC function;
        ULONG_PTR data;
    };

    std::atomic<DWORD> id_;
    bool ended_ = false;  // under WaitLock(), as the next three
    DWORD exitCode_ = 0;
    std::vector<Apc> apcs_;
    WaitBlock* alertableWait_ = nullptr;  // the thread's alertable wait in progress

    std::mutex mutex_;
    std::condition_variable changed_;
    DWORD suspendCount_;  // under mutex_
    DWORD earlyResumes_ = 0;
};

}  // namespace kvwin32
