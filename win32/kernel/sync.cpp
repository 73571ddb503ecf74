// Events, mutexes, semaphores and the wait functions (see waitables.h for how a wait is
// satisfied), with the per-thread state that mutex ownership and thread handles rest on.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>

#include "win32/kernel/internal.h"
#include "win32/kernel/waitables.h"

namespace kvwin32 {

namespace {

// The pseudo handle of the current process: never signalled while the caller runs.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

class ProcessSelf : public Waitable {
  public:
    bool SignalledFor(const ThreadState&) const override { return false; }
    bool Consume(ThreadState&) override { return false; }
};

// ---- the objects ----

class EventObject : public Waitable {
  public:
    EventObject(bool manualReset, bool signalled) : manual_(manualReset), signalled_(signalled) {}

    bool SignalledFor(const ThreadState&) const override { return signalled_; }
    bool Consume(ThreadState&) override {
        if (!manual_) {
            signalled_ = false;
        }
        return false;
    }

    void Set(WakeList& wakes) {
        signalled_ = true;
        SatisfyWaiters(wakes);
    }
    void Reset() { signalled_ = false; }
    void Pulse(WakeList& wakes) {
        Set(wakes);
        signalled_ = false;
    }

  private:
    const bool manual_;
    bool signalled_;  // under WaitLock()
};

class SemaphoreObject : public Waitable {
  public:
    SemaphoreObject(LONG count, LONG maximum) : count_(count), maximum_(maximum) {}

    bool SignalledFor(const ThreadState&) const override { return count_ > 0; }
    bool Consume(ThreadState&) override {
        --count_;
        return false;
    }

    DWORD Release(LONG count, LONG& previous, WakeList& wakes) {
        if (count > maximum_ - count_) {
            return ERROR_TOO_MANY_POSTS;
        }
        previous = count_;
        count_ += count;
        SatisfyWaiters(wakes);
        return ERROR_SUCCESS;
    }

  private:
    LONG count_;  // under WaitLock()
    const LONG maximum_;
};

}  // namespace

class MutexObject : public Waitable, public std::enable_shared_from_this<MutexObject> {
  public:
    bool SignalledFor(const ThreadState& thread) const override {
        return owner_ == nullptr || owner_ == &thread;
    }
    bool Consume(ThreadState& thread) override {
        if (owner_ == &thread) {
            ++recursion_;
            return false;
        }
        owner_ = &thread;
        recursion_ = 1;
        thread.ownedMutexes.push_back(shared_from_this());
        const bool abandoned = abandoned_;
        abandoned_ = false;
        return abandoned;
    }

    DWORD Release(ThreadState& thread, WakeList& wakes) {
        if (owner_ != &thread) {
            return ERROR_NOT_OWNER;
        }
        if (--recursion_ == 0) {
            owner_ = nullptr;
            std::erase_if(thread.ownedMutexes, [this](const auto& m) { return m.get() == this; });
            SatisfyWaiters(wakes);
        }
        return ERROR_SUCCESS;
    }

    // The owner has ended without releasing: the next wait that takes the mutex learns so.
    void Abandon(WakeList& wakes) {
        owner_ = nullptr;
        recursion_ = 0;
        abandoned_ = true;
        SatisfyWaiters(wakes);
    }

