// The user part of the Linux layer: thread message queues, windows and the listener that
// takes posts from other processes.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include "win32/win32.h"

namespace kvwin32 {

// Past this many waiting posted messages a post fails with ERROR_NOT_ENOUGH_QUOTA. Slots
// reserved for another process's sender (its credit) count as taken.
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
    // Sets aside up to `wanted` free slots for posts that are on their way from another
    // process. Gives the number set aside (0 when the queue is full) or, in `error`, why
    // none can be (the queue is closed).
    size_t Reserve(size_t wanted, DWORD& error);
    // Gives back slots set aside and not used.
    void Release(size_t count);
    // Adds messages that arrive on reserved slots, one slot each, in order. Gives false
    // when the queue has closed meanwhile (the messages go with it).
    bool PostReserved(const MSG* messages, size_t count);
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
    size_t reserved_ = 0;  // slots set aside for posts on their way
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

// The directory under which every user's listener directory lies.
std::string ListenerBase();
// This user's listener directory, made when missing; false with a reason when there is
// none that only this user may create names in.
bool OwnListenerDirectory(std::string& directory, std::string& error);
// The directories where a process of `uid` may listen: the ones that `uid` owns and nobody
// else may enter, the plain name first.
std::vector<std::string> ListenerDirectoriesOf(uid_t uid);
// The name of a process's listener inside its user's directory.
std::string ListenerName(pid_t pid);

// Cross-process posts: makes sure this process listens for them (once per process).
void EnsureListener();
// Posts to a thread of another process; sets the last error and gives FALSE on failure.
BOOL PostToOtherProcess(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace kvwin32
