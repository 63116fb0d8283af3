// A clock that runs faster than real time by a fixed factor: sleeps are that
// much shorter and elapsed time that much longer, so real requests and
// back-off pauses keep their proportions while a soak run stays short.
#pragma once

#include "runtime/clock.hpp"

namespace quinsely::testing {

class ScaledClock final : public runtime::Clock {
  public:
    explicit ScaledClock(double speedup);

    Instant now() const override;
    WallTime wall_now() const override;
    bool sleep_for(Duration duration, std::stop_token stop = {}) override;

  private:
    Duration scaled_elapsed() const;

    const double speedup_;
    const Instant start_;
    const WallTime wall_start_;
    runtime::RealClock real_;
};

}  // namespace quinsely::testing
