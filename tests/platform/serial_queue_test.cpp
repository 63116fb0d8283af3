/*
 * Tests SerialQueue: tasks posted with post run one at a time, in posting order, on a single
 * thread other than the poster's. close refuses further posts, drops tasks that have not started
 * and returns only after the running task ends. The tests use atomics and wait_until polling to
 * watch the queue's thread without racing it.
 */
#include "platform/serial_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixtures.hpp"

namespace quinsely::platform {
namespace {

using test::wait_until;

// The first task blocks until `release` is set, so the second is still waiting when close starts;
// `started` counts how many tasks ever ran.
TEST(SerialQueue, ClosingDropsWhatHasNotStartedAndWaitsForTheRunningTask) {
    SerialQueue queue("test-queue");
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    std::atomic<bool> first_done{false};
    ASSERT_TRUE(queue.post([&] {
        ++started;
        ASSERT_TRUE(wait_until([&] { return release.load(); }));
        first_done = true;
    }));
    ASSERT_TRUE(queue.post([&] { ++started; }));
    // Waits until the first task is running before closing, so the second is known not to have
    // started.
    ASSERT_TRUE(wait_until([&] { return started == 1; }));

    std::atomic<bool> closed{false};
    // close runs on its own thread because it blocks until the first task ends, which needs
    // `release` from this thread.
    std::thread closer([&] {
        queue.close();
        closed = true;
    });
    // Closed (posting refused) while the first task still runs: the second
    // one is dropped, and close waits for the first.
    ASSERT_TRUE(wait_until([&] { return !queue.post([] {}); }));
    // Posting is already refused, yet close has not returned, because the first task is still
    // held.
    EXPECT_FALSE(closed);
    release = true;
    closer.join();
    EXPECT_TRUE(first_done);
    EXPECT_EQ(started, 1) << "a task that had not started ran after close";
}

// `order` needs no lock: every task runs on the queue's one thread, and wait_until plus close
// order the reads after the writes.
TEST(SerialQueue, TasksRunInOrderOnOneThreadOfTheirOwn) {
    SerialQueue queue("test-queue");
    std::vector<int> order;
    std::atomic<int> done{0};
    std::thread::id first_thread, last_thread;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(queue.post([&, i] {
            if (i == 0) first_thread = std::this_thread::get_id();
            if (i == 4) last_thread = std::this_thread::get_id();
            order.push_back(i);
            ++done;
        }));
    }
    ASSERT_TRUE(wait_until([&] { return done == 5; }));
    queue.close();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(first_thread, last_thread);
    EXPECT_NE(first_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace quinsely::platform
