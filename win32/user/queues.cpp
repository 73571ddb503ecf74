// Thread message queues. A thread gets its queue on its first Peek/GetMessage (or when it
// creates a window); the queue closes when the thread ends.
#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "win32/kernel/internal.h"
#include "win32/user/user_internal.h"

namespace kvwin32 {

namespace {

// Gives each thread that asks for one a queue, held in thread-local storage and registered by
// thread id so that other threads can find it. Senders and posters append under the queue's own
// mutex and notify `changed_`; the owning thread loops in `Retrieve`, which runs sent messages
// first, then looks for a matching posted one, then for a pending quit, and only then sleeps. A
// sent message's answer travels back through the sender's queue, whose mutex guards the `done`
// flag.
std::mutex g_registryMutex;
std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> g_queues;

// Owns the calling thread's queue and closes it when the thread ends.
struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;
    ~QueueHolder() {
        if (!queue) {
            return;
        }
        {
            // Unregistering comes first, so `FindQueue` hands out no new references while the
            // windows are destroyed. The registry lock is dropped before that work starts.
            std::lock_guard lock(g_registryMutex);
            g_queues.erase(queue->ThreadId());
        }
        DestroyThreadWindows(queue->ThreadId());
        queue->Close();
    }
};

thread_local QueueHolder t_holder;

// Both bounds are inclusive, and only 0 with 0 means no range: 0x400 to 0x400 passes one message,
// while 0x400 to 0 passes none.
bool PassesFilter(const MSG& msg, HWND filterWindow, UINT filterMin, UINT filterMax) {
    if (filterWindow == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) {
        if (msg.hwnd != nullptr) {
            return false;  // thread messages only
        }
    } else if (filterWindow != nullptr && msg.hwnd != filterWindow) {
        return false;
    }
    if (filterMin == 0 && filterMax == 0) {
        return true;
    }
    return msg.message >= filterMin && msg.message <= filterMax;
}

DWORD MessageTime() {
    return GetTickCount();
}

}  // namespace

DWORD ThreadQueue::Post(const MSG& msg) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return ERROR_INVALID_THREAD_ID;
        }
        // Reserved slots count as filled. Were the quota 10, 6 posted and 4 reserved would refuse
        // this post.
        if (posted_.size() + reserved_ >= kQueueQuota) {
            return ERROR_NOT_ENOUGH_QUOTA;
        }
        posted_.push_back(msg);
    }
    changed_.notify_all();
    return ERROR_SUCCESS;
}

size_t ThreadQueue::Reserve(size_t wanted, DWORD& error) {
    std::lock_guard lock(mutex_);
    error = ERROR_SUCCESS;
    if (closed_) {
        error = ERROR_INVALID_THREAD_ID;
        return 0;
    }
    const size_t taken = posted_.size() + reserved_;
    // A grant may be partial: with a quota of 10 and 7 taken, a wish for 5 gets 3 and
    // ERROR_SUCCESS. Testing `taken` first keeps the unsigned subtraction from wrapping.
    const size_t granted = taken >= kQueueQuota ? 0 : std::min(wanted, kQueueQuota - taken);
    if (granted == 0) {
        error = ERROR_NOT_ENOUGH_QUOTA;
    }
    reserved_ += granted;
    return granted;
}

void ThreadQueue::Release(size_t count) {
    std::lock_guard lock(mutex_);
    reserved_ -= std::min(count, reserved_);
}

// Skips the quota test, so the caller must already hold `count` slots from `Reserve`. The total
// stays level: 3 posted and 5 reserved become 5 and 3 after posting 2.
bool ThreadQueue::PostReserved(const MSG* messages, size_t count) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        posted_.insert(posted_.end(), messages, messages + count);
        reserved_ -= std::min(count, reserved_);
    }
    changed_.notify_all();
    return true;
}

DWORD ThreadQueue::Post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG msg{};
    msg.hwnd = hwnd;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = MessageTime();
    return Post(msg);
}

BOOL ResultOf(DWORD error) {
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

// False means the message was not queued and no answer will come, so waiting for one would not
// end.
bool ThreadQueue::Send(const std::shared_ptr<SentMessage>& sent) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        sent_.push_back(sent);
    }
    changed_.notify_all();
    return true;
}

// The quit is a flag, not a queue entry: it needs no free slot, and a second call before retrieval
// just replaces the exit code.
void ThreadQueue::PostQuit(int exitCode) {
    {
        std::lock_guard lock(mutex_);
        quitPosted_ = true;
        quitCode_ = exitCode;
    }
    changed_.notify_all();
}

void ThreadQueue::Answer(SentMessage& sent, LRESULT result) {
    {
        std::lock_guard lock(mutex_);
        sent.result = result;
        sent.done = true;
    }
    changed_.notify_all();
}

