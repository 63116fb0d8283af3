/*
 * Gives the capture graph tests GStreamer setup, the three sources, element lookup and property
 * printing, MP4 box and Ogg page splitting, synthetic pictures and sound, and a decode check.
 * decode_with_gstreamer parses a pipeline description and probes its sinks named video_out and
 * audio_out. It plays until end of stream or an error, for at most 60 s, and reports what
 * find_onsets gathered in one Counts per sink.
 */
#include "support/graph_support.hpp"

#include <gst/video/video.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "media_engine/init.hpp"

namespace quinsely::capture::gstreamer::testing {

void require_gstreamer() {
    // A failed init ends only this helper; the caller carries on unless it checks for fatal
    // failures.
    auto ready = media_engine::init();
    ASSERT_TRUE(ready.has_value()) << ready.error().text();
}

Sources make_sources(std::uint32_t width, std::uint32_t height) {
    const auto caps = CapsPtr::adopt(gst_caps_new_simple(
        "video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT,
        static_cast<gint>(width), "height", G_TYPE_INT, static_cast<gint>(height), "framerate",
        GST_TYPE_FRACTION, 30, 1, nullptr));
    auto video = live_appsrc("video_source", caps.get(), 52428800);
    auto sys = audio_appsrc("sys_audio_source", 2, 5242880);
    auto mic = audio_appsrc("mic_audio_source", 1, 2097152);
    EXPECT_TRUE(video && sys && mic);
    return {*video, *sys, *mic};
}

ElementPtr child(GstElement* bin, const char* name) {
    // gst_bin_get_by_name also searches nested bins and returns a new reference, which adopt takes
    // over.
    auto element = ElementPtr::adopt(gst_bin_get_by_name(GST_BIN(bin), name));
    EXPECT_TRUE(element) << "no element named " << name;
    return element;
}

std::string property_text(GstElement* element, const char* property) {
    // An unknown property yields a marker text rather than a failure, so an assertion on the text
    // shows which name was wrong.
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
    if (!pspec) return "<no property " + std::string(property) + ">";
    GValueHolder value(G_PARAM_SPEC_VALUE_TYPE(pspec));
    g_object_get_property(G_OBJECT(element), property, value.get());
    if (G_VALUE_HOLDS(value.get(), GST_TYPE_CAPS)) {
        const GstCaps* caps = gst_value_get_caps(value.get());
        if (!caps) return "NULL";
        return GCharPtr(gst_caps_to_string(caps)).get();
    }
    if (G_VALUE_HOLDS_FLAGS(value.get())) {
        // Flags by their nicks, as pipeline descriptions write them.
        auto* klass = G_FLAGS_CLASS(g_type_class_peek(G_VALUE_TYPE(value.get())));
        std::string nicks;
        for (guint i = 0; i < klass->n_values; ++i) {
            const GFlagsValue& flag = klass->values[i];
            // A flag counts only when all of its bits are set, and zero-valued flags are skipped:
            // with flags 1, 2 and 3 named a, b and ab, a value of 3 prints "a+b+ab", in table
            // order.
            if (flag.value && (g_value_get_flags(value.get()) & flag.value) == flag.value) {
                nicks += (nicks.empty() ? "" : "+") + std::string(flag.value_nick);
            }
        }
        return nicks;
    }
    // Everything else goes through GStreamer's serialisation; a type it cannot serialise gives a
    // marker.
    GCharPtr text(gst_value_serialize(value.get()));
    return text ? std::string(text.get()) : std::string("<unprintable>");
}

std::vector<std::string> downstream_peers(GstElement* element) {
    std::vector<std::string> peers;
    // Unlinked pads are skipped, and a peer pad without a parent element adds nothing.
    for (GList* l = element->srcpads; l; l = l->next) {
        auto peer = GObjectPtr<GstPad>::adopt(gst_pad_get_peer(GST_PAD(l->data)));
        if (!peer) continue;
        auto parent = GObjectPtr<GstElement>::adopt(gst_pad_get_parent_element(peer.get()));
        if (parent) peers.push_back(element_name(parent.get()));
    }
    return peers;
}

std::vector<Box> top_level_boxes(const std::vector<std::uint8_t>& stream) {
    std::vector<Box> boxes;
    std::size_t pos = 0;
    // Each box starts with a 4-byte big-endian size and a 4-byte type; a size of 1 means a 64-bit
    // size follows the type.
    while (pos + 8 <= stream.size()) {
        std::uint64_t size = 0;
        for (int i = 0; i < 4; ++i) size = (size << 8) | stream[pos + i];
        std::size_t header = 8;
        if (size == 1) {
            if (pos + 16 > stream.size()) break;
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | stream[pos + i];
            header = 16;
        }
        // A box shorter than its header (size 0 included) or one running past the end stops the
        // walk, so pos falls short and the check below fails.
        if (size < header || pos + size > stream.size()) break;
        // A 24-byte ftyp box followed by a 16-byte free box gives offsets 0 and 24.
        boxes.push_back({pos, std::string(stream.begin() + pos + 4, stream.begin() + pos + 8)});
        pos += size;
    }
    EXPECT_EQ(pos, stream.size()) << "the stream does not end on a box boundary";
    return boxes;
}

std::size_t ogg_page_length(std::span<const std::uint8_t> bytes) {
    // An Ogg page header is 27 bytes and ends with the segment count, followed by one lacing byte
    // per segment.
    if (bytes.size() < 27 || std::memcmp(bytes.data(), "OggS", 4) != 0) return 0;
    const std::size_t segments = bytes[26];
    if (bytes.size() < 27 + segments) return 0;
    std::size_t length = 27 + segments;
    // Two segments of 255 and 10 bytes give 27 + 2 + 265 = 294 bytes.
    for (std::size_t i = 0; i < segments; ++i) length += bytes[27 + i];
    return length <= bytes.size() ? length : 0;
}

std::vector<std::uint8_t> moving_bgra(std::uint32_t width, std::uint32_t height,
                                      std::uint32_t frame) {
    std::vector<std::uint8_t> data(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = data.data() + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            // Blue, green and red shift by 4, 2 and 1 per frame and wrap at 256, so consecutive
            // frames differ in every pixel.
            row[x * 4 + 0] = static_cast<std::uint8_t>(x + frame * 4);
            row[x * 4 + 1] = static_cast<std::uint8_t>(y + frame * 2);
            row[x * 4 + 2] = static_cast<std::uint8_t>((x ^ y) + frame);
            row[x * 4 + 3] = 255;
        }
    }
    return data;
}

