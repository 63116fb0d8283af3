#include "platform/linux/atspi_pauses.hpp"

#include <algorithm>

#include "logging/log.hpp"

namespace quinsely::platform::atspi {
namespace {

constexpr std::string_view kTarget = "quinsely_desktop::platform::atspi";

}  // namespace

ApplicationPauses::ApplicationPauses(std::shared_ptr<runtime::Clock> clock)
    : clock_(std::move(clock)) {}

bool ApplicationPauses::paused(const std::string& bus) const {
    const auto it = records_.find(bus);
    return it != records_.end() && it->second.until && clock_->now() < *it->second.until;
}

runtime::Clock::Duration ApplicationPauses::pause_of(const std::string& bus) const {
    if (!paused(bus)) return runtime::Clock::Duration{0};
    return records_.at(bus).pause;
}

void ApplicationPauses::pause(const std::string& bus, Record& record, std::string_view why) {
    const auto now = clock_->now();
    if (record.until && now < *record.until) return;  // already paused
    // Failing again within a pause's length of the last one ending doubles it.
    const bool again = record.until && now < *record.until + record.pause;
    record.pause = again ? std::min<runtime::Clock::Duration>(record.pause * 2, kLongestPause)
                         : runtime::Clock::Duration(kFirstPause);
    record.until = now + record.pause;
    record.timeouts = 0;
    record.first_timeout.reset();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(record.pause).count();
    if (!record.logged) {
        record.logged = true;
        QLOG_WARN(kTarget, "Application {} {}: not read for {} s", bus, why, seconds);
    } else {
        QLOG_DEBUG(kTarget, "Application {} {} again: not read for {} s", bus, why, seconds);
    }
}

void ApplicationPauses::failed(const std::string& bus, std::string_view why) {
    pause(bus, records_[bus], why);
}

void ApplicationPauses::timed_out(const std::string& bus) {
    auto& record = records_[bus];
    const auto now = clock_->now();
    if (!record.first_timeout) record.first_timeout = now;
    if (++record.timeouts >= kTimeoutsToPause && now - *record.first_timeout >= kSilenceToPause)
        pause(bus, record, "does not answer");
}

void ApplicationPauses::answered(const std::string& bus) {
    if (auto it = records_.find(bus); it != records_.end()) {
        it->second.timeouts = 0;
        it->second.first_timeout.reset();
    }
}

void ApplicationPauses::keep_only(const std::set<std::string>& buses) {
    std::erase_if(records_, [&](const auto& entry) { return !buses.contains(entry.first); });
}

}  // namespace quinsely::platform::atspi
