// Sound and picture of a rendered MP4 start together: a source that flashes
// and beeps at the same instants plays them together after the render, in
// ffmpeg's reading and in GStreamer's.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "media_engine/gobject_ptr.hpp"
#include "media_engine/init.hpp"
#include "media_engine/timeline.hpp"
#include "support/edl_lists.hpp"
#include "support/media_fixture.hpp"
#include "support/process.hpp"

namespace media_engine::timeline {
namespace {

using quinsely::testing::scratch_path;
// Renders a seven-second source to MP4; the source's picture flashes white and its sound beeps at
// 1, 3 and 5 s. The test then finds where each flash and beep begins, once from ffmpeg's
// silencedetect and blackdetect output and once from samples pulled out of a GStreamer decode.
// offsets pairs the onsets nearest each event and subtracts the picture onset from the sound
// onset. The source must agree within 5 ms, the render within one AAC frame. kSecond is one second
// in nanoseconds, used for the render's end.
constexpr std::uint64_t kSecond = 1'000'000'000;
// One AAC frame at 48 kHz: 1024 samples.
constexpr double kAudioFrameSeconds = 1024.0 / 48000.0;
// Flashes and beeps of 0.1 s at 1, 3 and 5 s.
const std::vector<double> kEvents = {1.0, 3.0, 5.0};

std::filesystem::path flash_and_beep_source() {
    const auto path = scratch_path("flash-and-beep.mkv");
    // The luma expression lights a frame when mod(T + 1.01, 2) is below 0.11. The frame at T = 1.0
    // gives 0.01 and is bright; the one at 29/30 s gives about 1.977 and stays dark. The tone
    // sounds while mod(t, 2) lies in [1, 1.1). The video has a keyframe every 30 frames, one per
    // second, and the audio is 16-bit PCM.
    const auto made = quinsely::testing::run_process(
        "/usr/bin/ffmpeg",
        {"-v",
         "error",
         "-y",
         "-f",
         "lavfi",
         "-i",
         "color=c=black:s=160x120:r=30:d=7,"
         "geq=lum='if(lt(mod(T+1.01\\,2)\\,0.11)*gte(T\\,0.9)\\,235\\,16)':cb=128:cr=128",
         "-f",
         "lavfi",
         "-i",
         "aevalsrc='if(gte(mod(t\\,2)\\,1)*lt(mod(t\\,2)\\,1.1)\\,0.8*sin(2*PI*1000*t)\\,0)':"
         "s=48000:d=7",
         "-c:v",
         "libx264",
         "-preset",
         "ultrafast",
         "-g",
         "30",
         "-c:a",
         "pcm_s16le",
         path.string()},
        {}, std::chrono::seconds(120));
    EXPECT_EQ(made.exit_status, 0) << made.err;
    return path;
}

// Onsets (seconds) as ffmpeg reads the file: where silence and black end.
struct Onsets {
    // End times of black stretches, which are where bright pictures start.
    std::vector<double> picture;
    // End times of silent stretches, which are where beeps start.
    std::vector<double> sound;
};

Onsets ffmpeg_onsets(const std::filesystem::path& file) {
    // Decodes into the null muxer only to run the two detectors, whose results are printed on
    // standard error. Silence means below -30 dB; each detector counts stretches of at least 0.01
    // s.
    const auto read = quinsely::testing::run_process(
        "/usr/bin/ffmpeg",
        {"-hide_banner", "-i", file.string(), "-af", "silencedetect=n=-30dB:d=0.01", "-vf",
         "blackdetect=d=0.01:pix_th=0.5", "-f", "null", "-"},
        {}, std::chrono::seconds(120));
    EXPECT_EQ(read.exit_status, 0) << read.err;
    Onsets onsets;
    // Group 1 says which detector matched, and group 2 holds its time in seconds.
    const std::regex pattern(R"((silence_end: |black_end:)([0-9.]+))");
    for (auto it = std::sregex_iterator(read.err.begin(), read.err.end(), pattern);
         it != std::sregex_iterator(); ++it) {
        const double at = std::stod((*it)[2]);
        ((*it)[1].str() == "black_end:" ? onsets.picture : onsets.sound).push_back(at);
    }
    return onsets;
}

// Onsets as GStreamer decodes the file: the first bright frame and the first
// loud sample after a dark or quiet stretch, by their timestamps.
Onsets gstreamer_onsets(const std::filesystem::path& file) {
    GError* error = nullptr;
    // Both branches convert to formats where one byte or one float is one value: GRAY8 luma for
    // video, mono 32-bit float for audio. sync=false lets the sinks take buffers as fast as they
    // are decoded.
    const std::string description =
        "uridecodebin name=d d. ! queue ! videoconvert ! video/x-raw,format=GRAY8 "
        "! appsink name=video sync=false d. ! queue ! audioconvert "
        "! audio/x-raw,format=F32LE,channels=1 ! appsink name=audio sync=false";
    auto pipeline = GObjectPtr<GstElement>::adopt(gst_parse_launch(description.c_str(), &error));
    const GErrorPtr parse_error(error);
    EXPECT_TRUE(pipeline && !parse_error);
    if (!pipeline) return {};
    auto source = GObjectPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "d"));
    const std::string uri = "file://" + file.string();
    g_object_set(source.get(), "uri", uri.c_str(), nullptr);
    auto video =
        GObjectPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "video"));
    auto audio =
        GObjectPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "audio"));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);

    Onsets onsets;
    // Reads one sink to its end; `loud(map, i)` tells whether unit i is on.
    const auto read_sink = [](GstElement* sink, std::size_t unit, auto on,
                              std::vector<double>& out) {
        bool was_on = true;  // an onset needs something off before it
        while (auto sample = MiniObjectPtr<GstSample>::adopt(
                   gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 30 * GST_SECOND))) {
            GstBuffer* buffer = gst_sample_get_buffer(sample.get());
            const GstSegment* segment = gst_sample_get_segment(sample.get());
            GstCaps* caps = gst_sample_get_caps(sample.get());
            GstMapInfo map;
            if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) continue;
            // Buffer timestamps are turned into stream time so that onsets are in the file's own
            // seconds.
            const GstClockTime start =
                gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
            int rate = 0;
            // Video caps carry no rate field, which leaves rate at 0, so a picture onset is its
            // buffer's timestamp. Audio onsets add i / 48000 s for the sample's place in the
            // buffer.
            gst_structure_get_int(gst_caps_get_structure(caps, 0), "rate", &rate);
            // A unit of 0 treats the whole buffer as one value, as for video frames; audio splits
            // the buffer into floats.
            const std::size_t units = unit == 0 ? 1 : map.size / unit;
            for (std::size_t i = 0; i < units; ++i) {
                const bool now_on = on(map, i);
                if (now_on && !was_on) {
                    out.push_back(double(start) / 1e9 + (rate > 0 ? double(i) / rate : 0.0));
                }
                was_on = now_on;
            }
            gst_buffer_unmap(buffer, &map);
        }
    };
    // Video is drained on its own thread while this thread reads audio, so both sinks are pulled
    // at the same time.
    std::thread pictures([&] {
        read_sink(
            video.get(), 0,
            [](const GstMapInfo& map, std::size_t) { return map.size > 0 && map.data[0] > 128; },
            onsets.picture);
    });
    read_sink(
        audio.get(), sizeof(float),
        [](const GstMapInfo& map, std::size_t i) {
            // A sample louder than 0.1 counts as sound; the beep peaks at 0.8.
            return std::fabs(reinterpret_cast<const float*>(map.data)[i]) > 0.1f;
        },
        onsets.sound);
    pictures.join();
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return onsets;
}