// Needs `lock` held and returns with it held, but releases it in between. After true, callers must
// look at the queue's state afresh.
bool ThreadQueue::HandleOneSent(std::unique_lock<std::mutex>& lock) {
    if (sent_.empty()) {
        return false;
    }
    const std::shared_ptr<SentMessage> sent = sent_.front();
    sent_.pop_front();
    // The window procedure may post, peek or send on this same queue, which would deadlock on the
    // non-recursive mutex if it were still held. The message is already popped, so a nested call
    // can't run it twice.
    lock.unlock();
    const LRESULT result = CallWindow(sent->hwnd, sent->message, sent->wParam, sent->lParam);
    sent->sender->Answer(*sent, result);
    lock.lock();
    return true;
}

bool ThreadQueue::Retrieve(MSG& out, HWND filterWindow, UINT filterMin, UINT filterMax, bool remove,
                           bool wait) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (HandleOneSent(lock)) {
            continue;
        }
        // Takes the oldest match and leaves skipped messages in place, so a filtered call can
        // overtake earlier posts.
        for (auto it = posted_.begin(); it != posted_.end(); ++it) {
            if (PassesFilter(*it, filterWindow, filterMin, filterMax)) {
                out = *it;
                if (remove) {
                    posted_.erase(it);
                }
                return true;
            }
        }
        // The quit request comes after every other message, as a thread message.
        MSG quit{};
        quit.message = WM_QUIT;
        quit.wParam = static_cast<WPARAM>(quitCode_);
        quit.time = MessageTime();
        // Like any thread message it escapes a filter for one window.
        if (quitPosted_ && PassesFilter(quit, filterWindow, filterMin, filterMax)) {
            out = quit;
            if (remove) {
                quitPosted_ = false;
            }
            return true;
        }
        if (!wait) {
            return false;
        }
        // Any change wakes this wait, even a post the filter rejects; the loop then checks
        // everything again.
        changed_.wait(lock);
    }
}

void ThreadQueue::WaitForAnswer(const SentMessage& sent) {
    std::unique_lock lock(mutex_);
    while (!sent.done) {
        // Serving incoming sends while waiting prevents a deadlock when the receiver's window
        // procedure sends back to this thread.
        if (!HandleOneSent(lock)) {
            changed_.wait(lock);
        }
    }
}

void ThreadQueue::Close() {
    std::deque<std::shared_ptr<SentMessage>> unanswered;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Setting `closed_` and emptying `sent_` under one lock means no send can slip in
        // unanswered.
        unanswered.swap(sent_);
        posted_.clear();
    }
    // Answered with 0 so that senders stop waiting, and outside the lock because `Answer` locks
    // the sender's queue, which may be this one.
    for (const auto& sent : unanswered) {
        sent->sender->Answer(*sent, 0);
    }
}

std::shared_ptr<ThreadQueue> CurrentQueue(bool create) {
    if (!t_holder.queue && create) {
        auto queue = std::make_shared<ThreadQueue>(GetCurrentThreadId());
        {
            std::lock_guard lock(g_registryMutex);
            g_queues[queue->ThreadId()] = queue;
        }
        t_holder.queue = std::move(queue);
        EnsureListener();
    }
    return t_holder.queue;
}

// The returned reference keeps the queue alive even if its thread ends; a later `Post` then
// reports ERROR_INVALID_THREAD_ID.
std::shared_ptr<ThreadQueue> FindQueue(DWORD threadId) {
    std::lock_guard lock(g_registryMutex);
    const auto it = g_queues.find(threadId);
    return it == g_queues.end() ? nullptr : it->second;
}

}  // namespace kvwin32

using kvwin32::CurrentQueue;

BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                         UINT wRemoveMsg) {
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (hWnd != nullptr && hWnd != reinterpret_cast<HWND>(static_cast<intptr_t>(-1)) &&
        !IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return CurrentQueue(true)->Retrieve(*lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax,
                                        (wRemoveMsg & PM_REMOVE) != 0, false)
               ? TRUE
               : FALSE;
}

// Has three results: -1 for bad arguments, 0 for WM_QUIT and 1 otherwise. A loop testing only for
// nonzero goes on after an error.
BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (hWnd != nullptr && hWnd != reinterpret_cast<HWND>(static_cast<intptr_t>(-1)) &&
        !IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    CurrentQueue(true)->Retrieve(*lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true, true);
    return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL WINAPI WaitMessage() {
    MSG ignored;
    // Without removal the message found stays queued for the next call; one already waiting makes
    // this return at once.
    CurrentQueue(true)->Retrieve(ignored, nullptr, 0, 0, false, true);
    return TRUE;
}

BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    // A thread of this process that has no queue also falls through to `PostToOtherProcess`, which
    // fails it with ERROR_INVALID_THREAD_ID.
    if (const auto queue = kvwin32::FindQueue(idThread)) {
        return kvwin32::ResultOf(queue->Post(nullptr, Msg, wParam, lParam));
    }
    return kvwin32::PostToOtherProcess(idThread, Msg, wParam, lParam);
}

void WINAPI PostQuitMessage(int nExitCode) {
    CurrentQueue(true)->PostQuit(nExitCode);
}

BOOL WINAPI TranslateMessage(const MSG*) {
    // No keyboard reaches hidden windows here: nothing to translate.
    return FALSE;
}
