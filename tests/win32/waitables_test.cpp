// The waitable objects (events, mutexes, semaphores, threads, the wait functions, the thread
// pool) as one table of cases, and the smaller operations beside them (heap, lstr,
// wsprintfA, interlocked operations, critical sections) as a second. Built for Linux, where
// the layer answers, and for Windows, run under wine64: Wine's answers are the reference,
// and every row passes on both.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "win32/win32.h"

#if !defined(_WIN32)
#include <sys/syscall.h>

#include "tests/support/TestSupport.h"
#endif

namespace {

// The wait results as DWORDs (Windows declares some of them as long).
constexpr DWORD kObject0 = WAIT_OBJECT_0;
constexpr DWORD kAbandoned0 = WAIT_ABANDONED_0;
constexpr DWORD kTimeout = WAIT_TIMEOUT;
constexpr DWORD kFailed = WAIT_FAILED;
// The value is in milliseconds, so a wait that misses its signal ends after ten seconds with
// kTimeout. The comparison then fails, and the run goes on instead of hanging.
constexpr DWORD kLong = 10000;  // a wait that only a fault lets run out

using Clock = std::chrono::steady_clock;

// Closes the handles it holds when the case ends, whatever happened.
class Handles {
  public:
    Handles() = default;
    // Copying is ruled out because two copies would close the same handles. The second CloseHandle
    // would fail, or would hit a newer object that had been given the same handle value.
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
    // Closing a thread's handle does not end the thread. A case therefore has to wait for its
    // threads itself before it returns, above all when they use its local variables.
    ~Handles() {
        for (HANDLE h : handles_) {
            CloseHandle(h);
        }
    }
    // Passes the handle through so that a create call can be wrapped in place. A null handle is
    // recorded as a failure but not stored, and the case goes on with it. NamedObjects reads
    // GetLastError after Keep has returned, so nothing on the successful path here may change the
    // last error.
    HANDLE Keep(HANDLE h) {
        EXPECT_NE(h, nullptr) << "error " << GetLastError();
        if (h != nullptr) {
            handles_.push_back(h);
        }
        return h;
    }

  private:
    std::vector<HANDLE> handles_;
};

// The thread's side of Start. It takes ownership of the heap copy of the body, which is freed when
// the body returns, and the body's result becomes the thread's exit code.
DWORD WINAPI RunBody(LPVOID parameter) {
    std::unique_ptr<std::function<DWORD()>> body(static_cast<std::function<DWORD()>*>(parameter));
    return (*body)();
}

// A thread made by CreateThread that runs `body`.
HANDLE Start(std::function<DWORD()> body, DWORD flags = 0, DWORD* id = nullptr) {
    // The body is copied to the heap because the new thread may first run after Start has
    // returned, when a local copy would be gone.
    auto* parameter = new std::function<DWORD()>(std::move(body));
    const HANDLE thread = CreateThread(nullptr, 0, RunBody, parameter, flags, id);
    // Without a thread no RunBody will free the copy, so it is freed here. After a successful
    // create it must not be touched, since the thread may already have run and deleted it.
    if (thread == nullptr) {
        delete parameter;
    }
    return thread;
}

// Returns once thread `id` has had time to block in its wait (Linux: once it sleeps in the
// kernel; Windows offers no way to tell, so a generous pause).
void AwaitBlocked(DWORD id) {
#if defined(_WIN32)
    (void)id;
    Sleep(300);
#else
    // The Windows thread id is used as a kernel thread id, and futex is the one system call that
    // counts as blocked. A wait built on another system call would make this expectation fail
    // after ten seconds.
    EXPECT_TRUE(kvtest::AwaitThreadBlockedIn(static_cast<pid_t>(id), {SYS_futex},
                                             std::chrono::seconds(10)));
#endif
}

// The process id keeps two runs on one machine from meeting in each other's named objects. In
// process 1234, "event" becomes "kvetto-waitables-1234-event". Within a process the callers must
// pass different words.
std::string UniqueName(const char* what) {
    return "kvetto-waitables-" + std::to_string(GetCurrentProcessId()) + "-" + what;
}

// The wait is made while the arguments are evaluated, so the last error read in the body is the
// one it left. No other call that sets the last error may come between them.
void ExpectFailure(DWORD result, DWORD error) {
    EXPECT_EQ(result, kFailed);
    EXPECT_EQ(GetLastError(), error);
}

// ---- the cases ----

void BadHandles() {
    Handles h;
    const HANDLE event = h.Keep(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    const HANDLE madeUp = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7FFFFFF0));
    ExpectFailure(WaitForSingleObject(nullptr, 0), ERROR_INVALID_HANDLE);
    ExpectFailure(WaitForSingleObject(madeUp, 0), ERROR_INVALID_HANDLE);
    // The event is signalled and would satisfy a wait-any by itself with index 0. The failure
    // expected below shows that the second handle is checked as well, not skipped once the first
    // one answers.
    const HANDLE mixed[] = {event, madeUp};
    ExpectFailure(WaitForMultipleObjects(2, mixed, FALSE, 0), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // A handle of another kind of object.
    EXPECT_FALSE(ReleaseMutex(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ReleaseSemaphore(event, 1, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeThread(madeUp, &code));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

void ClosedHandle() {
    // This handle is not given to Handles, because the case closes it itself and a second close at
    // the end would be wrong. No other handle may be created before the checks below, as it could
    // receive the same value and make them succeed.
    const HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(CloseHandle(event));
    ExpectFailure(WaitForSingleObject(event, 0), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The pseudo handles close without effect.
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
    // The pseudo handle still works after its close: the wait finds this thread, which is running
    // and so not signalled, and times out instead of failing.
    EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 0), kTimeout);
}

void OneHandleClosedOfTwo() {
    Handles h;
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // The object lives as long as one handle to it is open. After the first handle is closed, the
    // copy must still set the event and see it signalled.
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    h.Keep(copy);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(SetEvent(copy));
    EXPECT_EQ(WaitForSingleObject(copy, 0), kObject0);
}

void CurrentProcessNeverSignalled() {
    // GetCurrentProcess() is INVALID_HANDLE_VALUE: a wait on it is a wait on oneself.
    EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 0), kTimeout);
    // The first wait is a poll. This one has a timeout above zero, so it also covers the path that
    // sleeps.
    EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, 10), kTimeout);
}

