/*
 * Drives GStreamer pipelines built from text descriptions. write_media runs a test's elements
 * through a muxer into a file and waits for end of stream or an error. decode_audio decodes a file
 * to mono float samples at a chosen rate and pulls them from an app sink. tone_amplitude measures
 * one frequency in those samples with a Hann-windowed Goertzel filter, and tone_track repeats it
 * over half-overlapping windows. Pipelines that were started are set back to the null state before
 * they go, and failures come back as text rather than exceptions.
 */
#include "support/source_media.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <fmt/format.h>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

#include "media_engine/gobject_ptr.hpp"
#include "media_engine/init.hpp"
#include "support/media_fixture.hpp"

namespace quinsely::testing {
namespace {

using media_engine::GObjectPtr;
using media_engine::MiniObjectPtr;

GObjectPtr<GstElement> launch(const std::string& description, std::string& failure) {
    // GStreamer is initialised on each launch; a failed initialisation becomes the failure text
    // and an empty pipeline.
    if (auto initialised = media_engine::init(); !initialised) {
        failure = initialised.error().text();
        return {};
    }
    GError* raw = nullptr;
    auto pipeline = GObjectPtr<GstElement>::adopt(gst_parse_launch(description.c_str(), &raw));
    const media_engine::GErrorPtr error(raw);
    // A pipeline that comes back together with an error is dropped as well.
    if (!pipeline || error) {
        failure = "cannot build pipeline: " + media_engine::error_message(error.get());
        return {};
    }
    return pipeline;
}

std::string error_of(GstMessage* message) {
    GError* raw = nullptr;
    gst_message_parse_error(message, &raw, nullptr);
    const media_engine::GErrorPtr error(raw);
    return media_engine::error_message(error.get());
}

}  // namespace

std::string write_media(const std::filesystem::path& path, const std::string& elements) {
    std::string failure;
    auto pipeline =
        launch(fmt::format("{} mux. ! filesink location=\"{}\"", elements, path.string()), failure);
    if (!pipeline) return failure;
    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        return "pipeline refused to play";
    }
    auto bus = GObjectPtr<GstBus>::adopt(gst_element_get_bus(pipeline.get()));
    // Waits up to two minutes for end of stream or an error, whichever comes first; other bus
    // messages are dropped while waiting.
    auto message = MiniObjectPtr<GstMessage>::adopt(gst_bus_timed_pop_filtered(
        bus.get(), 120 * GST_SECOND,
        static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    if (!message) {
        failure = "timed out";
    } else if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
        failure = error_of(message.get());
    }
    // The null state is set whether the run ended, failed or timed out, so the file sink lets go
    // of the file before the caller reads it.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return failure;
}

std::filesystem::path scratch_file(const std::string& file_name,
                                   std::span<const std::uint8_t> bytes) {
    const auto path = scratch_path(file_name);
    // The stream truncates any file already at that path before the bytes are written.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

DecodedAudio decode_audio(const std::filesystem::path& path, int rate) {
    // The requested rate is recorded up front, since the caps below resample to it.
    DecodedAudio decoded{.rate = rate};
    // The caps force mono interleaved little-endian 32-bit floats at the rate, so each buffer is a
    // plain float array; sync=false pulls samples as fast as decoding goes rather than in real
    // time.
    auto pipeline =
        launch(fmt::format("filesrc location=\"{}\" ! decodebin ! audioconvert ! audioresample ! "
                           "audio/x-raw,format=F32LE,layout=interleaved,channels=1,rate={} ! "
                           "appsink name=out sync=false",
                           path.string(), rate),
               decoded.error);
    if (!pipeline) return decoded;
    auto sink = GObjectPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "out"));
    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        decoded.error = "pipeline refused to play";
        return decoded;
    }
    while (true) {
        auto sample = MiniObjectPtr<GstSample>::adopt(
            gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 60 * GST_SECOND));
        if (!sample) break;
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        GstMapInfo map;
        // A sample whose buffer cannot be mapped is skipped.
        if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) continue;
        // Bytes past the last whole float are dropped: a 4098-byte buffer gives 1024 samples.
        const std::size_t count = map.size / sizeof(float);
        const std::size_t at = decoded.samples.size();
        decoded.samples.resize(at + count);
        std::memcpy(decoded.samples.data() + at, map.data, count * sizeof(float));
        gst_buffer_unmap(buffer, &map);
    }
    auto bus = GObjectPtr<GstBus>::adopt(gst_element_get_bus(pipeline.get()));
    // Only an error already on the bus is taken, without waiting.
    auto message =
        MiniObjectPtr<GstMessage>::adopt(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
    if (message) decoded.error = error_of(message.get());
    // With neither end of stream nor an error, the pulls stopped for another reason, such as the
    // minute passing, and that is reported too.
    if (!gst_app_sink_is_eos(GST_APP_SINK(sink.get())) && decoded.error.empty()) {
        decoded.error = "no end of stream";
    }
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return decoded;
}

double tone_amplitude(std::span<const float> samples, int rate, double frequency) {
    const std::size_t n = samples.size();
    // Fewer than two samples give 0, which also keeps n - 1 in the window weight from being zero.
    if (n < 2) return 0.0;
    // The frequency in radians per sample: 1000 Hz at a 48000 Hz rate gives 2π/48, about 0.131.
    const double omega = 2.0 * std::numbers::pi * frequency / rate;
    const double coefficient = 2.0 * std::cos(omega);
    double previous = 0.0, before = 0.0, window_sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // Hann weight, 0 at both ends and 1 in the middle; window_sum later scales the result so a
        // full-scale sine reads about 1.0 whatever the window length.
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n - 1));
        window_sum += w;
        // Goertzel recurrence: the next state is the windowed sample plus 2cos(omega) times the
        // last state minus the one before it.
        const double current = w * samples[i] + coefficient * previous - before;
        before = previous;
        previous = current;
    }
    // The last two states give the real and imaginary parts of the component at omega.
    const double real = previous - before * std::cos(omega);
    const double imaginary = before * std::sin(omega);
    // Doubling restores the half of a real sine's energy that lies at the negative frequency.
    return 2.0 * std::hypot(real, imaginary) / window_sum;
}

std::vector<double> tone_track(std::span<const float> samples, int rate, double frequency,
                               std::size_t window) {
    std::vector<double> track;
    // Windows start every half window and only whole windows count: 48000 samples with a window of
    // 9600 start at 0, 4800, and so on up to 38400, giving nine values. A zero window gives an
    // empty track.
    for (std::size_t at = 0; window > 0 && at + window <= samples.size(); at += window / 2) {
        track.push_back(tone_amplitude(samples.subspan(at, window), rate, frequency));
    }
    return track;
}

}  // namespace quinsely::testing
