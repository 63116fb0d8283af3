/*
 * The clock measures real steady time since it was built, multiplies it by the speedup, and adds
 * the result to both starting points; sleeps divide the requested span by the speedup and wait on
 * a real clock.
 */
#include "support/scaled_clock.hpp"

namespace quinsely::testing {

ScaledClock::ScaledClock(double speedup)
    : speedup_(speedup),
      start_(std::chrono::steady_clock::now()),
      wall_start_(std::chrono::system_clock::now()) {}

runtime::Clock::Duration ScaledClock::scaled_elapsed() const {
    const auto real = std::chrono::steady_clock::now() - start_;
    return std::chrono::duration_cast<Duration>(real * speedup_);
}

runtime::Clock::Instant ScaledClock::now() const {
    return start_ + scaled_elapsed();
}

runtime::Clock::WallTime ScaledClock::wall_now() const {
    return wall_start_ + std::chrono::duration_cast<WallTime::duration>(scaled_elapsed());
}

bool ScaledClock::sleep_for(Duration duration, std::stop_token stop) {
    // At speedup 10, a 5 s sleep waits 500 real milliseconds; the real clock's answer and its stop
    // handling pass through unchanged.
    return real_.sleep_for(std::chrono::duration_cast<Duration>(duration / speedup_), stop);
}

}  // namespace quinsely::testing
