// Waiting in the framework tests: always for a condition, never for a fixed time, and
// never without a deadline, so that a fault fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kvtest {

// Long enough for a loaded machine running under a sanitizer or Wine; reached only when
// something is wrong.
constexpr std::chrono::seconds kDeadline{20};

// For conditions that nobody announces (a state another thread moves): looks again after
// every short pause until `condition` holds or the deadline passes; gives its last answer.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = kDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A one-way flag that one thread raises and others wait for.
class Signal {
  public:
    void Raise() {
        {
            std::lock_guard lock(mutex_);
            raised_ = true;
        }
        changed_.notify_all();
    }
    void Lower() {
        std::lock_guard lock(mutex_);
        raised_ = false;
    }
    bool Raised() {
        std::lock_guard lock(mutex_);
        return raised_;
    }
    // True once raised; false when the deadline passed first.
    bool Wait(std::chrono::milliseconds limit = kDeadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return raised_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

}  // namespace kvtest
