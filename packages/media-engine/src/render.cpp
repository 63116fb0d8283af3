// Rendering an edit timeline to a file: the render pipeline and the segment render.
#include <ges/ges.h>

#include "media_engine/pipeline.hpp"
#include "media_engine/timeline.hpp"
#include "mp4_priming.hpp"
#include "segment_seek.hpp"

namespace media_engine::timeline {
namespace {

std::unexpected<MediaError> failure(const std::string& source_path, std::string reason) {
    return std::unexpected(MediaError::pipeline(source_path, std::move(reason)));
}

void remove_video_tracks(GESTimeline* timeline) {
    for (const auto& track : adopt_object_list<GESTrack>(ges_timeline_get_tracks(timeline))) {
        GESTrackType type = GES_TRACK_TYPE_UNKNOWN;
        g_object_get(track.get(), "track-type", &type, nullptr);
        if (type == GES_TRACK_TYPE_VIDEO) ges_timeline_remove_track(timeline, track.get());
    }
}

}  // namespace

MediaResult<GObjectPtr<GESPipeline>> EditTimeline::build_render_pipeline(
    const std::string& output_path, render::ExportFormat format, bool final_quality) {
    const auto profile = render::encoding_profile(format, final_quality);
    if (!render::has_video(format)) remove_video_tracks(timeline_.get());

    auto pipeline = GObjectPtr<GESPipeline>::adopt(ges_pipeline_new());
    if (!pipeline || !ges_pipeline_set_timeline(pipeline.get(), timeline_.get())) {
        return failure(source_path_, "Failed to set timeline: Failed to set timeline");
    }
    const std::string uri = file_uri(output_path);
    if (!ges_pipeline_set_render_settings(pipeline.get(), uri.c_str(),
                                          GST_ENCODING_PROFILE(profile.get()))) {
        return failure(source_path_,
                       "Failed to set render settings: Failed to set render settings");
    }
    if (!ges_pipeline_set_mode(pipeline.get(), GES_PIPELINE_MODE_RENDER)) {
        return failure(source_path_, "Failed to set render mode: Failed to set mode");
    }
    return pipeline;
}

MediaResult<std::string> EditTimeline::render_segment(const std::string& output_path,
                                                      render::ExportFormat format,
                                                      std::uint64_t start, std::uint64_t stop,
                                                      std::chrono::nanoseconds stall_timeout,
                                                      const quinsely::runtime::Clock& clock) && {
    // Taken over: released, after the pipeline, when the render ends.
    EditTimeline self = std::move(*this);
    auto pipeline = self.build_render_pipeline(output_path, format, false);
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    auto* element = GST_ELEMENT(pipeline->get());
    // A pipeline released while paused would keep its streaming threads.
    struct StopOnExit {
        GstElement* element;
        ~StopOnExit() { gst_element_set_state(element, GST_STATE_NULL); }
    } stop_on_exit{element};

    // Seek positions are signed: larger ones cannot be asked for at all.
    const auto seekable = [](std::uint64_t t) {
        return t <= static_cast<std::uint64_t>(INT64_MAX);
    };
    // Released (letting go of held data) before the pipeline stops.
    detail::SegmentSeek segment(self.timeline_.get());
    if (gst_element_set_state(element, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        return failure(self.source_path_, "Segment render: failed to pause");
    }
    if (!seekable(start) || !seekable(stop)) {
        return failure(self.source_path_, "Segment render: seek failed");
    }
    // Not interactive: however slow the machine, the render goes on while
    // its tracks make progress, and only a stall fails it.
    switch (segment.seek(start, stop, stall_timeout, clock)) {
        case detail::SegmentSeek::Outcome::Done:
            break;
        case detail::SegmentSeek::Outcome::Refused:
            return failure(self.source_path_, "Segment render: seek failed");
        case detail::SegmentSeek::Outcome::Stalled:
            return std::unexpected(MediaError::stalled(
                self.source_path_,
                static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(stall_timeout).count())));
    }
    // Read while the encoders exist: the encoding bin drops them when it stops.
    const auto priming =
        format == render::ExportFormat::Mp4 ? detail::aac_encoder_delay(element) : std::nullopt;
    if (auto played = pipeline::play_until_eos(element, self.source_path_, stall_timeout, clock);
        !played) {
        return std::unexpected(std::move(played.error()));
    }
    // The sound's first samples are the encoder's priming: without this the
    // sound plays that much after the picture.
    if (priming) detail::skip_audio_priming(output_path, *priming);
    return output_path;
}

}  // namespace media_engine::timeline
