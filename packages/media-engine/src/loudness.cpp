#include "loudness.hpp"

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "media_engine/gobject_ptr.hpp"
#include "media_engine/pipeline.hpp"

namespace media_engine::detail {
namespace {

constexpr const char* kGainKey = "quinsely-track-gain";
// A pass that stops moving for this long is given up (the file is then
// played without a measured gain).
constexpr std::chrono::seconds kAnalysisStallTimeout{30};

// What the analysis reports, written by a streaming thread.
struct Measured {
    std::mutex mutex;
    std::optional<double> gain;
};

GstPadProbeReturn read_gain(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_TAG) return GST_PAD_PROBE_OK;
    GstTagList* tags = nullptr;
    gst_event_parse_tag(event, &tags);
    double gain = 0.0;
    if (tags && gst_tag_list_get_double(tags, GST_TAG_TRACK_GAIN, &gain)) {
        auto& measured = **static_cast<std::shared_ptr<Measured>*>(data);
        std::lock_guard lock(measured.mutex);
        measured.gain = gain;
    }
    return GST_PAD_PROBE_OK;
}

std::optional<double> measure(const char* uri) {
    GError* raw_error = nullptr;
    auto pipeline = GObjectPtr<GstElement>::adopt(gst_parse_launch(
        "uridecodebin name=source caps=audio/x-raw expose-all-streams=false ! audioconvert "
        "! audioresample ! rganalysis ! fakesink name=sink sync=false",
        &raw_error));
    const GErrorPtr error(raw_error);
    if (!pipeline || error) return std::nullopt;
    // The first reference is floating: the pipeline is ours from here.
    if (g_object_is_floating(pipeline.get())) g_object_ref_sink(pipeline.get());
    auto source =
        GObjectPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "source"));
    auto sink = GObjectPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    if (!source || !sink) return std::nullopt;
    // Only the sound is exposed; other streams end inside the decoder.
    g_object_set(source.get(), "uri", uri, nullptr);

    auto measured = std::make_shared<Measured>();
    auto pad = GObjectPtr<GstPad>::adopt(gst_element_get_static_pad(sink.get(), "sink"));
    if (!pad) return std::nullopt;
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, read_gain,
                      new std::shared_ptr<Measured>(measured),
                      [](gpointer data) { delete static_cast<std::shared_ptr<Measured>*>(data); });
    if (!pipeline::play_until_eos(pipeline.get(), uri, kAnalysisStallTimeout)) return std::nullopt;
    std::lock_guard lock(measured->mutex);
    return measured->gain;
}

// A copy of the stored measure taken under the object's data lock (another
// thread may store one meanwhile); none when nothing is stored.
std::optional<std::optional<double>> stored_gain(GObject* object) {
    std::optional<std::optional<double>> copy;
    g_object_dup_data(
        object, kGainKey,
        [](gpointer data, gpointer out) -> gpointer {
            if (data) {
                *static_cast<std::optional<std::optional<double>>*>(out) =
                    *static_cast<std::optional<double>*>(data);
            }
            return nullptr;
        },
        &copy);
    return copy;
}

}  // namespace

std::optional<double> track_gain(GESUriClipAsset* asset) {
    auto* object = G_OBJECT(asset);
    if (const auto known = stored_gain(object)) return *known;
    // Without sound there is nothing to measure (and the pass would wait for
    // sound that never comes).
    GstDiscovererInfo* info = ges_uri_clip_asset_get_info(asset);
    if (!info ||
        adopt_object_list<GstDiscovererStreamInfo>(gst_discoverer_info_get_audio_streams(info))
            .empty()) {
        return std::nullopt;
    }
    const auto gain = measure(ges_asset_get_id(GES_ASSET(asset)));
    g_object_set_data_full(object, kGainKey, new std::optional<double>(gain),
                           [](gpointer data) { delete static_cast<std::optional<double>*>(data); });
    return gain;
}

bool has_replaygain_tags(GESUriClipAsset* asset) {
    GstDiscovererInfo* info = ges_uri_clip_asset_get_info(asset);
    if (!info) return false;
    const auto tagged = [](const GstTagList* tags) {
        double gain = 0.0;
        return tags && (gst_tag_list_get_double(tags, GST_TAG_TRACK_GAIN, &gain) ||
                        gst_tag_list_get_double(tags, GST_TAG_ALBUM_GAIN, &gain));
    };
    if (tagged(gst_discoverer_info_get_tags(info))) return true;
    for (const auto& stream :
         adopt_object_list<GstDiscovererStreamInfo>(gst_discoverer_info_get_audio_streams(info))) {
        if (tagged(gst_discoverer_stream_info_get_tags(stream.get()))) return true;
    }
    return false;
}

}  // namespace media_engine::detail
