/*
 * Formats one capture's counters as a single line and limits how often it is logged. FigureLog
 * shares the figures with their writers, keeps the time of its last report under a mutex, and lets
 * tick log only when its clock has moved a full period past that time.
 */
#include "capture/figures.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"

namespace quinsely::capture {

namespace {
constexpr const char* kTarget = "quinsely_desktop::capture::figures";
}  // namespace

std::string CaptureFigures::summary() const {
    return fmt::format(
        "captured {}, encoded {}, dropped {} (frame channel {}, encoder full {}, refused {}), "
        "audio late {} of {} blocks, {} bytes to upload",
        captured.load(), encoded.load(), dropped(), shed_in_flight.load(),
        dropped_encoder_full.load(), refused.load(), audio_late.load(), audio_blocks.load(),
        upload_bytes.load());
}

FigureLog::FigureLog(std::shared_ptr<const CaptureFigures> figures, Clock clock)
    : figures_(std::move(figures)), clock_(std::move(clock)), last_(clock_()) {}

bool FigureLog::tick() {
    const auto now = clock_();
    {
        std::lock_guard lock(mutex_);
        // Each caller reads the clock before taking the lock, so of several callers in the same
        // moment only the first resets last_ and reports; the rest see a gap under the period and
        // return false.
        if (now - last_ < kPeriod) return false;
        last_ = now;
    }
    // Logging happens after the lock is released, so a slow log write never holds up other callers
    // of tick.
    QLOG_INFO(kTarget, "Capture figures: {}", figures_->summary());
    return true;
}

}  // namespace quinsely::capture
