#include "api/backoff.hpp"

#include <algorithm>

#include "logging/log.hpp"

namespace quinsely::api {

namespace {
constexpr const char* kTarget = "quinsely_desktop::api";
}

Backoff::Backoff(std::string label, std::shared_ptr<runtime::Clock> clock)
    : label_(std::move(label)),
      clock_(clock ? std::move(clock) : runtime::real_clock()),
      deadline_(clock_->now() + kBudget) {}

Result<void> Backoff::wait() {
    if (clock_->now() + delay_ > deadline_) {
        return fail(fmt::format("{} could not reach the server for {}s", label_, kBudget.count()));
    }
    QLOG_WARN(kTarget, "{} failed, retrying in {}ms", label_,
              std::chrono::duration_cast<std::chrono::milliseconds>(delay_).count());
    clock_->sleep_for(delay_);
    delay_ = std::min<runtime::Clock::Duration>(delay_ * 2, kMaxDelay);
    return {};
}

}  // namespace quinsely::api