std::vector<float> sine_block(std::uint32_t frames, std::uint32_t channels, std::uint64_t first,
                              double hz) {
    std::vector<float> samples(std::size_t{frames} * channels);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // Time comes from the absolute sample index at 48 kHz, so blocks placed end to end
        // continue one wave.
        const double t = static_cast<double>(first + i) / 48000.0;
        const auto v = static_cast<float>(0.3 * std::sin(2 * M_PI * hz * t));
        for (std::uint32_t c = 0; c < channels; ++c) samples[std::size_t{i} * channels + c] = v;
    }
    return samples;
}

namespace {

// The probe holds a pointer to this tally, so it must outlive the pipeline run.
struct Counts {
    std::size_t buffers = 0;
    std::uint64_t ns = 0;
    std::vector<double> onsets;
    bool bright = false;              // the last GRAY8 picture was bright
    std::optional<double> last_loud;  // seconds of the last loud F32 sample
};

// Marks where a GRAY8 picture turns bright or F32 sound turns loud after
// 100 ms of quiet: the flashes and clicks of a synchronisation source.
void find_onsets(GstPad* pad, GstBuffer* buffer, Counts& c) {
    // Buffers with no timestamp or no caps yet are skipped, because an onset needs both a time and
    // a format.
    if (!GST_BUFFER_PTS_IS_VALID(buffer)) return;
    auto caps = CapsPtr::adopt(gst_pad_get_current_caps(pad));
    if (!caps) return;
    const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
    const char* format = gst_structure_get_string(s, "format");
    if (!format) return;
    const double start = static_cast<double>(GST_BUFFER_PTS(buffer)) / GST_SECOND;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    if (std::string_view(format) == "GRAY8") {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < map.size; ++i) sum += map.data[i];
        // Mean above 128 is bright: 4 bytes summing to 600 have a mean of 150. Only a change from
        // dark to bright records an onset.
        const bool bright = map.size && sum / map.size > 128;
        if (bright && !c.bright) c.onsets.push_back(start);
        c.bright = bright;
    } else if (std::string_view(format) == "F32LE") {
        // A missing rate stays 0 and skips the loop; a missing channel count is taken as 1.
        int rate = 0, channels = 1;
        gst_structure_get_int(s, "rate", &rate);
        gst_structure_get_int(s, "channels", &channels);
        const std::size_t samples = map.size / sizeof(float);
        for (std::size_t i = 0; rate > 0 && i < samples; ++i) {
            float v;
            std::memcpy(&v, map.data + i * sizeof(float), sizeof v);
            if (std::fabs(v) < 0.2f) continue;
            // i counts interleaved values, so i / channels is the frame: stereo i = 96000 at 48000
            // Hz is 1 s after the buffer's start.
            const double at = start + static_cast<double>(i / channels) / rate;
            // More than 0.1 s since the last loud sample is needed, so a click spanning many loud
            // samples counts once.
            if (!c.last_loud || at - *c.last_loud > 0.1) c.onsets.push_back(at);
            c.last_loud = at;
        }
    }
    gst_buffer_unmap(buffer, &map);
}