  private:
    ThreadState* owner_ = nullptr;  // under WaitLock(), as the rest
    DWORD recursion_ = 0;
    bool abandoned_ = false;
};

// What a wait block's word says.
constexpr uint32_t kWatching = 0;  // registered; its thread watches the word
constexpr uint32_t kDone = 1;      // satisfied: `result` holds the outcome
constexpr uint32_t kSleeping = 2;  // registered; its thread sleeps on the word

// A waiting thread watches its word this long before it sleeps: an object signalled soon
// after the wait began (a reply, the next round of a hand-off) is seen without a sleep and
// a wake-up, which cost the scheduler several microseconds, tens where a processor has to
// come out of idle.
constexpr int64_t kWatchNs = 20000;

// One wait in progress, on the waiting thread's stack, registered with each of its objects
// until it is satisfied or times out. Whoever satisfies it writes `result` and sets the word
// to kDone under WaitLock(), after which nobody touches the block again.
struct WaitBlock {
    ThreadState* thread;
    Waitable* const* objects;
    DWORD count;
    bool all;
    ThreadObject* alerts = nullptr;  // the thread's object, for an alertable wait
    DWORD result = WAIT_TIMEOUT;
    std::atomic<uint32_t> word{kWatching};
};

namespace {

// Under WaitLock(): satisfies the wait when it can be satisfied now, taking what it takes.
bool TrySatisfy(WaitBlock& block) {
    ThreadState& thread = *block.thread;
    if (!block.all) {
        for (DWORD i = 0; i < block.count; ++i) {
            if (block.objects[i]->SignalledFor(thread)) {
                const bool abandoned = block.objects[i]->Consume(thread);
                block.result = (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
                return true;
            }
        }
        return false;
    }
    for (DWORD i = 0; i < block.count; ++i) {
        if (!block.objects[i]->SignalledFor(thread)) {
            return false;
        }
    }
    bool abandoned = false;
    for (DWORD i = 0; i < block.count; ++i) {
        abandoned = block.objects[i]->Consume(thread) || abandoned;
    }
    block.result = abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
    return true;
}

}  // namespace

void RegisterWait(WaitBlock& block) {
    for (DWORD i = 0; i < block.count; ++i) {
        std::vector<WaitBlock*>& waiters = block.objects[i]->waiters_;
        // A wait-any may name one object twice; it waits there once.
        if (std::find(waiters.begin(), waiters.end(), &block) == waiters.end()) {
            waiters.push_back(&block);
        }
    }
}

void UnregisterWait(WaitBlock& block) {
    for (DWORD i = 0; i < block.count; ++i) {
        std::erase(block.objects[i]->waiters_, &block);
    }
    if (block.alerts != nullptr) {
        block.alerts->alertableWait_ = nullptr;
    }
}

namespace {

// Under WaitLock(): ends a registered wait with `result`.
void Complete(WaitBlock& block, DWORD result, WakeList& wakes) {
    UnregisterWait(block);
    block.result = result;
    if (block.word.exchange(kDone, std::memory_order_acq_rel) == kSleeping) {
        wakes.Add(&block.word);
    }
}

}  // namespace

void Waitable::SatisfyWaiters(WakeList& wakes) {
    for (size_t i = 0; i < waiters_.size();) {
        WaitBlock* block = waiters_[i];
        if (!TrySatisfy(*block)) {
            ++i;
            continue;
        }
        Complete(*block, block->result, wakes);  // takes it out of waiters_ at i
    }
}

// ---- waking and sleeping ----

int64_t MonotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void WatchPause(unsigned round) {
    if (round >= 32) {
        ::sched_yield();  // whoever the caller waits for may need this processor
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

bool FutexWait(std::atomic<uint32_t>& word, uint32_t expected, int64_t deadlineNs) {
    timespec deadline{};
    if (deadlineNs != 0) {
        deadline.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
        deadline.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
    }
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline.
    const long rc = ::syscall(
        SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
        expected, deadlineNs != 0 ? &deadline : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
    return !(rc == -1 && errno == ETIMEDOUT);
}

void FutexWake(void* address) {
    ::syscall(SYS_futex, address, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr, 0);
}

void WakeList::Add(std::atomic<uint32_t>* word) {
    if (count_ < kInline) {
        inline_[count_++] = word;
    } else {
        more_.push_back(word);
    }
}

void WakeList::Deliver() {
    for (size_t i = 0; i < count_; ++i) {
        FutexWake(inline_[i]);
    }
    for (std::atomic<uint32_t>* word : more_) {
        FutexWake(word);
    }
    count_ = 0;
    more_.clear();
}

std::mutex& WaitLock() {
    static std::mutex lock;  // trivially destructible: usable until the process is gone
    return lock;
}

DWORD WaitForObjects(Waitable* const* objects, DWORD count, bool all, DWORD milliseconds,
                     bool alertable) {
    ThreadState& self = CurrentThreadState();
    WaitBlock block{&self, objects, count, all, alertable ? self.Object().get() : nullptr};
    std::unique_lock lock(WaitLock());
    if (count > 0 && TrySatisfy(block)) {
        return block.result;  // the objects first: queued APCs wait for a wait that blocks
    }
    if (block.alerts != nullptr && !block.alerts->apcs_.empty()) {
        lock.unlock();
        block.alerts->RunApcs();
        return WAIT_IO_COMPLETION;
    }
    if (milliseconds == 0) {
        return WAIT_TIMEOUT;
    }
    RegisterWait(block);
    if (block.alerts != nullptr) {
        block.alerts->alertableWait_ = &block;
    }
    lock.unlock();
    const int64_t now = MonotonicNs();
    const int64_t deadline = milliseconds == INFINITE ? 0 : now + int64_t{milliseconds} * 1000000;
    const int64_t watchEnd = deadline == 0 ? now + kWatchNs : std::min(now + kWatchNs, deadline);
    uint32_t word = kWatching;
    Watch([&] { return (word = block.word.load(std::memory_order_acquire)) != kWatching; },
          watchEnd);
    // Announce the sleep, unless the wait was satisfied meanwhile.
    if (word == kWatching &&
        block.word.compare_exchange_strong(word, kSleeping, std::memory_order_acquire)) {
        word = kSleeping;
    }
    while (word != kDone) {
        if (!FutexWait(block.word, kSleeping, deadline)) {
            lock.lock();
            if (block.word.load(std::memory_order_relaxed) != kDone) {
                UnregisterWait(block);
            }
            break;  // WAIT_TIMEOUT unless it ended as the time ran out
        }
        word = block.word.load(std::memory_order_acquire);  // woken, perhaps spuriously
    }
    if (lock.owns_lock()) {
        lock.unlock();
    }
    if (block.result == WAIT_IO_COMPLETION) {
        block.alerts->RunApcs();
    }
    return block.result;
}

DWORD ThreadObject::QueueApc(PAPCFUNC function, ULONG_PTR data) {
    WakeList wakes;
    {
        std::lock_guard lock(WaitLock());
        if (ended_) {
            return ERROR_GEN_FAILURE;
        }
        apcs_.push_back(Apc{function, data});
        if (alertableWait_ != nullptr) {
            Complete(*alertableWait_, WAIT_IO_COMPLETION, wakes);
        }
    }
    wakes.Deliver();
    return ERROR_SUCCESS;
}

bool ThreadObject::RunApcs() {
    std::vector<Apc> due;
    {
        std::lock_guard lock(WaitLock());
        due.swap(apcs_);
    }
    for (const Apc& apc : due) {
        apc.function(apc.data);
    }
    return !due.empty();
}

// ---- threads ----

ThreadState::ThreadState() : id(GetCurrentThreadId()) {}

ThreadState::~ThreadState() {
    WakeList wakes;
    {
        std::lock_guard lock(WaitLock());
        // Abandon leaves this list alone (a release would take the mutex out of it): it is
        // dropped whole once every mutex has gone to its waiters.
        for (const std::shared_ptr<MutexObject>& mutex : ownedMutexes) {
            mutex->Abandon(wakes);
        }
        ownedMutexes.clear();
        if (object) {
            object->End(exitCode, wakes);
        }
    }
    wakes.Deliver();
}

const std::shared_ptr<ThreadObject>& ThreadState::Object() {
    if (!object) {
        object = std::make_shared<ThreadObject>(id);
    }
    return object;
}

ThreadState& CurrentThreadState() {
    thread_local ThreadState state;
    return state;
}

}  // namespace kvwin32

namespace {

using kvwin32::EventObject;
using kvwin32::MutexObject;
using kvwin32::SemaphoreObject;
using kvwin32::Waitable;
using kvwin32::WaitLock;
using kvwin32::WakeList;

// ---- names ----

// The names of this process's events, mutexes and semaphores. An entry outlives its object
// (nothing locks as an object is destroyed); expired entries are swept as the table grows.
struct NameTable {
    std::unordered_map<std::string, std::weak_ptr<Waitable>> names;  // under WaitLock()
    size_t sweepAt = 64;

    std::shared_ptr<Waitable> Find(const std::string& name) {
        const auto it = names.find(name);
        return it == names.end() ? nullptr : it->second.lock();
    }

    void Add(const std::string& name, const std::shared_ptr<Waitable>& object) {
        names[name] = object;
        if (names.size() >= sweepAt) {
            std::erase_if(names, [](const auto& entry) { return entry.second.expired(); });
            sweepAt = std::max<size_t>(64, names.size() * 2);
        }
    }
};

NameTable& Names() {
    static auto* table = new NameTable;  // never destroyed: threads may outlive main
    return *table;
}

// Checks a name as Windows does and gives the key it is known by. NULL or "" is no name.
// "Local\" names the same object as the bare name, "Global\" one of a namespace of its own
// (as in a user's session); any other backslash names a directory that does not exist.
bool ObjectName(LPCSTR name, std::string& key) {
    key.clear();
    if (name == nullptr) {
        return true;
    }
    const size_t length = std::strlen(name);
    if (length >= MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    std::string_view rest(name, length);
    std::string_view space;
    constexpr std::string_view kGlobal = "Global\\";
    constexpr std::string_view kLocal = "Local\\";
    if (rest.substr(0, kGlobal.size()) == kGlobal) {
        rest.remove_prefix(kGlobal.size());
        space = kGlobal;
    } else if (rest.substr(0, kLocal.size()) == kLocal) {
        rest.remove_prefix(kLocal.size());
    }
    if (rest.find('\\') != std::string_view::npos) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    key.assign(space);
    key.append(rest);
    return true;
}

// Creates an object of kind T, or gives a handle to the one of that name. `setUp` runs
// under the lock on a new object only.
template <typename T, typename Make, typename SetUp>
HANDLE CreateNamed(LPCSTR name, Make make, SetUp setUp) {
    std::string key;
    if (!ObjectName(name, key)) {
        return nullptr;
    }
    std::shared_ptr<Waitable> object;  // outlives the lock
    bool existed = false;
    {
        std::lock_guard lock(WaitLock());
        if (!key.empty()) {
            object = Names().Find(key);
        }
        if (object) {
            if (typeid(*object) != typeid(T)) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            existed = true;
        } else {
            std::shared_ptr<T> made = make();
            setUp(*made);
            object = std::move(made);
            if (!key.empty()) {
                Names().Add(key, object);
            }
        }
    }
    const HANDLE handle = kvwin32::RegisterHandle(std::move(object));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

template <typename T>
HANDLE OpenNamed(LPCSTR name) {
    std::string key;
    if (!ObjectName(name, key)) {
        return nullptr;
    }
    if (name == nullptr || key.empty()) {
        SetLastError(name == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::shared_ptr<Waitable> object;  // outlives the lock
    {
        std::lock_guard lock(WaitLock());
        object = Names().Find(key);
    }
    if (!object) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (typeid(*object) != typeid(T)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return kvwin32::RegisterHandle(std::move(object));
}

template <typename T>
std::shared_ptr<T> ObjectOf(HANDLE handle) {
    std::shared_ptr<T> object = kvwin32::LookupHandleAs<T>(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return object;
}

BOOL ResultOf(DWORD error) {
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

// The object a wait names: a handle of a waitable object, or a pseudo handle.
std::shared_ptr<Waitable> WaitableOf(HANDLE handle) {
    if (handle == kvwin32::kCurrentProcess) {
        // Never destroyed: a thread may wait on it while the process exits.
        static const auto* process =
            new std::shared_ptr<Waitable>(std::make_shared<kvwin32::ProcessSelf>());
        return *process;
    }
    if (handle == kvwin32::kCurrentThread) {
        return kvwin32::CurrentThreadState().Object();
    }
    return kvwin32::LookupHandleAs<Waitable>(handle);
}

}  // namespace

// ---- events ----

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName) {
    return CreateNamed<EventObject>(
        lpName, [&] { return std::make_shared<EventObject>(bManualReset, bInitialState); },
        [](EventObject&) {});
}

HANDLE WINAPI OpenEventA(DWORD, BOOL, LPCSTR lpName) {
    return OpenNamed<EventObject>(lpName);
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    const std::shared_ptr<EventObject> event = ObjectOf<EventObject>(hEvent);
    if (!event) {
        return FALSE;
    }
    WakeList wakes;
    {
        std::lock_guard lock(WaitLock());
        event->Set(wakes);
    }
    wakes.Deliver();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    const std::shared_ptr<EventObject> event = ObjectOf<EventObject>(hEvent);
    if (!event) {
        return FALSE;
    }
    std::lock_guard lock(WaitLock());
    event->Reset();
    return TRUE;
}

BOOL WINAPI PulseEvent(HANDLE hEvent) {
    const std::shared_ptr<EventObject> event = ObjectOf<EventObject>(hEvent);
    if (!event) {
        return FALSE;
    }
    WakeList wakes;
    {
        std::lock_guard lock(WaitLock());
        event->Pulse(wakes);
    }
    wakes.Deliver();
    return TRUE;
}

// ---- mutexes ----

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName) {
    kvwin32::ThreadState& self = kvwin32::CurrentThreadState();
    return CreateNamed<MutexObject>(
        lpName, [] { return std::make_shared<MutexObject>(); },
        [&](MutexObject& mutex) {
            if (bInitialOwner) {
                mutex.Consume(self);
            }
        });
}

HANDLE WINAPI OpenMutexA(DWORD, BOOL, LPCSTR lpName) {
    return OpenNamed<MutexObject>(lpName);
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    const std::shared_ptr<MutexObject> mutex = ObjectOf<MutexObject>(hMutex);
    if (!mutex) {
        return FALSE;
    }
    kvwin32::ThreadState& self = kvwin32::CurrentThreadState();
    WakeList wakes;
    DWORD error;
    {
        std::lock_guard lock(WaitLock());
        error = mutex->Release(self, wakes);
    }
    wakes.Deliver();
    return ResultOf(error);
}

// ---- semaphores ----

HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount,
                               LPCSTR lpName) {
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateNamed<SemaphoreObject>(
        lpName, [&] { return std::make_shared<SemaphoreObject>(lInitialCount, lMaximumCount); },
        [](SemaphoreObject&) {});
}

HANDLE WINAPI OpenSemaphoreA(DWORD, BOOL, LPCSTR lpName) {
    return OpenNamed<SemaphoreObject>(lpName);
}

BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LONG* lpPreviousCount) {
    const std::shared_ptr<SemaphoreObject> semaphore = ObjectOf<SemaphoreObject>(hSemaphore);
    if (!semaphore) {
        return FALSE;
    }
    if (lReleaseCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WakeList wakes;
    DWORD error;
    LONG previous = 0;
    {
        std::lock_guard lock(WaitLock());
        error = semaphore->Release(lReleaseCount, previous, wakes);
    }
    wakes.Deliver();
    if (error == ERROR_SUCCESS && lpPreviousCount != nullptr) {
        *lpPreviousCount = previous;
    }
    return ResultOf(error);
}

// ---- waits ----

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForSingleObjectEx(hHandle, dwMilliseconds, FALSE);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
    const std::shared_ptr<Waitable> object = WaitableOf(hHandle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    Waitable* const objects[] = {object.get()};
    return kvwin32::WaitForObjects(objects, 1, false, dwMilliseconds, bAlertable != FALSE);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds) {
    return WaitForMultipleObjectsEx(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                      DWORD dwMilliseconds, BOOL bAlertable) {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The references keep every object alive through the wait, whatever is closed meanwhile.
    std::shared_ptr<Waitable> held[MAXIMUM_WAIT_OBJECTS];
    Waitable* objects[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < nCount; ++i) {
        held[i] = WaitableOf(lpHandles[i]);
        if (!held[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects[i] = held[i].get();
        // A wait-all cannot take one object twice.
        if (bWaitAll && std::find(objects, objects + i, objects[i]) != objects + i) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
    }
    return kvwin32::WaitForObjects(objects, nCount, bWaitAll != FALSE, dwMilliseconds,
                                   bAlertable != FALSE);
}

DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
    if (!bAlertable) {
        Sleep(dwMilliseconds);
        return 0;
    }
    const DWORD result = kvwin32::WaitForObjects(nullptr, 0, false, dwMilliseconds, true);
    return result == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}