// Each event's sound onset minus its picture onset.
std::vector<double> offsets(const Onsets& onsets) {
    std::vector<double> found;
    for (const double event : kEvents) {
        const auto near = [&](const std::vector<double>& times) {
            for (const double t : times) {
                // Only onsets within 0.2 s of the event count, and the first one found is used.
                if (std::abs(t - event) < 0.2) return t;
            }
            // A missing onset gives NaN, and since every comparison with NaN is false, the
            // EXPECT_LT checks fail for that event.
            return std::nan("");
        };
        found.push_back(near(onsets.sound) - near(onsets.picture));
    }
    return found;
}

TEST(RenderSync, SoundAndPictureStartTogetherInAnMp4) {
    ASSERT_TRUE(init());
    const auto source = flash_and_beep_source();
    // The source itself is in step, as both readers see it.
    for (const double offset : offsets(ffmpeg_onsets(source))) {
        EXPECT_LT(std::abs(offset), 0.005) << "source, ffmpeg";
    }

    auto edited = EditTimeline::create(quinsely::testing::keep_list({{0.0, 7.0}}), source.string());
    ASSERT_TRUE(edited) << edited.error().text();
    const auto output = scratch_path("in-step.mp4");
    // Called on the moved timeline, which is not used afterwards; the range 0..7 s covers the
    // whole source.
    auto rendered = std::move(*edited).render_segment(output.string(), render::ExportFormat::Mp4, 0,
                                                      7 * kSecond);
    ASSERT_TRUE(rendered) << rendered.error().text();

    for (const double offset : offsets(ffmpeg_onsets(output))) {
        // One AAC frame, 1024 / 48000 ≈ 21.3 ms, is the tolerance after the render.
        EXPECT_LT(std::abs(offset), kAudioFrameSeconds) << "ffmpeg's reading: " << offset;
    }
    for (const double offset : offsets(gstreamer_onsets(output))) {
        EXPECT_LT(std::abs(offset), kAudioFrameSeconds) << "GStreamer's reading: " << offset;
    }
}

}  // namespace
}  // namespace media_engine::timeline
