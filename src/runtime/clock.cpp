/*
 * Implements the real clock over steady and system time, and a manual clock whose time is a start
 * point plus an elapsed duration that sleeps and advance move under one mutex. Its condition
 * variable wakes both sleepers waiting on a deadline and tests waiting for sleepers to appear.
 */
#include "runtime/clock.hpp"

#include <limits>

namespace quinsely::runtime {

bool RealClock::sleep_for(Duration duration, std::stop_token stop) {
    if (!stop.stop_possible()) {
        std::this_thread::sleep_for(duration);
        return true;
    }
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // The predicate never holds, so wait_for returns false on both timeout and stop;
    // stop_requested then tells the two apart, giving true only for a full sleep.
    return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

std::shared_ptr<Clock> real_clock() {
    // One instance, made on first use, shared by every caller.
    static const auto clock = std::make_shared<RealClock>();
    return clock;
}

ManualClock::ManualClock(bool auto_advance, WallTime wall_start)
    : auto_advance_(auto_advance), start_(std::chrono::steady_clock::now()), wall_start_(wall_start) {}

Clock::Instant ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return start_ + elapsed_;
}

Clock::WallTime ManualClock::wall_now() const {
    std::lock_guard lock(mutex_);
    return wall_start_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

bool ManualClock::sleep_for(Duration duration, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // A stop already requested returns false without moving time.
    if (stop.stop_requested()) return false;
    if (auto_advance_) {
        elapsed_ += duration;
        slept_ += duration;
        changed_.notify_all();
        return true;
    }
    // The deadline counts in elapsed time: sleeping 5 s from 0 returns only once advance brings
    // elapsed to 5 s, e.g. after advance(3 s) and then advance(2 s).
    const Duration deadline = elapsed_ + duration;
    ++waiting_;
    // Notifies so wait_for_sleepers sees the new sleeper.
    changed_.notify_all();
    const bool reached = changed_.wait(lock, stop, [&] { return elapsed_ >= deadline; });
    --waiting_;
    // A stopped sleep adds nothing to slept_.
    if (reached) slept_ += duration;
    return reached;
}

void ManualClock::advance(Duration duration) {
    std::lock_guard lock(mutex_);
    elapsed_ += duration;
    changed_.notify_all();
}

Clock::Duration ManualClock::slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
}

int ManualClock::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void ManualClock::wait_for_sleepers(int count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
}

std::uint64_t unix_millis(Clock::WallTime time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    // Times at or before the epoch give 0.
    if (ms.count() <= 0) return 0;
    return static_cast<std::uint64_t>(ms.count());
}

}  // namespace quinsely::runtime