void SixtyFiveHandles() {
    Handles h;
    // With a limit of 64 this makes 65 events. They are manual-reset, so a successful wait leaves
    // them signalled and the steps below can build on one another.
    HANDLE events[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& e : events) {
        e = h.Keep(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    }
    ExpectFailure(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, events, FALSE, 0),
                  ERROR_INVALID_PARAMETER);
    ExpectFailure(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, events, TRUE, 0),
                  ERROR_INVALID_PARAMETER);
    ExpectFailure(WaitForMultipleObjects(0, events, FALSE, 0), ERROR_INVALID_PARAMETER);
    // Sixty-four are fine.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events, FALSE, 0), kTimeout);
    SetEvent(events[MAXIMUM_WAIT_OBJECTS - 1]);
    // Just the last of the 64 events is signalled, so the result is kObject0 + 63, the highest
    // index that a wait-any can report.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events, FALSE, 0),
              kObject0 + MAXIMUM_WAIT_OBJECTS - 1);
    for (int i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) {
        SetEvent(events[i]);
    }
    // A wait-all reports no index: with the 64 events signalled it returns plain kObject0.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events, TRUE, kLong), kObject0);
}

void Timeouts() {
    Handles h;
    const HANDLE event = h.Keep(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    // The three polls that follow return at once, so the time measured is in effect that of the
    // 100 ms wait. The bound of 85 ms lets that wait end up to 15 ms early.
    const auto before = Clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 0), kTimeout);
    EXPECT_EQ(WaitForMultipleObjects(1, &event, TRUE, 0), kTimeout);
    // An alertable wait with no APC queued ends as an ordinary one does, with kTimeout and not
    // with WAIT_IO_COMPLETION.
    EXPECT_EQ(WaitForSingleObjectEx(event, 0, TRUE), kTimeout);
    EXPECT_EQ(WaitForSingleObject(event, 100), kTimeout);
    // Timer resolution on Windows is coarse: what matters is that the time was waited.
    EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(85));
    EXPECT_EQ(SleepEx(0, FALSE), 0u);
    EXPECT_EQ(SleepEx(10, TRUE), 0u);  // no APC came
}

void AutoAndManualReset() {
    Handles h;
    const HANDLE automatic = h.Keep(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    const HANDLE manual = h.Keep(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    // Both events start signalled. The wait on the auto-reset one takes the signal, so the next
    // poll times out, while the manual-reset one satisfies wait after wait until ResetEvent.
    EXPECT_EQ(WaitForSingleObject(automatic, 0), kObject0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), kTimeout);
    EXPECT_EQ(WaitForSingleObject(manual, 0), kObject0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), kObject0);
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), kTimeout);
    // A second SetEvent does not count: the event is signalled or not.
    EXPECT_TRUE(SetEvent(automatic));
    EXPECT_TRUE(SetEvent(automatic));
    const HANDLE both[] = {manual, automatic};
    // The manual event was reset above, so success can come just from index 1. That wait takes the
    // one stored signal, and the next finds nothing.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), kObject0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), kTimeout);
}

// Two threads that wait on `event` (each releases `released` once its wait ends, and ends
// with the wait's result), returned once both are blocked in their wait.
void StartBlockedWaiters(Handles& h, HANDLE event, HANDLE released, HANDLE (&threads)[2]) {
    DWORD ids[2] = {};
    for (int i = 0; i < 2; ++i) {
        // The handles are captured by value because the threads outlive this function's
        // parameters. The wait's result is saved before the semaphore is released, and it becomes
        // the exit code that AutoResetReleasesOneWaiter checks.
        threads[i] = h.Keep(Start(
            [=] {
                const DWORD r = WaitForSingleObject(event, kLong);
                ReleaseSemaphore(released, 1, nullptr);
                return r;
            },
            0, &ids[i]));
    }
    // Both threads must be blocked before this returns. PulseEvent releases just the threads
    // waiting at that moment, so one that had not yet reached its wait would miss the pulse and
    // run into its timeout.
    AwaitBlocked(ids[0]);
    AwaitBlocked(ids[1]);
}

// Two threads wait on an auto-reset event: each SetEvent lets exactly one through.
void AutoResetReleasesOneWaiter() {
    Handles h;
    const HANDLE event = h.Keep(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    // The semaphore counts the waiters that got through. It starts at 0 and can hold 2, one for
    // each thread.
    const HANDLE released = h.Keep(CreateSemaphoreA(nullptr, 0, 2, nullptr));
    HANDLE threads[2];
    StartBlockedWaiters(h, event, released, threads);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(released, kLong), kObject0);
    // If one SetEvent had let both threads through, the second release would arrive within these
    // 100 ms and the wait would succeed.
    EXPECT_EQ(WaitForSingleObject(released, 100), kTimeout);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, kLong), kObject0);
    EXPECT_EQ(WaitForSingleObject(event, 0), kTimeout);  // both signals were taken
    for (HANDLE t : threads) {
        // WAIT_OBJECT_0 is 0, so the variable starts at 1. An exit code that was not written
        // cannot pass for success.
        DWORD code = 1;
        EXPECT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, kObject0);
    }
}

void PulseEventReleasesTheWaitersOfTheMoment() {
    Handles h;
    // Nobody waits: the pulse leaves the event not signalled, even one that was.
    const HANDLE lone = h.Keep(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    EXPECT_TRUE(PulseEvent(lone));
    EXPECT_EQ(WaitForSingleObject(lone, 0), kTimeout);

    // A pulse frees both blocked threads of a manual-reset event but just one of an auto-reset
    // event, which needs a second pulse. Either way the event ends up not signalled.
    for (const BOOL manual : {TRUE, FALSE}) {
        SCOPED_TRACE(manual ? "manual reset" : "auto reset");
        const HANDLE event = h.Keep(CreateEventA(nullptr, manual, FALSE, nullptr));
        const HANDLE released = h.Keep(CreateSemaphoreA(nullptr, 0, 2, nullptr));
        HANDLE threads[2];
        StartBlockedWaiters(h, event, released, threads);
        EXPECT_TRUE(PulseEvent(event));
        EXPECT_EQ(WaitForSingleObject(released, kLong), kObject0);
        if (manual) {
            EXPECT_EQ(WaitForSingleObject(released, kLong), kObject0);  // every waiter
        } else {
            EXPECT_EQ(WaitForSingleObject(released, 100), kTimeout);  // one waiter
            // No new AwaitBlocked is needed before this pulse: the thread that was not released is
            // still in the wait it began before the first one.
            EXPECT_TRUE(PulseEvent(event));
            EXPECT_EQ(WaitForSingleObject(released, kLong), kObject0);
        }
        EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, kLong), kObject0);
        EXPECT_EQ(WaitForSingleObject(event, 0), kTimeout);
    }
}

