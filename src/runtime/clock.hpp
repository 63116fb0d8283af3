// Time as the agent's timers read it. Every time-dependent rule takes a Clock,
// so tests can run hours of back-off or polling in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

namespace quinsely::runtime {

class Clock {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;
    using Duration = std::chrono::nanoseconds;

    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    virtual WallTime wall_now() const = 0;
    // Sleeps for `duration`; returns false when `stop` was requested first.
    virtual bool sleep_for(Duration duration, std::stop_token stop = {}) = 0;
};

class RealClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    bool sleep_for(Duration duration, std::stop_token stop = {}) override;
};

// The process's real clock.
std::shared_ptr<Clock> real_clock();

// A clock that moves only when told. With `auto_advance` every sleep moves
// time forward by its own length and returns at once; without it a sleeper
// waits until `advance` carries time past its deadline (or it is stopped).
class ManualClock final : public Clock {
public:
    explicit ManualClock(bool auto_advance = true,
                         WallTime wall_start = WallTime(std::chrono::milliseconds(1'700'000'000'000)));

    Instant now() const override;
    WallTime wall_now() const override;
    bool sleep_for(Duration duration, std::stop_token stop = {}) override;

    void advance(Duration duration);
    // Total virtual time slept by all sleepers so far.
    Duration slept() const;
    // Number of sleepers currently waiting (only without auto-advance).
    int waiting() const;
    // Blocks (in real time) until at least `count` sleepers are waiting.
    void wait_for_sleepers(int count) const;

private:
    const bool auto_advance_;
    const Instant start_;
    const WallTime wall_start_;
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    Duration elapsed_{0};
    Duration slept_{0};
    int waiting_ = 0;
};

// Milliseconds since the Unix epoch: 0 before the epoch, saturating at the top.
std::uint64_t unix_millis(Clock::WallTime time);

}  // namespace quinsely::runtime
