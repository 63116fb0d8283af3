/*
 * Paces the retries of one operation against a deadline fixed at construction: each wait() checks
 * for a stop, then the remaining budget, then sleeps and doubles the pause.
 */
#include "api/backoff.hpp"

#include <algorithm>

#include "logging/log.hpp"

namespace quinsely::api {

namespace {
constexpr const char* kTarget = "quinsely_desktop::api";
}

Backoff::Backoff(std::string label, std::shared_ptr<runtime::Clock> clock, std::stop_token no_retry)
    : label_(std::move(label)),
      clock_(clock ? std::move(clock) : runtime::real_clock()),
      no_retry_(std::move(no_retry)),
      deadline_(clock_->now() + kBudget) {}

Result<void> Backoff::wait() {
    const auto given_up = [&] {
        return fail(
            fmt::format("{} gave up: the capture was stopped before the service answered", label_));
    };
    if (no_retry_.stop_requested()) return given_up();
    if (clock_->now() + delay_ > deadline_) {
        return fail(fmt::format("{} could not reach the server for {}s", label_, kBudget.count()));
    }
    QLOG_WARN(kTarget, "{} failed, retrying in {}ms", label_,
              std::chrono::duration_cast<std::chrono::milliseconds>(delay_).count());
    // A false return from the sleep is treated as the stop.
    if (!clock_->sleep_for(delay_, no_retry_)) return given_up();
    // Pauses run 500, 1000, 2000, 4000 and 8000 ms, then 10 s each.
    delay_ = std::min<runtime::Clock::Duration>(delay_ * 2, kMaxDelay);
    return {};
}

}  // namespace quinsely::api