void WaitAnyGivesTheLowestIndex() {
    Handles h;
    HANDLE events[4];
    for (HANDLE& e : events) {
        e = h.Keep(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    }
    // Event 3 is set before event 1, so the expected index 1 shows that the position in the array
    // decides and not the order of the signals.
    SetEvent(events[3]);
    SetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(4, events, FALSE, 0), kObject0 + 1);
    EXPECT_EQ(WaitForMultipleObjectsEx(4, events, FALSE, 0, TRUE), kObject0 + 1);
    ResetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(4, events, FALSE, 0), kObject0 + 3);
    // A wait-any may name one object twice.
    const HANDLE twice[] = {events[3], events[3]};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), kObject0);
}

void WaitAllTakesEverythingAtOnce() {
    Handles h;
    const HANDLE first = h.Keep(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    const HANDLE second = h.Keep(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    const HANDLE pair[] = {first, second};
    SetEvent(first);
    // Both events are auto-reset, so a wait-all that took the first while still missing the second
    // would lose its signal. The next line checks that the signal is still there.
    EXPECT_EQ(WaitForMultipleObjects(2, pair, TRUE, 0), kTimeout);
    EXPECT_EQ(WaitForSingleObject(first, 0), kObject0);  // left signalled by the failed wait
    SetEvent(first);
    SetEvent(second);
    EXPECT_EQ(WaitForMultipleObjects(2, pair, TRUE, 0), kObject0);
    EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), kTimeout);  // both were taken

#if !defined(_WIN32)
    // A wait-all may not name one object twice, the documentation says; Wine waits for it
    // once, the layer refuses the call as Windows does.
    const HANDLE twice[] = {first, first};
    ExpectFailure(WaitForMultipleObjects(2, twice, TRUE, 0), ERROR_INVALID_PARAMETER);
#endif

    // While it sleeps it holds none of its objects: the free mutex stays free for others.
    const HANDLE mutex = h.Keep(CreateMutexA(nullptr, FALSE, nullptr));
    // Setting gate completes the waiter's wait-all, and got reports that it did. The waiter then
    // stays alive, holding the mutex, until letGo, so that this thread can look at the mutex in
    // that state.
    const HANDLE gate = h.Keep(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    const HANDLE got = h.Keep(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    const HANDLE letGo = h.Keep(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    DWORD id = 0;
    const HANDLE waiter = h.Keep(Start(
        [=] {
            const HANDLE both[] = {mutex, gate};
            const DWORD r = WaitForMultipleObjects(2, both, TRUE, kLong);
            SetEvent(got);
            WaitForSingleObject(letGo, kLong);
            // The mutex is released before the thread ends. Otherwise the last wait of this case
            // would return kAbandoned0 instead of kObject0.
            ReleaseMutex(mutex);
            return r;
        },
        0, &id));
    AwaitBlocked(id);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), kObject0);
    // The mutex has to be given back before gate is set, since the waiter can complete its
    // wait-all just when both objects are free.
    EXPECT_TRUE(ReleaseMutex(mutex));
    SetEvent(gate);
    EXPECT_EQ(WaitForSingleObject(got, kLong), kObject0);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), kTimeout);  // the waiter took it with the gate
    SetEvent(letGo);
    EXPECT_EQ(WaitForSingleObject(waiter, kLong), kObject0);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeThread(waiter, &code));
    EXPECT_EQ(code, kObject0);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), kObject0);
    EXPECT_TRUE(ReleaseMutex(mutex));
}

void MutexOwnership() {
    Handles h;
    const HANDLE mutex = h.Keep(CreateMutexA(nullptr, TRUE, nullptr));
    // The mutex was created as owned by this thread, and this wait adds a second hold instead of
    // blocking. Two releases are therefore needed further down before it is free.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), kObject0);  // recursive: held twice now
    // Another thread can neither take it nor release it.
    const HANDLE other = h.Keep(Start([=] {
        const DWORD waited = WaitForSingleObject(mutex, 0);
        const BOOL released = ReleaseMutex(mutex);
        // The last error belongs to a thread, so the failed release has to be judged here, on the
        // thread that made it. The exit code carries the verdict back, with 1 for the expected
        // answers.
        return waited == kTimeout && !released && GetLastError() == ERROR_NOT_OWNER ? 1u : 0u;
    }));
    EXPECT_EQ(WaitForSingleObject(other, kLong), kObject0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(other, &code));
    EXPECT_EQ(code, 1u);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    // The two releases above undid the initial ownership and the wait. The mutex is free now, so a
    // third release is refused even to its former owner.
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
}

void AbandonedMutex() {
    Handles h;
    const HANDLE mutex = h.Keep(CreateMutexA(nullptr, FALSE, nullptr));
    const HANDLE taken = h.Keep(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    const HANDLE end = h.Keep(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    const HANDLE owner = h.Keep(Start([=] {
        WaitForSingleObject(mutex, kLong);
        SetEvent(taken);
        WaitForSingleObject(end, kLong);
        return 0u;  // ends holding the mutex
    }));
    // The rest of the case makes sense just when the other thread holds the mutex, so a failure
    // here ends the case.
    ASSERT_EQ(WaitForSingleObject(taken, kLong), kObject0);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), kTimeout);
    // It does not matter whether the owner ends before or after this thread enters its wait: the
    // result is the same in both orders.
    SetEvent(end);
    // A wait in progress when the owner ends learns that the mutex was abandoned ...
    EXPECT_EQ(WaitForSingleObject(mutex, kLong), kAbandoned0);
    EXPECT_EQ(WaitForSingleObject(owner, kLong), kObject0);
    // ... and takes it: the next wait is an ordinary one.
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), kObject0);
    EXPECT_TRUE(ReleaseMutex(mutex));

    // Abandoned before the wait, in a wait-any: WAIT_ABANDONED_0 + its index.
    const HANDLE quiet = h.Keep(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    const HANDLE second = h.Keep(CreateMutexA(nullptr, FALSE, nullptr));
    // The body returns straight from its wait, so the thread ends while it owns the mutex. Waiting
    // for the thread first makes sure that the mutex is abandoned before the wait-any looks at it.
    const HANDLE owner2 = h.Keep(Start([=] { return WaitForSingleObject(second, kLong); }));
    EXPECT_EQ(WaitForSingleObject(owner2, kLong), kObject0);
    const HANDLE pair[] = {quiet, second};
    EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), kAbandoned0 + 1);
    EXPECT_TRUE(ReleaseMutex(second));

    // In a wait-all.
    const HANDLE third = h.Keep(CreateMutexA(nullptr, FALSE, nullptr));
    const HANDLE owner3 = h.Keep(Start([=] { return WaitForSingleObject(third, kLong); }));
    EXPECT_EQ(WaitForSingleObject(owner3, kLong), kObject0);
    // A wait-all needs its other object signalled too. The result is plain kAbandoned0, although
    // the abandoned mutex stands at index 1, because a wait-all does not tell which object it was.
    SetEvent(quiet);
    const HANDLE all[] = {quiet, third};
    EXPECT_EQ(WaitForMultipleObjects(2, all, TRUE, 0), kAbandoned0);
    EXPECT_TRUE(ReleaseMutex(third));
}

