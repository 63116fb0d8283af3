// Still frames of an edit timeline: one paused GES pipeline per timeline,
// seeked for each request, whose last video sample is converted to RGBA.
#include <ges/ges.h>
#include <gst/video/video.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>

#include "media_engine/timeline.hpp"

namespace media_engine::timeline {
namespace {

constexpr GstClockTime kPoll = 20 * GST_MSECOND;
using Deadline = std::chrono::steady_clock::time_point;

GstClockTime remaining(Deadline deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return 0;
    return static_cast<GstClockTime>(std::chrono::nanoseconds(left).count());
}

bool cancelled(const std::atomic<bool>* cancel) {
    return cancel && cancel->load();
}

// Waits for a state change to end, until the deadline or a cancellation.
void settle(GstElement* element, Deadline deadline, const std::atomic<bool>* cancel) {
    while (!cancelled(cancel)) {
        const GstClockTime left = remaining(deadline);
        if (left == 0 || gst_element_get_state(element, nullptr, nullptr, std::min(left, kPoll)) !=
                             GST_STATE_CHANGE_ASYNC) {
            return;
        }
    }
}

std::unexpected<MediaError> failure(const std::string& source_path, std::string reason) {
    return std::unexpected(MediaError::pipeline(source_path, std::move(reason)));
}

// The preview never shows a window nor plays sound: frames are read from the
// sink's last sample, so both outputs are sinks that only keep what they get.
void use_silent_sinks(GESPipeline* pipeline) {
    GstElement* video = gst_element_factory_make("fakesink", "preview-video-sink");
    GstElement* audio = gst_element_factory_make("fakesink", "preview-audio-sink");
    if (video) ges_pipeline_preview_set_video_sink(pipeline, video);
    if (audio) ges_pipeline_preview_set_audio_sink(pipeline, audio);
}

MediaResult<GObjectPtr<GESPipeline>> make_preview_pipeline(GESTimeline* timeline,
                                                           const std::string& source_path,
                                                           Deadline deadline,
                                                           const std::atomic<bool>* cancel) {
    auto pipeline = GObjectPtr<GESPipeline>::adopt(ges_pipeline_new());
    if (!pipeline || !ges_pipeline_set_timeline(pipeline.get(), timeline)) {
        return failure(source_path, "Preview: failed to set timeline: Failed to set timeline");
    }
    use_silent_sinks(pipeline.get());
    if (!ges_pipeline_set_mode(pipeline.get(), GES_PIPELINE_MODE_PREVIEW)) {
        return failure(source_path, "Preview: failed to set mode: Failed to set mode");
    }
    auto* element = GST_ELEMENT(pipeline.get());
    if (gst_element_set_state(element, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(element, GST_STATE_NULL);
        return failure(source_path, "Preview: failed to pause pipeline");
    }
    settle(element, deadline, cancel);
    return pipeline;
}

// The last video sample that reached the pipeline's output. GESPipeline has no
// "sample" property of its own in GES 1.22: its play sink does.
MiniObjectPtr<GstSample> last_video_sample(GESPipeline* pipeline) {
    auto play_sink =
        GObjectPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline), "internal-sinks"));
    if (!play_sink) return {};
    GstSample* sample = nullptr;
    g_object_get(play_sink.get(), "sample", &sample, nullptr);
    return MiniObjectPtr<GstSample>::adopt(sample);
}

// RGBA at `width`; the converter picks the height. Square pixels are asked
// for: with the pixel aspect left open the converter keeps the source height
// (or drops to a height of 1 at the source width) and distorts the picture.
// Nobody else reads the preview pipeline's bus: what piled up since the last
// request is dropped, so the wait below sees only this seek's messages.
void discard_messages(GstBus* bus) {
    if (!bus) return;
    while (MiniObjectPtr<GstMessage>::adopt(gst_bus_pop(bus))) {
    }
}

// What ended a wait on the pipeline's bus.
enum class WaitEnd { Done, Failed, Cancelled, TimedOut };

// GES carries a seek out on its composition's own thread, so the pipeline may
// still report the old, settled state just after the seek returns. The
// preroll at the new position ends with "async-done" (an end of stream past
// the timeline's end prerolls as well); an error ends the wait too, with its
// message in `error`.
WaitEnd wait_for_preroll(GstBus* bus, Deadline deadline, const std::atomic<bool>* cancel,
                         std::string& error) {
    if (!bus) return WaitEnd::Done;
    for (;;) {
        if (cancelled(cancel)) return WaitEnd::Cancelled;
        const GstClockTime left = remaining(deadline);
        if (left == 0) return WaitEnd::TimedOut;
        auto message = MiniObjectPtr<GstMessage>::adopt(gst_bus_timed_pop_filtered(
            bus, std::min(left, kPoll),
            static_cast<GstMessageType>(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR)));
        if (!message) continue;
        if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
            GError* raw = nullptr;
            gst_message_parse_error(message.get(), &raw, nullptr);
            const GErrorPtr parsed(raw);
            error = error_message(parsed.get());
            return WaitEnd::Failed;
        }
        return WaitEnd::Done;
    }
}

