// The thread of the services window's manager calls: its jobs run in order on one thread
// that is not the caller's, a Stop drops what has not begun, a stop begun returns at once
// (the window begins both of its workers' stops, then waits for them together), and a Stop
// while a job hangs gives up after its wait and leaves the thread to finish by itself with
// what it owns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "servicesui/ServicesWorker.h"

namespace {

using namespace std::chrono_literals;
using servicesui::ServicesController;
using servicesui::ServicesWorker;

TEST(ServicesWorkerTest, JobsRunInOrderOnOneThreadOfTheirOwn) {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::promise<void> last;
    {
        ServicesWorker worker;
        for (int i = 0; i < 50; ++i) {
            worker.Post([&, i](ServicesController& controller) {
                std::lock_guard lock(mutex);
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
                EXPECT_FALSE(controller.Connected());
            });
        }
        worker.Post([&](ServicesController&) { last.set_value(); });
        ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready)
            << "waited 10 s for 51 jobs";
        EXPECT_TRUE(worker.Stop(2s));
    }
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_EQ(threads[i], threads[0]);
    }
    EXPECT_NE(threads[0], std::this_thread::get_id());
}

// BeginStop drops the jobs not begun and returns while the job under way still runs; the
// Stop that follows waits for that job only.
TEST(ServicesWorkerTest, ABegunStopDropsWhatWaitsAndReturnsAtOnce) {
    std::promise<void> started;
    std::promise<void> release;
    std::atomic<bool> droppedRan{false};
    std::atomic<bool> finished{false};
    ServicesWorker worker;
    worker.Post([&](ServicesController&) {
        started.set_value();
        release.get_future().wait();
        finished = true;
    });
    worker.Post([&droppedRan](ServicesController&) { droppedRan = true; });
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    auto begun = std::async(std::launch::async, [&worker] { worker.BeginStop(); });
    const bool returned = begun.wait_for(10s) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(returned) << "BeginStop waited for the job under way";
    EXPECT_TRUE(worker.Stop(10s));
    EXPECT_TRUE(finished);
    EXPECT_FALSE(droppedRan);
}

// A job that hangs (a start that waits for its program, a machine that does not answer):
// Stop gives up after its wait, drops the jobs behind it and posts after it, and the job,
// once it returns, still has its controller and what it holds.
TEST(ServicesWorkerTest, AStopWhileAJobHangsLeavesTheThreadToFinish) {
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto held = std::make_shared<std::atomic<int>>(0);
    std::atomic<bool> droppedRan{false};
    // Held by the job too: it is set while the test may be on its way out.
    auto finished = std::make_shared<std::promise<void>>();
    auto worker = std::make_unique<ServicesWorker>();
    worker->Post([&started, released, held, finished](ServicesController& controller) {
        started.set_value();
        released.wait();
        // Touches what it owns after its worker has gone.
        held->store(controller.Connected() ? 2 : 1);
        finished->set_value();
    });
    worker->Post([&droppedRan](ServicesController&) { droppedRan = true; });
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready)
        << "waited 10 s for the first job to begin";

    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(worker->Stop(200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
    worker->Post([&droppedRan](ServicesController&) { droppedRan = true; });
    worker.reset();

    std::future<void> done = finished->get_future();
    release.set_value();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready)
        << "waited 10 s for the hung job to finish";
    EXPECT_EQ(held->load(), 1);
    // The thread ends by itself; what it dropped never ran.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(droppedRan);
}

}  // namespace
