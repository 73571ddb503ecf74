// The user part of the Linux layer: thread message queues, windows and the listener that
// takes posts from other processes.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "win32/win32.h"

namespace kvwin32 {

// Past this many waiting posted messages a post fails with ERROR_NOT_ENOUGH_QUOTA.
constexpr size_t kQueueQuota = 10000;

class ThreadQueue;

// A message sent from another thread, waiting to be handled inside the owner's retrieval.
struct SentMessage {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    bool done = false;                    // guarded by the sender's queue mutex
    std::shared_ptr<ThreadQueue> sender;  // woken when done
};

class ThreadQueue {
  public:
    explicit ThreadQueue(DWORD threadId) : threadId_(threadId) {}

    DWORD ThreadId() const { return threadId_; }

    // Adds a posted message; the Windows error code on failure, 0 on success.
    DWORD Post(const MSG& msg);
    // The same for a message made of its parts, stamped with the current time.
    DWORD Post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    // Queues a message sent from another thread; false when the queue is closed.
    bool Send(const std::shared_ptr<SentMessage>& sent);
    void PostQuit(int exitCode);
    // Marks a sent message done and wakes its sender, who waits on this queue.
    void Answer(SentMessage& sent, LRESULT result);

    // Takes the next message that passes the filter. Sent messages are handled on the
    // way. Waits when `wait` is set and nothing is there; else gives false.
    bool Retrieve(MSG& out, HWND filterWindow, UINT filterMin, UINT filterMax, bool remove,
                  bool wait);
    // Waits until `sent` is done, handling messages sent to this thread meanwhile.
    void WaitForAnswer(const SentMessage& sent);
    // The thread is ending: refuse new messages and answer every waiting sender.
    void Close();

  private:
    bool HandleOneSent(std::unique_lock<std::mutex>& lock);

    const DWORD threadId_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<MSG> posted_;
    std::deque<std::shared_ptr<SentMessage>> sent_;
    bool quitPosted_ = false;
    int quitCode_ = 0;
    bool closed_ = false;
};

// FALSE with `error` as the last error, or TRUE when `error` is ERROR_SUCCESS.
BOOL ResultOf(DWORD error);

// The calling thread's queue; created on demand, else null when it has none.
std::shared_ptr<ThreadQueue> CurrentQueue(bool create);
// The queue of a thread of this process, or null.
std::shared_ptr<ThreadQueue> FindQueue(DWORD threadId);

// Calls the window procedure for a message to a window owned by the calling thread.
LRESULT CallWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The thread ends: its windows go with it.
void DestroyThreadWindows(DWORD threadId);

// Cross-process posts: makes sure this process listens for them (once per process).
void EnsureListener();
// Posts to a thread of another process; sets the last error and gives FALSE on failure.
BOOL PostToOtherProcess(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace kvwin32
