/*
 * Tests the runtime's channel and watch pairs. A channel is a queue between sender copies and one
 * receiver: it reports closed once every sender is gone and the queue is drained, and `recv` also
 * ends on a stop request. `recv_for` tells a timeout, a value and a closed channel apart. A watch
 * holds one latest value that any number of receiver copies can wait on and read, and it outlives
 * the side that went away.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/watch.hpp"

namespace quinsely::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ClosesWhenEverySenderIsGoneAfterDraining) {
    auto [tx, rx] = channel<int>();
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        // Each producer captures its own copy of the sender, so the channel stays open until all
        // four threads have finished.
        producers.emplace_back([tx = tx, p] {
            for (int i = 0; i < 1000; ++i) tx.send(p * 1000 + i);
        });
    }
    // Closing the test's own sender leaves the four copies as the only senders; the loop below
    // then ends only after they are all gone and every value has been received.
    tx.close();
    std::vector<int> last(4, -1);
    int count = 0;
    while (auto v = rx.recv()) {
        // Values encode sender and index as p * 1000 + i, so 2345 comes from sender 2 at index
        // 345.
        const int p = *v / 1000;
        EXPECT_GT(*v % 1000, last[p]);  // per-sender order kept
        last[p] = *v % 1000;
        ++count;
    }
    // The receive loop has already seen the channel close, so every producer has finished sending
    // when these joins run.
    for (auto& t : producers) t.join();
    EXPECT_EQ(count, 4000);
    EXPECT_TRUE(rx.is_closed());
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
    auto [tx, rx] = channel<std::string>();
    EXPECT_TRUE(tx.send("a"));
    rx.close();
    // With the receiver closed, `send` returns false and the sender also reports the channel
    // closed.
    EXPECT_FALSE(tx.send("b"));
    EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, RecvForTellsTimeoutFromClosed) {
    auto [tx, rx] = channel<int>();
    RecvStatus status;
    // With a live sender and nothing queued, the wait runs out and the status is Timeout.
    EXPECT_FALSE(rx.recv_for(5ms, &status));
    EXPECT_EQ(status, RecvStatus::Timeout);
    tx.send(1);
    EXPECT_EQ(rx.recv_for(5ms, &status), 1);
    EXPECT_EQ(status, RecvStatus::Value);
    tx.close();
    // The long timeout shows that the Closed status comes from the close, not from the timer.
    EXPECT_FALSE(rx.recv_for(5s, &status));
    EXPECT_EQ(status, RecvStatus::Closed);
}

TEST(Channel, BlockedReceiverWakesOnLastSenderDrop) {
    auto [tx, rx] = channel<int>();
    // The moved sender is the only one, so its close is the last sender drop that must wake the
    // blocked `recv`.
    std::thread dropper([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(10ms);
        tx.close();
    });
    EXPECT_FALSE(rx.recv());
    dropper.join();
}

TEST(Channel, RecvReturnsOnStopRequest) {
    auto [tx, rx] = channel<int>();
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(10ms);
        stop.request_stop();
    });
    // No sender ever closes here; only the stop token can end this `recv`, which then returns
    // empty.
    EXPECT_FALSE(rx.recv(stop.get_token()));
    stopper.join();
}

TEST(Watch, SeveralWaitersSeeTheNewValue) {
    auto [tx, rx] = watch<int>(0);
    std::vector<std::thread> waiters;
    std::atomic<int> seen_sum{0};
    for (int i = 0; i < 3; ++i) {
        // Each waiter has its own receiver copy, and `changed` blocks until a new value is sent;
        // three waiters each adding 7 give 21.
        waiters.emplace_back([rx = rx, &seen_sum]() mutable {
            if (rx.changed()) seen_sum += rx.borrow();
        });
    }
    // Gives the waiters time to start waiting before the value is sent.
    std::this_thread::sleep_for(5ms);
    tx.send(7);
    for (auto& w : waiters) w.join();
    EXPECT_EQ(seen_sum, 21);
}

TEST(Watch, SenderGoneEndsWaitAndKeepsLastValue) {
    auto [tx, rx] = watch<std::string>("a");
    tx.send("b");
    EXPECT_TRUE(rx.changed());
    // `borrow_and_update` marks "b" as seen, so the next `changed` has no new value to report.
    EXPECT_EQ(rx.borrow_and_update(), "b");
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.changed());
    EXPECT_FALSE(rx.sender_alive());
    EXPECT_EQ(rx.borrow(), "b");
}

TEST(Watch, SendReportsWhetherAnyoneListens) {
    auto [tx, rx] = watch<int>(0);
    EXPECT_TRUE(tx.send(1));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(2));
    // The sender keeps the value it sent even though no receiver was left to take it.
    EXPECT_EQ(tx.borrow(), 2);
}

}  // namespace
}  // namespace quinsely::runtime
