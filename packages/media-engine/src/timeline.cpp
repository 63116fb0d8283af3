#include "media_engine/timeline.hpp"

#include <ges/ges.h>
#include <gst/pbutils/pbutils.h>

#include <fmt/format.h>
#include <climits>

#include "ges_effects.hpp"
#include "loudness.hpp"
#include "media_engine/audio.hpp"
#include "media_engine/timeline_layout.hpp"
#include "mp4_boxes.hpp"
#include "source_asset.hpp"

namespace media_engine::timeline {
namespace {

std::unexpected<MediaError> failure(const std::string& source_path, std::string reason) {
    return std::unexpected(MediaError::pipeline(source_path, std::move(reason)));
}

bool overlaps(const PlannedClip& clip, const std::optional<Stretch>& only) {
    if (!only) return true;
    return clip.start < only->stop && clip.start + clip.duration > only->start;
}

// A clip of `asset` for a range the asset's stated length may not reach: the
// editing services refuse an inpoint or a duration past a clip's
// "max-duration", so the clip is made at the start of the source and its
// parts are told they have no end before it is moved onto its range.
GESClip* add_unbounded_clip(GESLayer* layer, GESAsset* asset, const PlannedClip& planned,
                            GESTrackType tracks) {
    GESClip* clip = ges_layer_add_asset(layer, asset, planned.start, 0, 1, tracks);
    if (!clip) return nullptr;
    for (GList* child = GES_CONTAINER_CHILDREN(clip); child; child = child->next) {
        ges_timeline_element_set_max_duration(GES_TIMELINE_ELEMENT(child->data),
                                              GST_CLOCK_TIME_NONE);
    }
    auto* element = GES_TIMELINE_ELEMENT(clip);
    if (!ges_timeline_element_set_inpoint(element, planned.inpoint) ||
        !ges_timeline_element_set_duration(element, planned.duration)) {
        ges_layer_remove_clip(layer, clip);
        return nullptr;
    }
    return clip;
}

// True when `clip` holds the whole planned range: the editing services cut a
// range short, or drop its inpoint, where the source's stated length ends.
bool places_whole_range(GESClip* clip, const PlannedClip& planned) {
    if (!clip) return false;
    auto* element = GES_TIMELINE_ELEMENT(clip);
    return ges_timeline_element_get_inpoint(element) == planned.inpoint &&
           ges_timeline_element_get_duration(element) == planned.duration;
}

MediaResult<void> place_clips(GESLayer* layer, GESAsset* asset, const ClipPlan& plan,
                              const std::string& source_path, const std::optional<Stretch>& only,
                              bool length_unsure) {
    for (const PlannedClip& planned : plan.clips) {
        if (!overlaps(planned, only)) continue;
        if (planned.kind == PlannedClip::Kind::Source) {
            const auto tracks =
                static_cast<GESTrackType>(GES_TRACK_TYPE_AUDIO | GES_TRACK_TYPE_VIDEO);
            GESClip* clip = ges_layer_add_asset(layer, asset, planned.start, planned.inpoint,
                                                planned.duration, tracks);
            // Only a range the stated length cut short needs the unbounded
            // clip: made at once, its first instant could lie wholly inside a
            // crossfade, which the editing services refuse.
            if (length_unsure && !places_whole_range(clip, planned)) {
                if (clip) ges_layer_remove_clip(layer, clip);
                clip = add_unbounded_clip(layer, asset, planned, tracks);
            }
            // An inpoint past the end of the source is dropped silently (the
            // clip would play from the source's start): that range was refused.
            if (!clip ||
                ges_timeline_element_get_inpoint(GES_TIMELINE_ELEMENT(clip)) != planned.inpoint) {
                return failure(source_path,
                               fmt::format("Failed to add clip at [{}, {}]: Failed to add asset",
                                           seconds_text(planned.range.start_seconds),
                                           seconds_text(planned.range.end_seconds)));
            }
            continue;
        }
        auto black = GObjectPtr<GESTestClip>::adopt(ges_test_clip_new());
        if (!black) return failure(source_path, "Failed to create TestClip for fade-black");
        ges_test_clip_set_vpattern(black.get(), GES_VIDEO_TEST_PATTERN_BLACK);
        // Its sound would be a 440 Hz tone mixed over the cut: the black adds
        // only silence, so the ranges' own sound fades out and back in.
        ges_test_clip_set_volume(black.get(), 0.0);
        ges_timeline_element_set_start(GES_TIMELINE_ELEMENT(black.get()), planned.start);
        ges_timeline_element_set_duration(GES_TIMELINE_ELEMENT(black.get()), planned.duration);
        if (!ges_layer_add_clip(layer, GES_CLIP(black.get()))) {
            return failure(source_path, "Failed to add fade-black clip: Failed to add clip");
        }
    }
    if (plan.refusal) return failure(source_path, *plan.refusal);
    return {};
}

struct SourcePicture {
    FrameSize size;
    int fps_num = 0;  // 0: the rate is not known (variable)
    int fps_den = 1;
};

std::optional<SourcePicture> source_picture(GESUriClipAsset* asset) {
    GstDiscovererInfo* info = ges_uri_clip_asset_get_info(asset);
    if (!info) return std::nullopt;
    for (const auto& stream :
         adopt_object_list<GstDiscovererStreamInfo>(gst_discoverer_info_get_stream_list(info))) {
        if (GST_IS_DISCOVERER_VIDEO_INFO(stream.get())) {
            auto* video = GST_DISCOVERER_VIDEO_INFO(stream.get());
            return SourcePicture{
                {gst_discoverer_video_info_get_width(video),
                 gst_discoverer_video_info_get_height(video)},
                static_cast<int>(gst_discoverer_video_info_get_framerate_num(video)),
                static_cast<int>(gst_discoverer_video_info_get_framerate_denom(video))};
        }
    }
    return std::nullopt;
}

std::optional<FrameSize> source_frame_size(GESUriClipAsset* asset) {
    const auto picture = source_picture(asset);
    if (!picture) return std::nullopt;
    return picture->size;
}

void restrict_video_tracks(GESTimeline* timeline, GstCaps* caps) {
    for (const auto& track : adopt_object_list<GESTrack>(ges_timeline_get_tracks(timeline))) {
        GESTrackType type = GES_TRACK_TYPE_UNKNOWN;
        g_object_get(track.get(), "track-type", &type, nullptr);
        if (type == GES_TRACK_TYPE_VIDEO) ges_track_set_restriction_caps(track.get(), caps);
    }
}

// Without a target the timeline plays at the source's own size and rate
// rather than the editing services' default of 1280x720 at 30 fps.
void keep_source_picture(GESTimeline* timeline, GESUriClipAsset* asset) {
    const auto picture = source_picture(asset);
    if (!picture || picture->size.width == 0 || picture->size.height == 0 ||
        picture->size.width > INT_MAX || picture->size.height > INT_MAX) {
        return;
    }
    auto caps = MiniObjectPtr<GstCaps>::adopt(gst_caps_new_simple(
        "video/x-raw", "width", G_TYPE_INT, static_cast<int>(picture->size.width), "height",
        G_TYPE_INT, static_cast<int>(picture->size.height), nullptr));
    if (picture->fps_num > 0 && picture->fps_den > 0) {
        gst_caps_set_simple(caps.get(), "framerate", GST_TYPE_FRACTION, picture->fps_num,
                            picture->fps_den, nullptr);
    }
    restrict_video_tracks(timeline, caps.get());
}

// The source's length as the demuxer reports it; none when it reports none.
// Not to be trusted for a fragmented MP4: the demuxer guesses from the first
// fragments (short by a second, or by most of a file cut short), and only
// the fragments themselves know.
std::optional<std::uint64_t> source_length(GESUriClipAsset* asset) {
    const GstClockTime length = ges_uri_clip_asset_get_max_duration(asset);
    if (!GST_CLOCK_TIME_IS_VALID(length) || length == 0) return std::nullopt;
    return length;
}

MediaResult<void> reframe(GESTimeline* timeline, GESUriClipAsset* asset, FrameSize target,
                          const std::string& source_path) {
    const auto source = source_frame_size(asset);
    if (!source) return failure(source_path, "No video stream found for reframing");
    // Empty frames have no aspect ratio, and caps hold sizes as signed integers.
    const auto usable = [](std::uint32_t v) { return v > 0 && v <= INT_MAX; };
    if (!usable(source->width) || !usable(source->height) || !usable(target.width) ||
        !usable(target.height)) {
        return failure(source_path, fmt::format("Cannot reframe {}x{} to {}x{}", source->width,
                                                source->height, target.width, target.height));
    }

    auto caps = MiniObjectPtr<GstCaps>::adopt(
        gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, static_cast<int>(target.width),
                            "height", G_TYPE_INT, static_cast<int>(target.height), nullptr));
    restrict_video_tracks(timeline, caps.get());

