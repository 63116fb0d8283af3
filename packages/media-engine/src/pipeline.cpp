/*
 * Runs a GStreamer pipeline to its end. drive sets it playing and polls its bus: end of stream
 * becomes success and an error message becomes a failure. While the bus is quiet it reports the
 * position as a fraction of the duration. After each poll it asks a StallWatch, which fails the
 * run once the position has not moved for the timeout. play_until_eos is the same drive without
 * progress or cancellation, and any return from drive sets the pipeline back to NULL.
 */
#include "media_engine/pipeline.hpp"

#include <gst/gst.h>

#include <algorithm>

#include "media_engine/gobject_ptr.hpp"

namespace media_engine::pipeline {
namespace {

std::optional<std::uint64_t> query_time(GstElement* pipeline, bool duration) {
    gint64 value = -1;
    const gboolean answered = duration
                                  ? gst_element_query_duration(pipeline, GST_FORMAT_TIME, &value)
                                  : gst_element_query_position(pipeline, GST_FORMAT_TIME, &value);
    // A refused query, or -1 (GST_CLOCK_TIME_NONE once cast), counts as no answer.
    if (!answered || !GST_CLOCK_TIME_IS_VALID(static_cast<GstClockTime>(value))) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

void report_progress(GstElement* pipeline, const Progress& progress) {
    const auto position = query_time(pipeline, false);
    const auto duration = query_time(pipeline, true);
    if (!position || !duration) return;
    // The duration is floored at 1 so a zero duration cannot divide by zero, and the fraction is
    // capped at 1 whatever the position is.
    const double fraction =
        static_cast<double>(*position) / static_cast<double>(std::max<std::uint64_t>(*duration, 1));
    progress(std::min(fraction, 1.0));
}

std::string error_text(GstMessage* message) {
    GError* raw = nullptr;
    gst_message_parse_error(message, &raw, nullptr);
    const GErrorPtr error(raw);
    return error_message(error.get());
}

// The outcome of one bus message: none while the drive goes on.
std::optional<MediaResult<void>> handle(GstMessage* message, const std::string& path) {
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_EOS:
            return MediaResult<void>{};
        case GST_MESSAGE_ERROR:
            return std::unexpected(
                MediaError::pipeline(path, "Pipeline error: " + error_text(message)));
        default:
            return std::nullopt;
    }
}

}  // namespace

StallWatch::StallWatch(Clock::Duration timeout, const Clock& clock)
    : clock_(clock), timeout_(timeout), last_change_(clock.now()) {}

MediaResult<void> StallWatch::check(GstElement* pipeline, const std::string& path) {
    // Only a new position resets the stall clock. An unanswered query leaves the clock running, so
    // a pipeline that never reports a position also stalls out.
    if (const auto position = query_time(pipeline, false); position && position != last_position_) {
        last_position_ = position;
        last_change_ = clock_.now();
    }
    if (clock_.now() - last_change_ > timeout_) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        // A negative timeout is reported as 0 seconds.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout_).count();
        return std::unexpected(
            MediaError::stalled(path, static_cast<std::uint64_t>(std::max<long long>(seconds, 0))));
    }
    return {};
}

MediaResult<void> drive(GstElement* pipeline, const std::string& path, const Progress& progress,
                        const CancelFlag& cancel, Clock::Duration stall_timeout,
                        const Clock& clock) {
    // Every way out leaves the pipeline stopped: an element dropped while it
    // still runs keeps its streaming threads (and GStreamer complains loudly).
    struct StopOnExit {
        GstElement* element;
        ~StopOnExit() { gst_element_set_state(element, GST_STATE_NULL); }
    } stop_on_exit{pipeline};

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        return std::unexpected(MediaError::pipeline(
            path, "Failed to start pipeline: Element failed to change its state"));
    }
    const auto bus = GObjectPtr<GstBus>::adopt(gst_element_get_bus(pipeline));
    if (!bus) return std::unexpected(MediaError::pipeline(path, "No bus on pipeline"));

    StallWatch watch(stall_timeout, clock);
    const auto poll = std::chrono::duration_cast<std::chrono::nanoseconds>(kBusPoll).count();
    while (true) {
        // Cancellation is checked once per turn, so it takes effect within one bus poll.
        if (cancel && cancel->load()) return std::unexpected(MediaError::cancelled());
        const auto message = MiniObjectPtr<GstMessage>::adopt(gst_bus_timed_pop(bus.get(), poll));
        if (message) {
            if (auto outcome = handle(message.get(), path)) return std::move(*outcome);
        } else if (progress) {
            report_progress(pipeline, progress);
        }
        // The stall check also runs after every message, so steady messages without movement still
        // time out.
        if (auto checked = watch.check(pipeline, path); !checked) return checked;
    }
}

MediaResult<void> play_until_eos(GstElement* pipeline, const std::string& path,
                                 Clock::Duration stall_timeout, const Clock& clock) {
    return drive(pipeline, path, Progress{}, CancelFlag{}, stall_timeout, clock);
}

}  // namespace media_engine::pipeline