void SemaphoreCounts() {
    Handles h;
    // The semaphore starts at 2 with a maximum of 3. Two waits take it to 0 and a release of 2
    // brings it back to 2. Another release of 2 is refused as a whole, and a release of 1 then
    // reports a previous count of 2 and fills it to 3.
    const HANDLE semaphore = h.Keep(CreateSemaphoreA(nullptr, 2, 3, nullptr));
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), kObject0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), kObject0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), kTimeout);
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 2, &previous));
    EXPECT_EQ(previous, 0);
    EXPECT_FALSE(ReleaseSemaphore(semaphore, 2, &previous));  // 4 would pass the maximum
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));  // the count was left at 2
    EXPECT_EQ(previous, 2);
#if !defined(_WIN32)
    // A release count must be above 0, the documentation says; Wine accepts 0 and does
    // nothing, the layer refuses it.
    EXPECT_FALSE(ReleaseSemaphore(semaphore, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
#endif

    // The pairs are initial and maximum count: an initial count above the maximum, a maximum of
    // zero, and a negative initial count.
    for (const auto& counts : {std::pair<LONG, LONG>{4, 3}, {0, 0}, {-1, 3}}) {
        // The rounds expect the same error code, so it is cleared first. Otherwise a value left by
        // the round before could pass for the answer of this one.
        SetLastError(0);
        EXPECT_EQ(CreateSemaphoreA(nullptr, counts.first, counts.second, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }

    // A release lets a sleeping waiter through.
    const HANDLE empty = h.Keep(CreateSemaphoreA(nullptr, 0, 1, nullptr));
    DWORD id = 0;
    const HANDLE waiter = h.Keep(Start([=] { return WaitForSingleObject(empty, kLong); }, 0, &id));
    AwaitBlocked(id);
    EXPECT_TRUE(ReleaseSemaphore(empty, 1, &previous));
    // The previous count is 0 even though a thread was waiting. That thread then takes the new
    // unit, and the last poll of the case finds the semaphore empty again.
    EXPECT_EQ(previous, 0);
    EXPECT_EQ(WaitForSingleObject(waiter, kLong), kObject0);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeThread(waiter, &code));
    EXPECT_EQ(code, kObject0);
    EXPECT_EQ(WaitForSingleObject(empty, 0), kTimeout);
}

void NamedObjects() {
    Handles h;
    const std::string name = UniqueName("event");
    // The last error is set to the very value that would mean an existing object. The check after
    // the create then proves that a fresh name resets it to ERROR_SUCCESS.
    SetLastError(ERROR_ALREADY_EXISTS);
    const HANDLE first = h.Keep(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    const HANDLE second = h.Keep(CreateEventA(nullptr, FALSE, TRUE, name.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The handle values differ although both lead to one object, and Handles has to close both.
    EXPECT_NE(first, second);
    // One object: the second create's reset mode and state were ignored.
    EXPECT_EQ(WaitForSingleObject(first, 0), kTimeout);
    SetEvent(second);
    EXPECT_EQ(WaitForSingleObject(first, 0), kObject0);
    // Two waits in a row succeed, so the event kept the manual reset of the first create. With the
    // auto reset asked for by the second, the first wait would have taken the signal.
    EXPECT_EQ(WaitForSingleObject(first, 0), kObject0);
    const HANDLE opened = h.Keep(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()));
    EXPECT_TRUE(ResetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(second, 0), kTimeout);

    // The name belongs to an event: no other kind may take or open it.
    SetLastError(0);
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(CreateSemaphoreA(nullptr, 1, 1, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    const std::string missing = UniqueName("missing");
    // A name that nobody uses gives ERROR_FILE_NOT_FOUND, which tells it apart from a name held by
    // another kind of object, where the error is ERROR_INVALID_HANDLE.
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, missing.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(OpenSemaphoreA(SYNCHRONIZE, FALSE, missing.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // A named mutex and semaphore are found the same way.
    const std::string mutexName = UniqueName("mutex");
    const HANDLE mutex = h.Keep(CreateMutexA(nullptr, TRUE, mutexName.c_str()));
    const HANDLE mutexAgain = h.Keep(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, mutexName.c_str()));
    EXPECT_TRUE(ReleaseMutex(mutexAgain));  // the same mutex, owned by this thread
    // Ownership belongs to the thread and the object, not to a handle. The mutex was held once and
    // released through the other handle, so nothing is left to release here.
    EXPECT_FALSE(ReleaseMutex(mutex));
    const std::string semaphoreName = UniqueName("semaphore");
    const HANDLE semaphore = h.Keep(CreateSemaphoreA(nullptr, 1, 5, semaphoreName.c_str()));
    const HANDLE semaphoreAgain = h.Keep(CreateSemaphoreA(nullptr, 5, 5, semaphoreName.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(semaphoreAgain, 1, &previous));
    // The count is the 1 of the first create. Had the 5 of the second been used, the semaphore
    // would have been full and the release refused.
    EXPECT_EQ(previous, 1);
    (void)semaphore;

    // "Local\" is the bare name's namespace, "Global\" another; no other directory exists.
    const std::string local = UniqueName("local");
    h.Keep(CreateEventA(nullptr, TRUE, FALSE, ("Local\\" + local).c_str()));
    // The null check inside Keep is the test here: the open has to find, under the bare name, the
    // event that was created with the prefix.
    h.Keep(OpenEventA(SYNCHRONIZE, FALSE, local.c_str()));
    const std::string global = UniqueName("global");
    h.Keep(CreateEventA(nullptr, TRUE, FALSE, ("Global\\" + global).c_str()));
    h.Keep(OpenEventA(SYNCHRONIZE, FALSE, ("Global\\" + global).c_str()));
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, global.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "kvetto\\waitables"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // An empty name makes an object without a name, and opens nothing.
    SetLastError(ERROR_ALREADY_EXISTS);
    h.Keep(CreateEventA(nullptr, TRUE, FALSE, ""));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, ""), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // A name too long for the A functions: 259 characters are the most.
    h.Keep(CreateEventA(nullptr, TRUE, FALSE, std::string(MAX_PATH - 1, 'n').c_str()));
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, std::string(MAX_PATH, 'n').c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));

    // The name goes with the object's last handle.
    const std::string passing = UniqueName("passing");
    // The handle stays out of Handles because its close is the step under test. It is the object's
    // one handle, so the open that follows must find no such name.
    const HANDLE gone = CreateEventA(nullptr, TRUE, FALSE, passing.c_str());
    ASSERT_NE(gone, nullptr);
    EXPECT_TRUE(CloseHandle(gone));
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, passing.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

void ThreadHandles() {
    Handles h;
    // The thread is held at this event while the case looks at it, so STILL_ACTIVE and the timeout
    // cannot be upset by a thread that finishes early.
    const HANDLE go = h.Keep(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    std::atomic<DWORD> seenId{0};
    DWORD id = 0;
    const HANDLE thread = h.Keep(Start(
        [&, go] {
            seenId = GetCurrentThreadId();
            WaitForSingleObject(go, kLong);
            return 42u;
        },
        0, &id));
    EXPECT_NE(id, 0u);
    EXPECT_EQ(GetThreadId(thread), id);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(thread, 0), kTimeout);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(thread, kLong), kObject0);
    EXPECT_EQ(WaitForSingleObject(thread, 0), kObject0);  // it stays signalled
    // The id is compared after the wait for the thread's end, by which time the thread is sure to
    // have stored it.
    EXPECT_EQ(seenId.load(), id);
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);

    const HANDLE exiting = h.Keep(Start([]() -> DWORD {
        // The value given to ExitThread becomes the exit code, which is why the case expects 7 and
        // not the 0 of the return statement.
        ExitThread(7);
        return 0;  // never reached
    }));
    EXPECT_EQ(WaitForSingleObject(exiting, kLong), kObject0);
    EXPECT_TRUE(GetExitCodeThread(exiting, &code));
    EXPECT_EQ(code, 7u);

    std::atomic<bool> ran{false};
    const HANDLE suspended = h.Keep(Start(
        [&] {
            ran = true;
            return 0u;
        },
        CREATE_SUSPENDED));
    EXPECT_EQ(WaitForSingleObject(suspended, 50), kTimeout);
    EXPECT_FALSE(ran.load());
    // ResumeThread returns the suspend count from before the call. The 1 means a single
    // suspension, so the thread starts to run now.
    EXPECT_EQ(ResumeThread(suspended), 1u);
    EXPECT_EQ(WaitForSingleObject(suspended, kLong), kObject0);
    EXPECT_TRUE(ran.load());
}

// One side of a meeting between two work items. An item sets mine when it arrives and waits for
// theirs. The handles are borrowed from the case, which closes them. The result starts as kFailed,
// so an item that has not run cannot look successful.
struct Meeting {
    HANDLE mine;
    HANDLE theirs;
    HANDLE finished;
    std::atomic<DWORD> result{kFailed};
};

DWORD WINAPI MeetWorkItem(LPVOID context) {
    auto* meeting = static_cast<Meeting*>(context);
    // The item announces itself before it waits, or both items would wait for a signal that nobody
    // sends.
    SetEvent(meeting->mine);
    meeting->result = WaitForSingleObject(meeting->theirs, kLong);
    // The release comes after the result is stored, because the case reads the result once it has
    // taken this count. It is also the last use of the Meeting, which lives on the stack of the
    // case.
    ReleaseSemaphore(meeting->finished, 1, nullptr);
    return 0;
}

DWORD WINAPI SetEventWorkItem(LPVOID context) {
    SetEvent(static_cast<HANDLE>(context));
    return 0;
}

void WorkItemsRun() {
    Handles h;
    const HANDLE done = h.Keep(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    EXPECT_TRUE(QueueUserWorkItem(SetEventWorkItem, done, WT_EXECUTEDEFAULT));
    EXPECT_EQ(WaitForSingleObject(done, kLong), kObject0);

    // Two items that wait for each other: the pool runs them at the same time.
    const HANDLE finished = h.Keep(CreateSemaphoreA(nullptr, 0, 2, nullptr));
    Meeting a;
    Meeting b;
    // The events are crossed: what one item sets is what the other waits for. If the pool ran the
    // items one after the other, the first would wait for ten seconds and report kTimeout.
    a.mine = b.theirs = h.Keep(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    b.mine = a.theirs = h.Keep(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    a.finished = b.finished = finished;
    EXPECT_TRUE(QueueUserWorkItem(MeetWorkItem, &a, WT_EXECUTELONGFUNCTION));
    EXPECT_TRUE(QueueUserWorkItem(MeetWorkItem, &b, WT_EXECUTEDEFAULT));
    // One count is taken for each item. Both are needed before the results are read and before a
    // and b go out of scope.
    EXPECT_EQ(WaitForSingleObject(finished, kLong), kObject0);
    EXPECT_EQ(WaitForSingleObject(finished, kLong), kObject0);
    EXPECT_EQ(a.result.load(), kObject0);
    EXPECT_EQ(b.result.load(), kObject0);
}

// What the APCs of a case did: their data summed, and the thread they ran on.
std::atomic<ULONG_PTR> g_apcSum{0};
std::atomic<DWORD> g_apcThread{0};

// The cases pass powers of ten, so the sum tells which APCs have run: 1 and 10 give 11, and a
// further 100 gives 111. An APC that ran twice or not at all would show in its digit.
void WINAPI AddToSum(ULONG_PTR data) {
    g_apcSum += data;
    g_apcThread = GetCurrentThreadId();
}

void AlertableWaitsRunApcs() {
    Handles h;
    // The sum is global and would keep its value if the case ran again in the same process, so it
    // is set back here.
    g_apcSum = 0;
    const HANDLE signalled = h.Keep(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    const HANDLE quiet = h.Keep(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    // Queued to this thread: a wait its object satisfies at once leaves the APCs waiting, a
    // wait that is not alertable too; the next alertable wait that would block runs them all.
    EXPECT_NE(QueueUserAPC(AddToSum, GetCurrentThread(), 1), 0u);
    EXPECT_NE(QueueUserAPC(AddToSum, GetCurrentThread(), 10), 0u);
    EXPECT_EQ(WaitForSingleObjectEx(signalled, 0, TRUE), kObject0);
    EXPECT_EQ(WaitForSingleObjectEx(quiet, 0, FALSE), kTimeout);
    EXPECT_EQ(g_apcSum.load(), 0u);
    EXPECT_EQ(WaitForSingleObjectEx(quiet, 0, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
    EXPECT_EQ(g_apcSum.load(), 11u);
    EXPECT_EQ(SleepEx(0, TRUE), 0u);  // nothing left to run
    EXPECT_NE(QueueUserAPC(AddToSum, GetCurrentThread(), 100), 0u);
    EXPECT_EQ(SleepEx(0, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
    EXPECT_EQ(g_apcSum.load(), 111u);

    // Another thread's alertable sleep and wait end for an APC, which runs on that thread.
    DWORD id = 0;
    // The sleep has no timeout, so an APC is what ends it. Its result, WAIT_IO_COMPLETION, becomes
    // the thread's exit code.
    const HANDLE sleeper = h.Keep(Start([] { return SleepEx(INFINITE, TRUE); }, 0, &id));
    AwaitBlocked(id);
    EXPECT_NE(QueueUserAPC(AddToSum, sleeper, 1000), 0u);
    EXPECT_EQ(WaitForSingleObject(sleeper, kLong), kObject0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(sleeper, &code));
    EXPECT_EQ(code, static_cast<DWORD>(WAIT_IO_COMPLETION));
    EXPECT_EQ(g_apcThread.load(), id);
    const HANDLE waiter = h.Keep(Start(
        [=] {
            // The pair names one event twice, which a wait-any allows. The event stays
            // unsignalled, so the wait can end early just through the APC.
            const HANDLE two[] = {quiet, quiet};
            return WaitForMultipleObjectsEx(2, two, FALSE, kLong, TRUE);
        },
        0, &id));
    AwaitBlocked(id);
    EXPECT_NE(QueueUserAPC(AddToSum, waiter, 10000), 0u);
    EXPECT_EQ(WaitForSingleObject(waiter, kLong), kObject0);
    EXPECT_TRUE(GetExitCodeThread(waiter, &code));
    EXPECT_EQ(code, static_cast<DWORD>(WAIT_IO_COMPLETION));
    EXPECT_EQ(g_apcSum.load(), 11111u);

    // A thread made suspended runs its APCs before its routine.
    const HANDLE early = h.Keep(
        Start([] { return static_cast<DWORD>(g_apcSum.load() == 111111u); }, CREATE_SUSPENDED));
    // Queued while the thread is still suspended, this brings the sum from 11111 to 111111. The
    // thread's body returns 1 just when it finds that total, so an APC that ran later would give
    // 0.
    EXPECT_NE(QueueUserAPC(AddToSum, early, 100000), 0u);
    EXPECT_EQ(ResumeThread(early), 1u);
    EXPECT_EQ(WaitForSingleObject(early, kLong), kObject0);
    EXPECT_TRUE(GetExitCodeThread(early, &code));
    EXPECT_EQ(code, 1u);

    // No APC for a thread that has ended, nor for what is no thread.
    EXPECT_EQ(QueueUserAPC(AddToSum, early, 1), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_EQ(QueueUserAPC(AddToSum, signalled, 1), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(QueueUserAPC(AddToSum, nullptr, 1), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A row of the two tables. The name becomes part of the test's name, so within a table it must be
// unique and hold just letters, digits and underscores.
struct WaitCase {
    const char* name;
    void (*run)();
};

// A case runs because it has a row here: a new function that is not entered compiles but is not
// tested.
const WaitCase kWaitCases[] = {
    {"BadHandles", BadHandles},
    {"ClosedHandle", ClosedHandle},
    {"OneHandleClosedOfTwo", OneHandleClosedOfTwo},
    {"CurrentProcessNeverSignalled", CurrentProcessNeverSignalled},
    {"SixtyFiveHandles", SixtyFiveHandles},
    {"Timeouts", Timeouts},
    {"AutoAndManualReset", AutoAndManualReset},
    {"AutoResetReleasesOneWaiter", AutoResetReleasesOneWaiter},
    {"PulseEvent", PulseEventReleasesTheWaitersOfTheMoment},
    {"WaitAnyGivesTheLowestIndex", WaitAnyGivesTheLowestIndex},
    {"WaitAllTakesEverythingAtOnce", WaitAllTakesEverythingAtOnce},
    {"MutexOwnership", MutexOwnership},
    {"AbandonedMutex", AbandonedMutex},
    {"SemaphoreCounts", SemaphoreCounts},
    {"NamedObjects", NamedObjects},
    {"ThreadHandles", ThreadHandles},
    {"WorkItemsRun", WorkItemsRun},
    {"AlertableWaitsRunApcs", AlertableWaitsRunApcs},
};

class Waitables : public testing::TestWithParam<WaitCase> {};

TEST_P(Waitables, AnswerAsWindowsDoes) {
    // A failed ASSERT in a case leaves the case function and not this one, so a statement added
    // after this call would still run.
    GetParam().run();
}

INSTANTIATE_TEST_SUITE_P(Cases, Waitables, testing::ValuesIn(kWaitCases),
                         [](const testing::TestParamInfo<WaitCase>& info) {
                             // Names the tests after their rows instead of numbers, as in
                             // Cases/Waitables.AnswerAsWindowsDoes/Timeouts, so that a filter can
                             // pick one case.
                             return std::string(info.param.name);
                         });

// ---- the operations beside them ----

void Heap() {
    // This is the process's own heap and not one made for the case, so it is used without being
    // destroyed at the end.
    const HANDLE heap = GetProcessHeap();
    ASSERT_NE(heap, nullptr);
    auto* block = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 100));
    ASSERT_NE(block, nullptr);
    // The block must be aligned to two pointers, which is 16 bytes in a 64-bit process.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(block) % (2 * sizeof(void*)), 0u);  // as Windows aligns
    EXPECT_EQ(HeapSize(heap, 0, block), SIZE_T{100});
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(block[i], 0) << i;
    }
    // A fill other than zero lets the check after the growth tell bytes that were kept from bytes
    // that were newly cleared.
    std::memset(block, 0xAB, 100);
    // Growing may move the block, so the old pointer is replaced. The flag clears just the added
    // part: bytes 0 to 99 keep 0xAB, and bytes 100 to 199 are zero.
    block = static_cast<unsigned char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, block, 200));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(HeapSize(heap, 0, block), SIZE_T{200});
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(block[i], i < 100 ? 0xAB : 0) << i;
    }
    block = static_cast<unsigned char*>(HeapReAlloc(heap, 0, block, 10));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(HeapSize(heap, 0, block), SIZE_T{10});
    // Index 9 is the last byte that is left after shrinking to 10, so the contents must survive up
    // to the new end.
    EXPECT_EQ(block[9], 0xAB);
    EXPECT_TRUE(HeapFree(heap, 0, block));
    EXPECT_TRUE(HeapFree(heap, 0, nullptr));
    // A request for zero bytes still gives a block of its own. It is not null, its size is 0, and
    // it has to be freed like any other.
    void* empty = HeapAlloc(heap, 0, 0);
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(HeapSize(heap, 0, empty), SIZE_T{0});
    EXPECT_TRUE(HeapFree(heap, 0, empty));
}

void LstrFunctions() {
    char buffer[32];
    EXPECT_EQ(lstrlenA("abc"), 3);
    EXPECT_EQ(lstrlenA(nullptr), 0);
    EXPECT_EQ(lstrcpyA(buffer, "service"), buffer);
    EXPECT_STREQ(buffer, "service");
    EXPECT_EQ(lstrcatA(buffer, " host"), buffer);
    EXPECT_STREQ(buffer, "service host");
    EXPECT_EQ(lstrcpynA(buffer, "hello", 3), buffer);  // two characters and the NUL
    EXPECT_STREQ(buffer, "he");
    // A count larger than the text is no error: the copy ends at the text's own NUL.
    EXPECT_EQ(lstrcpynA(buffer, "hi", 10), buffer);
    EXPECT_STREQ(buffer, "hi");
    EXPECT_EQ(lstrcmpA("abc", "abc"), 0);
    EXPECT_LT(lstrcmpA("abc", "abd"), 0);
    EXPECT_GT(lstrcmpA("abd", "abc"), 0);
    EXPECT_LT(lstrcmpA("abc", "abcd"), 0);
    EXPECT_NE(lstrcmpA("abc", "ABC"), 0);
    EXPECT_EQ(lstrcmpiA("HeLLo", "hello"), 0);
    // By byte value 'a' (97) comes after 'B' (66). The expected order therefore holds just when
    // the letters are compared without regard to case.
    EXPECT_LT(lstrcmpiA("a", "B"), 0);
    EXPECT_GT(lstrcmpiA("Service2", "service1"), 0);
}

// Formats through the va_list variant and checks that the returned count matches the text's
// length. The arguments reach it unconverted, so their types must fit the format. A result with a
// NUL inside would fail the length check, which is why Wsprintf tests that case directly.
std::string Formatted(const char* format, ...) {
    char buffer[1100];
    // The buffer is filled with a visible character, so that a missing NUL makes the text run on
    // and differ from the returned count.
    std::memset(buffer, '#', sizeof buffer);
    va_list arguments;
    va_start(arguments, format);
    const int n = wvsprintfA(buffer, format, arguments);
    va_end(arguments);
    EXPECT_EQ(n, lstrlenA(buffer)) << format;
    return buffer;
}

void Wsprintf() {
    EXPECT_EQ(Formatted("%d|%i|%u", -42, 17, 4294967295u), "-42|17|4294967295");
    // The sign counts towards the width, so -42 in five places is -0042. A precision sets the
    // least number of digits, so 7 becomes 0007.
    EXPECT_EQ(Formatted("[%5d][%-5d][%05d][%.4d]", 42, 42, -42, 7), "[   42][42   ][-0042][0007]");
    EXPECT_EQ(Formatted("%x %X %#x %#X", 255u, 255u, 255u, 255u), "ff FF 0xff 0XFF");
    // The width leaves the 0x prefix out; the flags come in the order -, #, 0.
    EXPECT_EQ(Formatted("[%#6x][%#06X][%-#6x][%#-6x]", 42u, 42u, 42u, 42u),
              "[    0x2a][0X00002A][0x2a    ][-6x]");
    // These answers differ from C's printf. A zero with precision 0 still prints 0, the 0 flag
    // still fills the width when a precision is given, and the unsupported %f leaves just its
    // letter.
    EXPECT_EQ(Formatted("[%05s][%.0d][%05.3d][%f]", "ab", 0, 7), "[   ab][0][00007][f]");
    // The values are passed as DWORD and LONG, so the l formats are tested with the Windows types
    // and not with the host's long, which can be wider.
    EXPECT_EQ(Formatted("%lu %ld %lx", DWORD{4000000000u}, LONG{-5}, DWORD{0xBEEFu}),
              "4000000000 -5 beef");
    EXPECT_EQ(Formatted("%hd %hu", -2, 65535), "-2 65535");
    EXPECT_EQ(Formatted("%I64d %I64u", -1234567890123LL, 18446744073709551615ULL),
              "-1234567890123 18446744073709551615");
    EXPECT_EQ(Formatted("[%s][%.3s][%5s][%-5s]", "text", "abcdef", "ab", "ab"),
              "[text][abc][   ab][ab   ]");
    EXPECT_EQ(Formatted("%S|%ls|%hs", L"wide", L"too", "narrow"), "wide|too|narrow");
    EXPECT_EQ(Formatted("%c%c|%C", 'o', 'k', L'w'), "ok|w");
    // The cast gives the null a pointer type, as an argument passed through the ellipsis is not
    // converted to what %s expects.
    EXPECT_EQ(Formatted("100%% %s", static_cast<const char*>(nullptr)), "100% (null)");
    char buffer[1100];
    // At most 1024 characters with the NUL; a result cut short counts 1024.
    const std::string longText(2000, 'x');
    // The cut text has 1023 characters and its NUL, yet the call returns 1024. For this one result
    // the count is not the text's length, so the helper's check would not hold.
    EXPECT_EQ(wsprintfA(buffer, "%s", longText.c_str()), 1024);
    EXPECT_EQ(lstrlenA(buffer), 1023);
    // A NUL character is written and counted like any other.
    EXPECT_EQ(wsprintfA(buffer, "a%cb", 0), 3);
    // Four bytes are compared: a, the embedded NUL, b and the final NUL. A string comparison would
    // stop after the a.
    EXPECT_EQ(std::memcmp(buffer, "a\0b", 4), 0);
    EXPECT_EQ(wsprintfA(buffer, "%d-%s", 5, "five"), 6);
    EXPECT_STREQ(buffer, "5-five");
}

// Shared by the threads of a case through a plain pointer, so it has to outlive them. One field
// relies on the lock and the other on the interlocked operation, and each gets its own check at
// the end.
struct Counter {
    CRITICAL_SECTION lock;
    int value = 0;  // guarded by lock
    LONG volatile atomic = 0;
};

DWORD WINAPI CountUnderLock(LPVOID context) {
    auto* counter = static_cast<Counter*>(context);
    for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&counter->lock);
        // The same thread enters twice to show that the section is recursive. It becomes free for
        // the others just after the second leave, so value is still guarded in between.
        EnterCriticalSection(&counter->lock);
        ++counter->value;
        LeaveCriticalSection(&counter->lock);
        LeaveCriticalSection(&counter->lock);
        // This comes after both leaves, so the count stays exact through the interlocked operation
        // alone and not through the lock.
        InterlockedIncrement(&counter->atomic);
    }
    return 0;
}

DWORD WINAPI TryEnterFromElsewhere(LPVOID context) {
    auto* counter = static_cast<Counter*>(context);
    if (!TryEnterCriticalSection(&counter->lock)) {
        return 0;
    }
    // The section is left again before the thread ends, as a thread that ended inside it would
    // keep it taken for the rest of the case.
    LeaveCriticalSection(&counter->lock);
    return 1;
}

// Runs the routine on a thread of its own and waits for it, so the context may be a local variable
// of the caller. The code starts at 99, which matches neither of the answers that
// TryEnterFromElsewhere gives.
DWORD ExitCodeOf(LPTHREAD_START_ROUTINE routine, LPVOID context) {
    const HANDLE thread = CreateThread(nullptr, 0, routine, context, 0, nullptr);
    EXPECT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, kLong), kObject0);
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    CloseHandle(thread);
    return code;
}

void CriticalSectionsAndInterlocked() {
    Counter counter;
    EXPECT_TRUE(InitializeCriticalSectionAndSpinCount(&counter.lock, 100));
    EXPECT_TRUE(TryEnterCriticalSection(&counter.lock));
    // The attempt has to come from another thread, because this one owns the section and would
    // simply enter it again.
    EXPECT_EQ(ExitCodeOf(TryEnterFromElsewhere, &counter), 0u);  // held by this thread
    LeaveCriticalSection(&counter.lock);
    EXPECT_EQ(ExitCodeOf(TryEnterFromElsewhere, &counter), 1u);

    HANDLE threads[4];
    for (HANDLE& t : threads) {
        t = CreateThread(nullptr, 0, CountUnderLock, &counter, 0, nullptr);
        ASSERT_NE(t, nullptr);
    }
    // The counting is heavy on a contended lock, so this wait gets a minute instead of kLong. The
    // totals below are four threads times 20000 rounds, or 80000.
    EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, 60000), kObject0);
    for (HANDLE t : threads) {
        CloseHandle(t);
    }
    EXPECT_EQ(counter.value, 80000);
    EXPECT_EQ(counter.atomic, 80000);
    DeleteCriticalSection(&counter.lock);

    LONG volatile value = 5;
    // Increment and decrement return the new value, while the exchanges return the old one. From 5
    // the value goes to 6, back to 5, then to 9 and to 12.
    EXPECT_EQ(InterlockedIncrement(&value), 6);
    EXPECT_EQ(InterlockedDecrement(&value), 5);
    EXPECT_EQ(InterlockedExchange(&value, 9), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&value, 3), 9);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 0), 12);  // no match: left alone
    EXPECT_EQ(value, 12);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 12), 12);
    EXPECT_EQ(value, 1);
    int a = 0;
    int b = 0;
    void* volatile pointer = &a;
    EXPECT_EQ(InterlockedExchangePointer(&pointer, &b), &a);
    // The pointer holds &b by now, so the comparison with &a fails and changes nothing. The next
    // call matches &b and stores &a.
    EXPECT_EQ(InterlockedCompareExchangePointer(&pointer, &a, &a), &b);
    EXPECT_EQ(InterlockedCompareExchangePointer(&pointer, &a, &b), &b);
    EXPECT_EQ(pointer, &a);
    // The value needs 41 bits, so an operation that worked on 32 bits would give a different
    // result.
    volatile long long wide = 1LL << 40;
    EXPECT_EQ(InterlockedIncrement64(&wide), (1LL << 40) + 1);
    EXPECT_EQ(InterlockedCompareExchange64(&wide, 3, (1LL << 40) + 1), (1LL << 40) + 1);
    EXPECT_EQ(wide, 3);
}

