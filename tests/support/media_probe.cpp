/*
 * Reads a media file with GStreamer's discoverer into a MediaProbe: the container type, each
 * stream's media type, the duration, and the first video stream's size and profile. Failures come
 * back as text in `error`, not as a test failure. probe_media initialises the media engine, makes
 * a discoverer, turns the path into a file URI and reads the result, holding every object, caps
 * and error in an owning pointer. video_frames instead counts packets with ffprobe.
 */
#include "support/media_probe.hpp"

#include <gst/pbutils/pbutils.h>

#include <cstdlib>

#include "media_engine/gobject_ptr.hpp"
#include "media_engine/init.hpp"
#include "support/process.hpp"

namespace quinsely::testing {
namespace {

using media_engine::GObjectPtr;
using media_engine::MiniObjectPtr;

// The name of the first structure in the stream's caps, such as "video/x-h264"; empty when the
// stream has no caps or empty caps.
std::string media_type(GstDiscovererStreamInfo* stream) {
    auto caps = MiniObjectPtr<GstCaps>::adopt(gst_discoverer_stream_info_get_caps(stream));
    if (!caps || gst_caps_is_empty(caps.get())) return {};
    return gst_structure_get_name(gst_caps_get_structure(caps.get(), 0));
}

}  // namespace

MediaProbe probe_media(const std::filesystem::path& path) {
    MediaProbe probe;
    if (auto initialised = media_engine::init(); !initialised) {
        probe.error = initialised.error().text();
        return probe;
    }
    GError* raw = nullptr;
    // Ten seconds is the longest one file may take to be discovered.
    auto discoverer = GObjectPtr<GstDiscoverer>::adopt(gst_discoverer_new(10 * GST_SECOND, &raw));
    media_engine::GErrorPtr error(raw);
    if (!discoverer) {
        probe.error = media_engine::error_message(error.get());
        return probe;
    }
    // A GError out-parameter must start null; the first call's error, if any, is already owned by
    // `error`.
    raw = nullptr;
    gchar* uri = gst_filename_to_uri(path.c_str(), nullptr);
    auto info = GObjectPtr<GstDiscovererInfo>::adopt(
        gst_discoverer_discover_uri(discoverer.get(), uri, &raw));
    g_free(uri);
    // Frees any earlier error and takes ownership of the discover call's.
    error.reset(raw);
    // A result other than OK (a timeout or missing plugin, say) that sets no GError still yields
    // an error text.
    if (!info || gst_discoverer_info_get_result(info.get()) != GST_DISCOVERER_OK) {
        probe.error = error ? media_engine::error_message(error.get()) : "not discovered";
        return probe;
    }
    probe.duration_ns = gst_discoverer_info_get_duration(info.get());
    auto top =
        GObjectPtr<GstDiscovererStreamInfo>::adopt(gst_discoverer_info_get_stream_info(info.get()));
    // Only a container at the top sets `container`; a bare elementary stream leaves it empty.
    if (top && GST_IS_DISCOVERER_CONTAINER_INFO(top.get())) probe.container = media_type(top.get());
    for (const auto& stream : media_engine::adopt_object_list<GstDiscovererStreamInfo>(
             gst_discoverer_info_get_stream_list(info.get()))) {
        probe.streams.push_back(media_type(stream.get()));
        // `width == 0` marks "no video seen yet", so only the first video stream sets size and
        // profile.
        if (GST_IS_DISCOVERER_VIDEO_INFO(stream.get()) && probe.width == 0) {
            probe.width =
                gst_discoverer_video_info_get_width(GST_DISCOVERER_VIDEO_INFO(stream.get()));
            probe.height =
                gst_discoverer_video_info_get_height(GST_DISCOVERER_VIDEO_INFO(stream.get()));
            auto caps =
                MiniObjectPtr<GstCaps>::adopt(gst_discoverer_stream_info_get_caps(stream.get()));
            const gchar* profile =
                caps && !gst_caps_is_empty(caps.get())
                    ? gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "profile")
                    : nullptr;
            if (profile) probe.video_profile = profile;
        }
    }
    return probe;
}

// `-count_packets` with `csv=p=0` prints the bare packet count of stream v:0. When ffprobe prints
// nothing or fails, atof returns 0.
double video_frames(const std::filesystem::path& path) {
    const auto counted =
        run_process("/usr/bin/ffprobe",
                    {"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                     "stream=nb_read_packets", "-of", "csv=p=0", path.string()});
    return std::atof(counted.out.c_str());
}

}  // namespace quinsely::testing