    const Crop crop = centre_crop(source->width, source->height, target.width, target.height);
    if (crop.empty()) return {};
    const std::string description = crop.description();
    for (const auto& clip : detail::source_clips(timeline)) {
        switch (detail::add_effect(clip.get(), description)) {
            case detail::EffectOutcome::Added:
                break;
            case detail::EffectOutcome::NotCreated:
                return failure(
                    source_path,
                    "Failed to create videocrop effect: Failed to create effect from description");
            case detail::EffectOutcome::NotAdded:
                return failure(source_path,
                               "Failed to add videocrop effect: Failed to add element");
        }
    }
    return {};
}

}  // namespace

EditTimeline::EditTimeline(std::string source_path, GObjectPtr<GESTimeline> timeline)
    : source_path_(std::move(source_path)),
      timeline_(std::move(timeline)),
      owner_(std::this_thread::get_id()) {}

EditTimeline::~EditTimeline() {
    stop_preview_pipeline();
}

EditTimeline& EditTimeline::operator=(EditTimeline&& other) noexcept {
    if (this == &other) return *this;
    stop_preview_pipeline();
    source_path_ = std::move(other.source_path_);
    preview_pipeline_ = std::move(other.preview_pipeline_);
    timeline_ = std::move(other.timeline_);
    owner_ = other.owner_;
    return *this;
}

