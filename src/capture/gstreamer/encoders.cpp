#include "capture/gstreamer/encoders.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "capture/gstreamer/mp4_boxes.hpp"

namespace quinsely::capture::gstreamer {

namespace {

constexpr std::uint64_t kMuxerLatencyNs = 500'000'000;
constexpr std::uint64_t kNsPerMs = 1'000'000;
// Key frames only every key-int-max frames, never on a change of scene.
constexpr std::string_view kX264FixedKeyInterval = "scenecut=0";

bool factory_exists(const char* name) {
    return static_cast<bool>(GObjectPtr<GstElementFactory>::adopt(gst_element_factory_find(name)));
}

std::uint64_t fragment_ns(const EncodeSettings& settings) {
    constexpr std::uint64_t kMaxMs = std::numeric_limits<std::uint64_t>::max() / kNsPerMs;
    return std::min(settings.fragment_ms, kMaxMs) * kNsPerMs;
}

// Marks the muxer's output buffers that begin a header box, and only those.
void mark_header(GstBuffer* buffer, Mp4BoxTracker& tracker) {
    GstMapInfo map;
    bool begins = false;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        begins = tracker.begins_header_box({map.data, map.size});
        gst_buffer_unmap(buffer, &map);
    }
    if (begins) {
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_HEADER);
    } else {
        GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_HEADER);
    }
}

GstPadProbeReturn on_muxer_output(GstPad*, GstPadProbeInfo* info, gpointer user_data) {
    auto& tracker = *static_cast<Mp4BoxTracker*>(user_data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        mark_header(buffer, tracker);
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        GST_PAD_PROBE_INFO_DATA(info) = list;
        const guint n = gst_buffer_list_length(list);
        for (guint i = 0; i < n; ++i) mark_header(gst_buffer_list_get_writable(list, i), tracker);
    }
    return GST_PAD_PROBE_OK;
}

void add_header_probe(GstElement* muxer) {
    auto src = GObjectPtr<GstPad>::adopt(gst_element_get_static_pad(muxer, "src"));
    gst_pad_add_probe(
        src.get(),
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        on_muxer_output, new Mp4BoxTracker(),
        [](gpointer tracker) { delete static_cast<Mp4BoxTracker*>(tracker); });
}

}  // namespace

Result<ElementPtr> create_video_encoder(const EncodeSettings& settings) {
    const std::uint32_t key_interval = 2 * settings.fps;
    if (factory_exists("vtenc_h264")) {
        return make_with("vtenc_h264", "encoder", [&](ElementBuilder& b) {
            b.property("bitrate", settings.bitrate_kbps)
                .property("realtime", true)
                .property("allow-frame-reordering", false)
                .property("max-keyframe-interval", static_cast<std::int32_t>(key_interval));
        });
    }
    // x264enc accepts no rate below 1 kbit/s; "zerolatency" is its real-time,
    // no-lookahead mode. Scene-cut detection stays off: x264 would add a key
    // frame at every big change of picture, and the muxer starts a fragment at
    // every key frame, so a moving desktop would upload a segment per frame or
    // two instead of one per fragment duration.
    return make_with("x264enc", "encoder", [&](ElementBuilder& b) {
        b.property("bitrate", std::max<std::uint32_t>(settings.bitrate_kbps, 1))
            .property("option-string", kX264FixedKeyInterval)
            .property_from_str("tune", "zerolatency")
            .property("bframes", std::uint32_t{0})
            .property("key-int-max", key_interval)
            .property_from_str("speed-preset", "superfast");
    });
}

Result<ElementPtr> create_muxer(const EncodeSettings& settings) {
    if (factory_exists("isofmp4mux")) {
        auto muxer = make_with("isofmp4mux", "muxer", [&](ElementBuilder& b) {
            b.property("fragment-duration", fragment_ns(settings));
        });
        if (!muxer) return muxer;
        set_properties(muxer->get(),
                       [](ElementBuilder& b) { b.property("latency", kMuxerLatencyNs); });
        return muxer;
    }
    // mp4mux starts a fragment at every key frame and also whenever a track's
    // fragment would grow past its duration. Key frames come every fragment's
    // worth of frames, but captured timestamps jitter: a duration of exactly
    // one key interval cuts one frame early as often as not, and the key frame
    // then makes a second fragment of one frame. One frame more of duration
    // leaves the cut to the key frame.
    const std::uint64_t frame_ms = settings.fps ? (999 + settings.fps) / settings.fps : 0;
    constexpr std::uint64_t kMaxMs = std::numeric_limits<std::uint32_t>::max();
    const auto fragment_ms =
        static_cast<std::uint32_t>(std::min(settings.fragment_ms, kMaxMs - frame_ms) + frame_ms);
    // No "streamable" here: mp4mux ignores it, and writes streamable output
    // (no index, no rewrite of the header at the end) by itself whenever
    // downstream cannot seek, which an application sink never can.
    auto muxer = make_with("mp4mux", "muxer", [&](ElementBuilder& b) {
        b.property("fragment-duration", fragment_ms);
    });
    if (!muxer) return muxer;
    set_properties(muxer->get(), [](ElementBuilder& b) { b.property("latency", kMuxerLatencyNs); });
    add_header_probe(muxer->get());
    return muxer;
}

const char* muxer_sink_template(GstElement* muxer, bool video) {
    if (gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(muxer), "sink_%u"))
        return "sink_%u";
    return video ? "video_%u" : "audio_%u";
}

}  // namespace quinsely::capture::gstreamer
