#include "runtime/Threads.h"

namespace kv {

TThread::TThread() = default;

TThread::~TThread() {
    if (thread_.joinable()) {
        Terminate();
        thread_.join();
    }
}

void TThread::Start() {
    std::promise<DWORD> started;
    std::promise<void> released;
    std::future<DWORD> id = started.get_future();
    // The new thread owns its promise, so nothing it touches lives on this stack.
    thread_ = std::thread([this, started = std::move(started),
                           go = released.get_future()]() mutable { Run(started, go); });
    threadId_ = id.get();
    if (freeOnTerminate_) {
        thread_.detach();
    }
    // Only now may Execute run: a self-freeing thread must not delete the object while
    // this function still uses it.
    released.set_value();
}

void TThread::Run(std::promise<DWORD>& started, std::future<void>& go) {
    const bool freeOnTerminate = freeOnTerminate_;
    started.set_value(GetCurrentThreadId());
    go.wait();
    try {
        Execute();
    } catch (...) {
        fatalException_ = std::current_exception();
    }
    finished_ = true;
    if (freeOnTerminate) {
        delete this;
    }
}

int TThread::WaitFor() {
    if (thread_.joinable()) {
        thread_.join();
    }
    return ReturnValue;
}

}  // namespace kv