void EditTimeline::stop_preview_pipeline() {
    // A pipeline disposed while paused leaves its streaming threads behind.
    if (auto pipeline = std::move(preview_pipeline_)) {
        gst_element_set_state(GST_ELEMENT(pipeline.get()), GST_STATE_NULL);
    }
}

MediaResult<EditTimeline> EditTimeline::create(const edl::EditDecisionList& list,
                                               const std::string& source_path,
                                               std::optional<FrameSize> target,
                                               std::optional<Stretch> only) {
    const auto ranges = edl::keep_ops(list.ops);
    if (ranges.empty()) return failure(source_path, "EDL has no keep operations");
    const auto transitions = list.transitions.value_or(std::vector<edl::Transition>{});
    if (auto refusal = edit_refusal(ranges, transitions, list.audio, std::nullopt)) {
        return failure(source_path, *refusal);
    }
    auto uri = path_to_uri(source_path);
    if (!uri) return std::unexpected(std::move(uri.error()));
    // Opening a FIFO or a device would block this thread, maybe for ever.
    if (const auto file = local_file(source_path, *uri)) {
        if (auto refusal = irregular_file_refusal(*file)) return failure(source_path, *refusal);
    }
    if (!gst_is_initialized() || !ges_is_initialized()) {
        return failure(source_path, "GStreamer is not initialized");
    }

    // Everything below hangs off the timeline: dropping it on a failure
    // releases the layer, the clips and their effects.
    auto timeline = GObjectPtr<GESTimeline>::adopt(ges_timeline_new_audio_video());
    if (!timeline) return failure(source_path, "Failed to create timeline");
    GESLayer* layer = ges_timeline_append_layer(timeline.get());
    if (!layer) return failure(source_path, "Failed to create timeline layer");
    ges_layer_set_auto_transition(layer, TRUE);

    GError* raw_error = nullptr;
    auto asset = detail::request_current_asset(source_path, *uri, &raw_error);
    const GErrorPtr error(raw_error);
    if (!asset)
        return failure(source_path, "Failed to load source asset: " + error_message(error.get()));

    const auto file = local_file(source_path, *uri);
    const bool length_unsure = file && detail::is_fragmented_mp4(*file);
    if (auto refusal = edit_refusal(ranges, transitions, list.audio,
                                    length_unsure ? std::nullopt : source_length(asset.get()))) {
        return failure(source_path, *refusal);
    }

    if (!target) keep_source_picture(timeline.get(), asset.get());

    const ClipPlan plan = plan_clips(ranges, transitions);
    if (auto placed =
            place_clips(layer, GES_ASSET(asset.get()), plan, source_path, only, length_unsure);
        !placed) {
        return std::unexpected(std::move(placed.error()));
    }
    if (list.audio) {
        // Recordings carry no ReplayGain tags: normalising needs their
        // loudness. A source with tags is played by them.
        const bool measure = list.audio->normalize && !detail::has_replaygain_tags(asset.get());
        const std::optional<double> gain = measure ? detail::track_gain(asset.get()) : std::nullopt;
        if (auto applied = audio::apply_audio_directives(timeline.get(), *list.audio, gain);
            !applied) {
            return std::unexpected(std::move(applied.error()));
        }
    }
    if (target) {
        if (auto reframed = reframe(timeline.get(), asset.get(), *target, source_path); !reframed) {
            return std::unexpected(std::move(reframed.error()));
        }
    }
    return EditTimeline(source_path, std::move(timeline));
}

}  // namespace media_engine::timeline
