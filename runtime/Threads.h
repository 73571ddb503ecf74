// The thread class: Execute runs on a thread of its own once Start is called.
#pragma once

#include <atomic>
#include <exception>
#include <future>
#include <thread>

#include "runtime/Objects.h"

namespace kv {

class TThread : public TObject {
  public:
    TThread();
    // Asks the thread to end and waits for it, unless it frees itself.
    ~TThread() override;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts Execute on a new thread; returns once the thread's id is known. A derived
    // class that starts at once calls this last in its own constructor, so that the
    // thread never sees a half-built object.
    void Start();
    // Sets Terminated; Execute is expected to look at it and return.
    void Terminate() { terminated_ = true; }
    bool Terminated() const { return terminated_; }
    bool Finished() const { return finished_; }
    // Waits until Execute has returned; gives ReturnValue.
    int WaitFor();
    DWORD ThreadID() const { return threadId_; }
    // When set before Start, the object deletes itself after Execute; nobody may touch
    // it afterwards.
    void SetFreeOnTerminate(bool value) { freeOnTerminate_ = value; }
    // What escaped Execute, if anything.
    std::exception_ptr FatalException() const { return fatalException_; }

  protected:
    virtual void Execute() = 0;
    int ReturnValue = 0;

  private:
    void Run(std::promise<DWORD>& started, std::future<void>& go);

    std::thread thread_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    DWORD threadId_ = 0;
    bool freeOnTerminate_ = false;
    std::exception_ptr fatalException_;
};

}  // namespace kv