// Whether the sample is the picture shown at `position` (timeline time): a
// sample left from before the seek, or from a preroll the seek interrupted,
// shows another time.
bool shows(GstSample* sample, std::uint64_t position) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    const GstSegment* segment = gst_sample_get_segment(sample);
    if (!buffer || !segment || !GST_BUFFER_PTS_IS_VALID(buffer)) return false;
    const GstClockTime shown =
        gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    if (!GST_CLOCK_TIME_IS_VALID(shown) || shown > position) return false;
    // A frame without a duration (a variable rate) is taken as showing up to
    // a second: a stale sample is from another position altogether.
    const GstClockTime duration =
        GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : GST_SECOND;
    return position == shown || position - shown < duration;
}

// The picture at the new position. The editing services may flush their
// output once more on their own thread just after the preroll (a composition
// finishing its update), which clears the sink's last sample; the picture then
// arrives with the next preroll, so an empty output, or one showing another
// time, is waited out until the deadline.
MiniObjectPtr<GstSample> await_video_sample(GESPipeline* pipeline, GstBus* bus,
                                            std::uint64_t position, Deadline deadline,
                                            const std::atomic<bool>* cancel) {
    for (;;) {
        if (auto sample = last_video_sample(pipeline); sample && shows(sample.get(), position)) {
            return sample;
        }
        if (!bus || cancelled(cancel)) return {};
        const GstClockTime left = remaining(deadline);
        if (left == 0) return {};
        MiniObjectPtr<GstMessage>::adopt(gst_bus_timed_pop_filtered(
            bus, std::min(left, kPoll),
            static_cast<GstMessageType>(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR)));
    }
}

MiniObjectPtr<GstCaps> rgba_caps(std::int32_t width) {
    return MiniObjectPtr<GstCaps>::adopt(gst_caps_new_simple(
        "video/x-raw", "format", G_TYPE_STRING, "RGBA", "width", G_TYPE_INT, width, "height",
        GST_TYPE_INT_RANGE, 1, INT_MAX, "framerate", GST_TYPE_FRACTION_RANGE, 0, 1, INT_MAX, 1,
        "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
}

}  // namespace

MediaResult<RgbaPicture> EditTimeline::preview_frame(std::uint64_t position, std::int32_t width,
                                                     const std::atomic<bool>* cancel) {
    // One budget for the whole request (making the pipeline, the seek, the
    // picture and its conversion): a source that stops giving pictures fails
    // the request once the budget is spent, not once per wait.
    const Deadline deadline = std::chrono::steady_clock::now() + kFrameBudget;
    const auto timed_out = [&] {
        return failure(
            source_path_,
            fmt::format("Preview: timed out: no picture within the seek's budget of {} s",
                        kFrameBudget.count()));
    };
    if (!preview_pipeline_) {
        auto made = make_preview_pipeline(timeline_.get(), source_path_, deadline, cancel);
        if (!made) return std::unexpected(std::move(made.error()));
        preview_pipeline_ = std::move(*made);
    }
    if (cancelled(cancel)) return std::unexpected(MediaError::cancelled());
    const auto seek_failed = [&] {
        return failure(source_path_, fmt::format("Preview: seek to {}ns failed", position));
    };
    // Seek positions are signed: larger ones cannot be asked for at all.
    if (position > static_cast<std::uint64_t>(INT64_MAX)) return seek_failed();
    auto* element = GST_ELEMENT(preview_pipeline_.get());
    const auto bus = GObjectPtr<GstBus>::adopt(gst_element_get_bus(element));
    discard_messages(bus.get());
    if (!gst_element_seek_simple(
            element, GST_FORMAT_TIME,
            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
            static_cast<gint64>(position))) {
        return seek_failed();
    }
    std::string bus_error;
    switch (wait_for_preroll(bus.get(), deadline, cancel, bus_error)) {
        case WaitEnd::Cancelled:
            return std::unexpected(MediaError::cancelled());
        case WaitEnd::Failed:
            return failure(source_path_, "Preview: pipeline error: " + bus_error);
        case WaitEnd::Done:
        case WaitEnd::TimedOut:
            break;
    }
    settle(element, deadline, cancel);

    const auto sample =
        await_video_sample(preview_pipeline_.get(), bus.get(), position, deadline, cancel);
    if (cancelled(cancel)) return std::unexpected(MediaError::cancelled());
    if (!sample) {
        if (remaining(deadline) == 0) return timed_out();
        return failure(source_path_, "Preview: no sample available after seek");
    }
    // The conversion gets what is left of the budget (a little at least: the
    // picture is already here).
    const GstClockTime convert_wait = std::max<GstClockTime>(remaining(deadline), kPoll);

    GError* raw_error = nullptr;
    const auto converted = MiniObjectPtr<GstSample>::adopt(
        gst_video_convert_sample(sample.get(), rgba_caps(width).get(), convert_wait, &raw_error));
    const GErrorPtr error(raw_error);
    if (!converted) {
        return failure(source_path_,
                       "Preview: convert-sample failed: " + error_message(error.get()));
    }
    GstBuffer* buffer = gst_sample_get_buffer(converted.get());
    if (!buffer) return failure(source_path_, "Preview: converted sample has no buffer");
    GstCaps* caps = gst_sample_get_caps(converted.get());
    if (!caps) return failure(source_path_, "Preview: converted sample has no caps");
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) {
        return failure(
            source_path_,
            "Preview: failed to parse video info: Failed to create video info from caps");
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        return failure(source_path_, "Preview: failed to map buffer");
    }
    RgbaPicture picture;
    picture.bytes.assign(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    picture.width = static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&info));
    picture.height = static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&info));
    return picture;
}

}  // namespace media_engine::timeline