void DebugOutput() {
#if defined(_WIN32)
    OutputDebugStringA("waitables_test: no debugger listens\n");  // nothing to see
#else
    // The capture must start before the call and is ended by fetching the text, so nothing else
    // should write to stderr in between.
    testing::internal::CaptureStderr();
    OutputDebugStringA("first\nsecond\r\n");
    const std::string text = testing::internal::GetCapturedStderr();
    // The message comes out as one line: the inner line break is written as a backslash and an n,
    // and the trailing carriage return and line feed are replaced by a single line feed.
    EXPECT_EQ(text,
              "OutputDebugString[" + std::to_string(GetCurrentProcessId()) + "]: first\\nsecond\n");
#endif
}

const WaitCase kOtherCases[] = {
    {"Heap", Heap},
    {"LstrFunctions", LstrFunctions},
    {"Wsprintf", Wsprintf},
    {"CriticalSectionsAndInterlocked", CriticalSectionsAndInterlocked},
    {"DebugOutput", DebugOutput},
};

// A second fixture on the same row type gives these cases a suite of their own, so they can be
// filtered apart from the waits.
class BesideWaits : public testing::TestWithParam<WaitCase> {};

TEST_P(BesideWaits, AnswerAsWindowsDoes) {
    GetParam().run();
}

INSTANTIATE_TEST_SUITE_P(Cases, BesideWaits, testing::ValuesIn(kOtherCases),
                         [](const testing::TestParamInfo<WaitCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
