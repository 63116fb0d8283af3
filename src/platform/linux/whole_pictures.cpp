/*
 * Keeps pictures that cannot fill a frame from reaching the rest of a capture pipeline.
 * keep_whole_pictures puts a buffer probe on the src pad of each source element, and the probe
 * drops any buffer that is_whole_picture rejects for the pad's current caps. Each probe owns its
 * own drop counter, which GStreamer frees through the destroy callback when the probe goes, so
 * warnings are counted per source.
 */
#include "platform/linux/whole_pictures.hpp"

#include <gst/video/video.h>

#include <atomic>
#include <memory>

#include "logging/log.hpp"
#include "media_engine/gobject_ptr.hpp"

namespace quinsely::platform::linux_desktop {
namespace {

constexpr const char* kTarget = "quinsely_desktop::platform::linux::capture";

using media_engine::GObjectPtr;
using media_engine::MiniObjectPtr;

struct DroppedPictures {
    // Atomic because the probe is called from the pad's streaming thread.
    std::atomic<std::uint64_t> count{0};
};

GstPadProbeReturn drop_broken_picture(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    auto caps = MiniObjectPtr<GstCaps>::adopt(gst_pad_get_current_caps(pad));
    // A buffer arriving before caps are negotiated passes unchecked.
    if (!buffer || !caps || is_whole_picture(buffer, caps.get())) return GST_PAD_PROBE_OK;
    auto& dropped = *static_cast<DroppedPictures*>(data);
    // Once, then every hundredth: a source that keeps doing it shows in the log.
    if (const auto n = ++dropped.count; n == 1 || n % 100 == 0) {
        QLOG_WARN(kTarget,
                  "The picture source handed out an incomplete picture ({} bytes): "
                  "dropped ({} so far)",
                  gst_buffer_get_size(buffer), n);
    }
    return GST_PAD_PROBE_DROP;
}

}  // namespace

bool is_whole_picture(GstBuffer* buffer, GstCaps* caps) {
    GstVideoInfo info;
    // Not raw video (or not yet known): nothing to measure it against.
    if (!gst_video_info_from_caps(&info, caps)) return true;
    // A buffer with no memory blocks cannot be mapped.
    if (gst_buffer_n_memory(buffer) == 0) return false;
    GstVideoFrame frame;
    // Mapping fails when the buffer holds less than the plane sizes and offsets the caps call for.
    // The map is released at once because only its success matters.
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return false;
    gst_video_frame_unmap(&frame);
    return true;
}

void keep_whole_pictures(GstElement* pipeline) {
    std::unique_ptr<GstIterator, decltype(&gst_iterator_free)> sources(
        gst_bin_iterate_sources(GST_BIN(pipeline)), &gst_iterator_free);
    GValue item = G_VALUE_INIT;
    // The walk ends at the first result other than OK, and g_value_reset drops the reference each
    // item holds on its element.
    while (gst_iterator_next(sources.get(), &item) == GST_ITERATOR_OK) {
        auto* source = GST_ELEMENT(g_value_get_object(&item));
        // Elements without a static "src" pad get no probe.
        if (auto pad = GObjectPtr<GstPad>::adopt(gst_element_get_static_pad(source, "src"))) {
            gst_pad_add_probe(
                pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &drop_broken_picture, new DroppedPictures,
                +[](gpointer data) { delete static_cast<DroppedPictures*>(data); });
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
}

}  // namespace quinsely::platform::linux_desktop
