// The retry pacer of one operation: 180 s from creation for all attempts,
// pauses from 500 ms doubling up to 10 s, and a give-up decided before a pause
// so the operation never sleeps past its deadline.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "error/error.hpp"
#include "runtime/clock.hpp"

namespace quinsely::api {

class Backoff {
  public:
    static constexpr std::chrono::seconds kBudget{180};
    static constexpr std::chrono::milliseconds kFirstDelay{500};
    static constexpr std::chrono::seconds kMaxDelay{10};

    // Once `no_retry` is requested (the capture the operation serves is
    // ending), the operation gives up instead of pausing for another attempt.
    explicit Backoff(std::string label,
                     std::shared_ptr<runtime::Clock> clock = runtime::real_clock(),
                     std::stop_token no_retry = {});

    // Gives up ("{label} could not reach the server for 180s") when the next
    // pause would end past the deadline, and ("{label} gave up: the capture
    // was stopped before the service answered") once no retry is wanted;
    // otherwise logs the retry, pauses and lengthens the next pause.
    Result<void> wait();

    const std::string& label() const { return label_; }
    runtime::Clock::Instant deadline() const { return deadline_; }
    runtime::Clock::Duration delay() const { return delay_; }

  private:
    std::string label_;
    std::shared_ptr<runtime::Clock> clock_;
    std::stop_token no_retry_;
    runtime::Clock::Instant deadline_;
    runtime::Clock::Duration delay_ = kFirstDelay;
};

}  // namespace quinsely::api
