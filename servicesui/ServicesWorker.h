// The thread on which the services window makes its manager calls. It owns the window's
// ServicesController and runs the jobs posted to it one at a time, in order, so that the
// controller is only ever used from that thread; each job hands its result back on its own
// (the window's ResultSink). A call that hangs holds up the jobs behind it, never the caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "servicesui/ServicesModel.h"

namespace servicesui {

class ServicesWorker {
  public:
    using Job = std::function<void(ServicesController&)>;

    ServicesWorker();
    // Stop with a short wait (see kStopWait).
    ~ServicesWorker();
    ServicesWorker(const ServicesWorker&) = delete;
    ServicesWorker& operator=(const ServicesWorker&) = delete;

    // Queues a job; one posted after Stop is dropped.
    void Post(Job job);

    // Drops the jobs not begun and tells the thread to end after the one under way, without
    // waiting: several workers begin their stops so, then wait for them in one wait.
    void BeginStop();
    // Begins the stop and waits up to `wait` for the job under way. True when the thread
    // has ended; false when a call still hangs: the thread is then left to end by itself
    // (it owns the controller and what the jobs hold), and the process had better not wait
    // for it at its exit either.
    bool Stop(std::chrono::milliseconds wait);

    // How long the destructor waits for a call under way. The window stops its workers
    // together within it, so that its exit, Qt's included, stays within 2 s.
    static constexpr std::chrono::milliseconds kStopWait{1000};

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Job> jobs;
        bool stopping = false;
        bool finished = false;
        ServicesController controller;
    };
    static void Loop(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    bool stopping_ = false;  // BeginStop has run
    bool stopped_ = false;   // Stop has run: the thread was joined or left
    bool ended_ = false;
};

}  // namespace servicesui
