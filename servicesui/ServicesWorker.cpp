/*
 * Runs posted jobs one after another on a single thread that owns the controller. Post only
 * queues; Loop calls each job with the mutex released, so Post and BeginStop never wait for a
 * running one. Stop then joins the thread or, past the wait, detaches it.
 */
#include "servicesui/ServicesWorker.h"

#include <utility>

namespace servicesui {

// The thread captures a copy of shared_ and not this, so a detached thread keeps its state after
// the worker is gone.
ServicesWorker::ServicesWorker()
    : shared_(std::make_shared<Shared>()), thread_([shared = shared_] { Loop(shared); }) {}

ServicesWorker::~ServicesWorker() {
    Stop(kStopWait);
}

void ServicesWorker::Loop(const std::shared_ptr<Shared>& shared) {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(shared->mutex);
            shared->changed.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
            // Tested before the queue is touched: a stop can wake the thread with no jobs, and
            // front() needs one.
            if (shared->stopping) {
                break;
            }
            job = std::move(shared->jobs.front());
            shared->jobs.pop_front();
        }
        job(shared->controller);
    }
    // The controller closes its handles with the last reference: here when Stop has given up
    // waiting, else in Stop's thread after the join.
    std::lock_guard lock(shared->mutex);
    shared->finished = true;
    shared->changed.notify_all();
}

void ServicesWorker::Post(Job job) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) {
        return;
    }
    shared_->jobs.push_back(std::move(job));
    shared_->changed.notify_all();
}

void ServicesWorker::BeginStop() {
    if (stopping_) {
        return;
    }
    stopping_ = true;
    std::deque<Job> dropped;  // destroyed outside the lock: what they hold may be large
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        dropped.swap(shared_->jobs);
    }
    shared_->changed.notify_all();
}

bool ServicesWorker::Stop(std::chrono::milliseconds wait) {
    // A later call, such as the destructor's after Shutdown, gets the first result without
    // waiting.
    if (stopped_) {
        return ended_;
    }
    BeginStop();
    stopped_ = true;
    bool finished = false;
    {
        std::unique_lock lock(shared_->mutex);
        finished = shared_->changed.wait_for(lock, wait, [&] { return shared_->finished; });
    }
    if (finished) {
        thread_.join();
        ended_ = true;
    } else {
        thread_.detach();
    }
    return ended_;
}

}  // namespace servicesui
