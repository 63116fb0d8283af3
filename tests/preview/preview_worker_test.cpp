// The preview worker: jobs in posting order on one thread of its own, and
// seeks that a newer seek supersedes.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "preview/worker.hpp"

namespace quinsely::preview {
namespace {

using namespace std::chrono_literals;

TEST(PreviewWorker, RunsJobsInOrderOnOneThreadOfItsOwn) {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    {
        PreviewWorker worker;
        for (int i = 0; i < 5; ++i) {
            worker.post([&, i](const std::atomic<bool>&) {
                std::lock_guard lock(mutex);
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
        }
        // Ending runs what is queued, then the last job on the same thread.
        worker.set_last([&] {
            std::lock_guard lock(mutex);
            order.push_back(99);
            threads.push_back(std::this_thread::get_id());
        });
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
    for (const auto& id : threads) {
        EXPECT_EQ(id, threads.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(PreviewWorker, ANewerSeekSupersedesQueuedAndRunningSeeks) {
    PreviewWorker worker;
    std::promise<void> running;
    std::promise<void> all_posted;
    std::promise<bool> first_cancelled;
    std::vector<std::string> answers;
    std::mutex mutex;
    const auto answer = [&](std::string text) {
        std::lock_guard lock(mutex);
        answers.push_back(std::move(text));
    };

    auto all_posted_future = all_posted.get_future();
    // The first seek waits until it is superseded (bounded, so a fault fails
    // the test rather than hanging it).
    worker.post_seek(
        [&](const std::atomic<bool>& cancel) {
            running.set_value();
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (!cancel && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(1ms);
            first_cancelled.set_value(cancel.load());
            // Held until the test has queued everything, so nothing queued runs early.
            all_posted_future.wait_for(10s);
        },
        [&] { answer("first superseded"); });
    running.get_future().wait();
    // Queued behind it: a stop (never superseded) and a second seek.
    worker.post([&](const std::atomic<bool>&) { answer("stop"); });
    worker.post_seek([&](const std::atomic<bool>&) { answer("second ran"); },
                     [&] { answer("second superseded"); });
    std::promise<void> third_done;
    worker.post_seek(
        [&](const std::atomic<bool>& cancel) {
            answer(cancel ? "third cancelled" : "third ran");
            third_done.set_value();
        },
        [&] { answer("third superseded"); });
    all_posted.set_value();

    auto cancelled = first_cancelled.get_future();
    ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(cancelled.get());
    ASSERT_EQ(third_done.get_future().wait_for(5s), std::future_status::ready);
    std::lock_guard lock(mutex);
    EXPECT_EQ(answers, (std::vector<std::string>{"second superseded", "stop", "third ran"}));
}

}  // namespace
}  // namespace quinsely::preview