void count_buffers(GstElement* pipeline, const char* sink_name, Counts& counts) {
    auto sink = ElementPtr::adopt(gst_bin_get_by_name(GST_BIN(pipeline), sink_name));
    if (!sink) return;
    // Counting needs no preroll. An asynchronous sink would hold the pipeline
    // in PAUSED until each branch had a buffer: when one branch's first buffer
    // comes late (a decoder holding pictures, frames shed on a loaded machine),
    // the other branch's queue fills and the demuxer stalls for good.
    g_object_set(sink.get(), "async", FALSE, nullptr);
    auto pad = GObjectPtr<GstPad>::adopt(gst_element_get_static_pad(sink.get(), "sink"));
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad* pad, GstPadProbeInfo* info, gpointer data) {
            auto& c = *static_cast<Counts*>(data);
            ++c.buffers;
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            if (GST_BUFFER_DURATION_IS_VALID(buffer)) c.ns += GST_BUFFER_DURATION(buffer);
            find_onsets(pad, buffer, c);
            return GST_PAD_PROBE_OK;
        },
        &counts, nullptr);
}

}  // namespace

Decoded decode_with_gstreamer(const std::string& description) {
    Decoded decoded;
    GError* raw_error = nullptr;
    auto pipeline = ElementPtr::adopt(gst_parse_launch(description.c_str(), &raw_error));
    // Any error set by parsing ends here with its message, and the pipeline is not run.
    if (raw_error) {
        decoded.error = GErrorPtr(raw_error)->message;
        return decoded;
    }
    Counts video, audio;
    count_buffers(pipeline.get(), "video_out", video);
    count_buffers(pipeline.get(), "audio_out", audio);
    // Probes go on before PLAYING, so the first buffers are counted.
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    auto bus = GObjectPtr<GstBus>::adopt(gst_element_get_bus(pipeline.get()));
    // gst_bus_timed_pop_filtered discards messages of other types while it waits.
    auto message = MiniObjectPtr<GstMessage>::adopt(gst_bus_timed_pop_filtered(
        bus.get(), 60 * GST_SECOND,
        static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    if (!message) {
        decoded.error = "no end within 60 s";
    } else if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message.get(), &error, nullptr);
        decoded.error = GErrorPtr(error)->message;
    }
    // Stopping the pipeline here means the counts read below no longer change.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    // Counts are reported after an error or timeout too, covering what arrived before it.
    decoded.video_frames = video.buffers;
    decoded.audio_ns = audio.ns;
    decoded.video_onsets = std::move(video.onsets);
    decoded.audio_onsets = std::move(audio.onsets);
    return decoded;
}

Decoded decode_mp4(const std::string& path) {
    // sync=false lets the sinks take buffers as fast as decoding runs; each queue gives its
    // demuxer branch a thread of its own.
    return decode_with_gstreamer(
        "filesrc location=" + path +
        " ! qtdemux name=d d.video_0 ! queue ! h264parse ! avdec_h264 ! fakesink name=video_out "
        "sync=false d.audio_0 ! queue ! opusdec ! fakesink name=audio_out sync=false");
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::string program_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        // An empty PATH entry gives a name relative to the current directory.
        const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    // With no executable match, the bare name comes back unchanged.
    return name;
}

}  // namespace quinsely::capture::gstreamer::testing
