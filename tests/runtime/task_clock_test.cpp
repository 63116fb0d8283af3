/*
 * Tests task spawning and the clocks. A `Runtime` runs spawned work and hands back a join handle
 * that carries either the result or an error made from a thrown exception, and `wait_idle` waits
 * for all work to end. `ManualClock` keeps virtual time. By default a sleep advances that time at
 * once; when it is built with false, sleepers block until `advance` reaches their deadline.
 * `RealClock` sleeps in real time, and with both clocks a stop token cuts a sleep short.
 * `unix_millis` clamps times before the epoch to zero.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quinsely::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, JoinCarriesValueOrPanic) {
    Runtime rt;
    // `spawn_blocking` of a void function joins to a truthy result with no value inside.
    auto value = rt.spawn([] { return 42; });
    auto nothing = rt.spawn_blocking([] {});
    auto panics = rt.spawn([]() -> int { throw std::logic_error("boom"); });
    EXPECT_EQ(value.join(), 42);
    EXPECT_TRUE(nothing.join());
    auto failed = panics.join();
    ASSERT_FALSE(failed);
    // A thrown exception is turned into the error "task panicked: " followed by its `what()` text.
    EXPECT_EQ(failed.error().text(), "task panicked: boom");
    EXPECT_TRUE(rt.wait_idle(5s));
}

TEST(Runtime, DroppedHandleStillRunsToTheEnd) {
    Runtime rt;
    std::atomic<bool> ran{false};
    // The handle is dropped at once, yet `wait_idle` still waits for this task, and the task still
    // runs.
    rt.spawn([&] {
        std::this_thread::sleep_for(5ms);
        ran = true;
    });
    EXPECT_TRUE(rt.wait_idle(5s));
    EXPECT_TRUE(ran);
}

TEST(Runtime, JoinForTimesOutWhileRunning) {
    Runtime rt;
    std::atomic<bool> release{false};
    auto handle = rt.spawn([&] {
        while (!release) std::this_thread::sleep_for(1ms);
        return 1;
    });
    // A timed-out `join_for` leaves the handle usable: the later `join` still returns the value.
    EXPECT_FALSE(handle.join_for(5ms));
    EXPECT_FALSE(handle.is_finished());
    release = true;
    EXPECT_EQ(handle.join(), 1);
}

TEST(ManualClock, AutoAdvanceSleepsInstantly) {
    ManualClock clock;
    const auto start = clock.now();
    const auto wall = clock.wall_now();
    const auto real_start = std::chrono::steady_clock::now();
    // Auto-advance makes each sleep return true at once, and the slept time is added to `now`,
    // `wall_now` and `slept`.
    EXPECT_TRUE(clock.sleep_for(6h));
    EXPECT_TRUE(clock.sleep_for(500ms));
    EXPECT_EQ(clock.now() - start, 6h + 500ms);
    EXPECT_EQ(clock.wall_now() - wall, 6h + 500ms);
    EXPECT_EQ(clock.slept(), 6h + 500ms);
    // Under a second of real time for 6.5 h of sleep shows that no real waiting took place.
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 1s);
}

TEST(ManualClock, WaitingSleeperWakesWhenTimeIsAdvanced) {
    ManualClock clock(false);
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        EXPECT_TRUE(clock.sleep_for(10s));
        woke = true;
    });
    // Blocks until one thread is asleep, so the advances below cannot land before its deadline is
    // set.
    clock.wait_for_sleepers(1);
    clock.advance(9s);
    // At 9 s of 10 s the sleeper must still be blocked; the short real pause gives a wrong early
    // wake-up a chance to show.
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(woke);
    // The total now reaches 10 s, the sleeper's deadline, so it wakes and `join` returns.
    clock.advance(1s);
    sleeper.join();
    EXPECT_TRUE(woke);
}

TEST(ManualClock, StopEndsTheSleep) {
    ManualClock clock(false);
    std::stop_source stop;
    // A stop request ends the hour-long virtual sleep, and `sleep_for` then returns false.
    std::thread sleeper([&] { EXPECT_FALSE(clock.sleep_for(1h, stop.get_token())); });
    clock.wait_for_sleepers(1);
    stop.request_stop();
    sleeper.join();
}

TEST(RealClock, StopEndsTheSleepEarly) {
    RealClock clock;
    std::stop_source stop;
    const auto start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(10ms);
        stop.request_stop();
    });
    EXPECT_FALSE(clock.sleep_for(1h, stop.get_token()));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // With no stop token, a short sleep runs to its end and returns true.
    EXPECT_TRUE(clock.sleep_for(1ms));
}

TEST(UnixMillis, ZeroBeforeEpoch) {
    using WallTime = Clock::WallTime;
    // The result is unsigned, and any time at or before the epoch maps to 0.
    EXPECT_EQ(unix_millis(WallTime(std::chrono::milliseconds(-5))), 0u);
    EXPECT_EQ(unix_millis(WallTime(std::chrono::milliseconds(0))), 0u);
    EXPECT_EQ(unix_millis(WallTime(std::chrono::milliseconds(1'700'000'000'123))), 1'700'000'000'123u);
}

}  // namespace
}  // namespace quinsely::runtime
