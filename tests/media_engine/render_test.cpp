// Rendering edit timelines to files in the three export formats.
#include <ges/ges.h>
#include <gst/pbutils/pbutils.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "logging/install.hpp"
#include "media_engine/init.hpp"
#include "media_engine/pipeline.hpp"
#include "media_engine/render.hpp"
#include "media_engine/timeline.hpp"
#include "support/edl_lists.hpp"
#include "support/fresh_process.hpp"
#include "support/media_fixture.hpp"
#include "support/media_probe.hpp"

namespace media_engine::timeline {
namespace {

using quinsely::testing::probe_media;
using quinsely::testing::scratch_path;
using render::ExportFormat;
// Nanoseconds in one millisecond, since render times are GStreamer clock times in nanoseconds; 500
// * kMs is half a second.
constexpr std::uint64_t kMs = 1'000'000;

// Counts the timeline's tracks whose "track-type" property equals wanted, by asking each track in
// turn.
std::size_t track_count(GESTimeline* timeline, GESTrackType wanted) {
    std::size_t count = 0;
    for (const auto& track : adopt_object_list<GESTrack>(ges_timeline_get_tracks(timeline))) {
        // Starts as unknown, so a track whose property read leaves it unchanged only counts when
        // unknown is the type asked for.
        GESTrackType type = GES_TRACK_TYPE_UNKNOWN;
        g_object_get(track.get(), "track-type", &type, nullptr);
        if (type == wanted) ++count;
    }
    return count;
}

class RenderTest : public ::testing::Test {
  protected:
    // Each test of this fixture stops at once if the media engine cannot be started.
    void SetUp() override { ASSERT_TRUE(init()); }

    // Reframed to the source's own size: small pictures keep the VP9 encoder quick.
    EditTimeline timeline(double start = 0.0, double end = 3.0) {
        // Keeps the stretch from start to end seconds of the shared source, with the picture set
        // to 320x240.
        auto made = EditTimeline::create(quinsely::testing::keep_list({{start, end}}), source_,
                                         FrameSize{320, 240});
        // The creation error's text is shown with the failed expectation.
        EXPECT_TRUE(made) << made.error().text();
        return std::move(*made);
    }

    // A generated 3-second recording that each test gets anew; its path is also the start of every
    // error text in the Failures test.
    std::string source_ = quinsely::testing::test_media({.seconds = 3.0}).string();
};

// One export format with its file extension, the container caps name the probe must report, and
// the stream caps names, compared in any order.
struct FormatCase {
    ExportFormat format;
    std::string extension;
    std::string container;
    std::vector<std::string> streams;
};

// Renders 0.6 s from the middle of a 3-second edit in each format and checks container, streams,
// length and picture size of the file written.
TEST_F(RenderTest, EachFormatRendersTheAskedStretch) {
    const FormatCase cases[] = {
        {ExportFormat::Mp4, "mp4", "video/quicktime", {"video/x-h264", "audio/mpeg"}},
        {ExportFormat::Matroska, "mkv", "video/x-matroska", {"video/x-vp9", "audio/x-opus"}},
        {ExportFormat::OggOpus, "ogg", "audio/ogg", {"audio/x-opus"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        const auto output = scratch_path("segment." + c.extension);
        // From 500 ms to 1100 ms of the edit: 600 ms, hence the 0.6 s expected below with 50 ms
        // either way.
        auto rendered = timeline().render_segment(output.string(), c.format, 500 * kMs, 1100 * kMs);
        ASSERT_TRUE(rendered) << rendered.error().text();
        // On success render_segment hands back the path it wrote.
        EXPECT_EQ(*rendered, output.string());
        const auto probe = probe_media(output);
        ASSERT_EQ(probe.error, "");
        EXPECT_EQ(probe.container, c.container);
        auto streams = probe.streams;
        // Both lists are sorted, so the order in which the container holds its streams does not
        // matter.
        std::sort(streams.begin(), streams.end());
        auto expected = c.streams;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(streams, expected);
        EXPECT_NEAR(double(probe.duration_ns) / 1e9, 0.6, 0.05);
        // Picture size is checked only for formats that carry video; OggOpus holds sound alone.
        if (render::has_video(c.format)) {
            EXPECT_EQ(probe.width, 320u);
            EXPECT_EQ(probe.height, 240u);
        }
    }
}

// Without a target size a render keeps the source's picture: no 1280x720
// default, no upscaling. The output name needs escaping as a URI.
TEST_F(RenderTest, RendersAtTheSourcesOwnSize) {
    // One size above and one below 1280x720, so both upscaling and downscaling to a default would
    // be caught.
    const struct {
        std::uint32_t width;
        std::uint32_t height;
    } sizes[] = {{1920, 1080}, {640, 360}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(size.width);
        const auto source = quinsely::testing::test_media(
            {.width = size.width, .height = size.height, .fps = 30, .seconds = 1.0});
        auto edited =
            EditTimeline::create(quinsely::testing::keep_list({{0.0, 1.0}}), source.string());
        ASSERT_TRUE(edited) << edited.error().text();
        // The space, '#' and '%' are the characters whose meaning in a URI the escaping must
        // remove. Both passes use the same name.
        const auto output = scratch_path("render #1 50%.mp4");
        // The timeline is moved into the render, so render_segment works on an rvalue.
        auto rendered =
            std::move(*edited).render_segment(output.string(), ExportFormat::Mp4, 0, 500 * kMs);
        ASSERT_TRUE(rendered) << rendered.error().text();
        const auto probe = probe_media(output);
        ASSERT_EQ(probe.error, "");
        EXPECT_EQ(probe.width, size.width);
        EXPECT_EQ(probe.height, size.height);
        // Removed after each pass, so the second size is never checked against a file left by the
        // first.
        std::filesystem::remove(output);
    }
}

// Builds and plays the pipeline by hand, once at draft and once at final quality, and expects the
// H.264 high profile both times.
TEST_F(RenderTest, Mp4VideoIsHighProfileAtEveryQuality) {
    for (const bool final_quality : {false, true}) {
        SCOPED_TRACE(final_quality ? "final quality" : "draft quality");
        const auto output = scratch_path("high.mp4");
        auto edited = timeline(0.0, 1.0);
        auto pipeline =
            edited.build_render_pipeline(output.string(), ExportFormat::Mp4, final_quality);
        ASSERT_TRUE(pipeline) << pipeline.error().text();
        // Plays the render pipeline to end of stream, allowing at most 60 seconds.
        auto played = pipeline::play_until_eos(GST_ELEMENT(pipeline->get()), source_,
                                               std::chrono::seconds(60));
        ASSERT_TRUE(played) << played.error().text();
        const auto probe = probe_media(output);
        ASSERT_EQ(probe.error, "");
        // Read from the stream's own parameter sets, not from what was asked for.
        EXPECT_EQ(probe.video_profile, "high");
    }
}

// Building an audio-only pipeline changes the timeline itself: its one video track is removed and
// its audio track stays.
TEST_F(RenderTest, AnAudioOnlyRenderDropsTheVideoTrack) {
    auto edited = timeline();
    ASSERT_EQ(track_count(edited.timeline(), GES_TRACK_TYPE_VIDEO), 1u);
    auto pipeline =
        edited.build_render_pipeline(scratch_path("a.ogg").string(), ExportFormat::OggOpus, false);
    ASSERT_TRUE(pipeline) << pipeline.error().text();
    EXPECT_EQ(track_count(edited.timeline(), GES_TRACK_TYPE_VIDEO), 0u);
    EXPECT_EQ(track_count(edited.timeline(), GES_TRACK_TYPE_AUDIO), 1u);
}

// Three refusals, each on its own timeline, each with the full error text: the timeline is already
// in use, the output folder is missing, and the end time is out of reach.
TEST_F(RenderTest, Failures) {
    const std::string prefix = "Pipeline failed for " + source_ + ": ";
    {
        // A timeline already playing in another pipeline cannot be attached.
        auto edited = timeline();
        // Making a preview frame puts the timeline into a pipeline first.
        ASSERT_TRUE(edited.preview_frame(0, 64));
        auto pipeline = edited.build_render_pipeline(scratch_path("b.mkv").string(),
                                                     ExportFormat::Matroska, false);
        ASSERT_FALSE(pipeline);
        EXPECT_EQ(pipeline.error().text(),
                  prefix + "Failed to set timeline: Failed to set timeline");
    }
    {
        // The file output cannot open a file in a folder that does not exist.
        const auto output = scratch_path("missing") / "c.ogg";
        auto rendered =
            timeline().render_segment(output.string(), ExportFormat::OggOpus, 0, 1000 * kMs);
        ASSERT_FALSE(rendered);
        // The missing folder shows up when the pipeline is paused, not when it is built.
        EXPECT_EQ(rendered.error().text(), prefix + "Segment render: failed to pause");
    }
    {
        // An end just below UINT64_MAX, which GStreamer reserves as "no time", so the end stays a
        // real time that the seek then refuses.
        auto rendered = timeline().render_segment(scratch_path("d.ogg").string(),
                                                  ExportFormat::OggOpus, 0, UINT64_MAX - 1);
        ASSERT_FALSE(rendered);
        EXPECT_EQ(rendered.error().text(), prefix + "Segment render: seek failed");
    }
}

// A render is not interactive: with every core kept busy it takes longer,
// and only a render that makes no progress at all fails.
TEST_F(RenderTest, ARenderOnABusyMachineWaitsForItsProgress) {
    // The flag that stops the spinning threads; relaxed order is enough, since only its value is
    // read.
    std::atomic<bool> done = false;
    std::vector<std::thread> busy;
    // Twice as many spinning threads as cores, counting at least two cores when the count is
    // unknown (0): with 8 cores, 16 threads.
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()) * 2; ++i) {
        busy.emplace_back([&] {
            // volatile keeps the loop's work from being optimised away, so each thread really
            // keeps a core busy.
            volatile std::uint64_t spin = 0;
            while (!done.load(std::memory_order_relaxed)) spin = spin + 1;
        });
    }
    // Its destructor sets the flag and joins every thread, also when an ASSERT leaves the test
    // early. A joinable std::thread destroyed unjoined calls std::terminate.
    const struct StopBusy {
        std::atomic<bool>& done;
        std::vector<std::thread>& busy;
        ~StopBusy() {
            done = true;
            for (auto& thread : busy) thread.join();
        }
    } stop{done, busy};

    const auto source = quinsely::testing::test_media({.seconds = 6.0, .video_pattern = "ball"});
    for (const auto format : {ExportFormat::Mp4, ExportFormat::OggOpus}) {
        auto edited = EditTimeline::create(
            quinsely::testing::keep_list({{0.5, 1.5}, {2.0, 3.0}, {4.0, 5.0}}), source.string());
        ASSERT_TRUE(edited) << edited.error().text();
        const auto output = scratch_path(format == ExportFormat::Mp4 ? "busy.mp4" : "busy.ogg");
        auto rendered = std::move(*edited).render_segment(output.string(), format, 0, 3000 * kMs);
        ASSERT_TRUE(rendered) << rendered.error().text();
        const auto probe = probe_media(output);
        ASSERT_EQ(probe.error, "");
        EXPECT_NEAR(double(probe.duration_ns) / 1e9, 3.0, 0.1);
    }
}

// Checks the encoding profiles without rendering anything, so it starts the engine itself instead
// of using the fixture.
TEST(RenderProfile, ContainersAndStreams) {
    ASSERT_TRUE(init());
    struct Case {
        ExportFormat format;
        std::string container;
        std::vector<std::string> streams;
    };
    const Case cases[] = {
        {ExportFormat::Mp4,
         "video/quicktime, variant=(string)iso",
         {"video/x-h264, profile=(string)high", "audio/mpeg, mpegversion=(int)4"}},
        {ExportFormat::Matroska, "video/x-matroska", {"video/x-vp9", "audio/x-opus"}},
        {ExportFormat::OggOpus, "audio/ogg", {"audio/x-opus"}},
    };
    for (const auto& c : cases) {
        auto profile = render::encoding_profile(c.format, false);
        auto* base = GST_ENCODING_PROFILE(profile.get());
        // Each profile is named "edl-render" and has no description.
        EXPECT_STREQ(gst_encoding_profile_get_name(base), "edl-render");
        EXPECT_EQ(gst_encoding_profile_get_description(base), nullptr);
        // The caps that get_format returns are adopted, and the caps string is released with
        // g_free through the unique_ptr.
        auto caps = MiniObjectPtr<GstCaps>::adopt(gst_encoding_profile_get_format(base));
        auto text =
            std::unique_ptr<gchar, decltype(&g_free)>(gst_caps_to_string(caps.get()), g_free);
        // Here the caps carry their fields: MP4 must be the iso variant and its H.264 stream must
        // ask for the high profile.
        EXPECT_EQ(text.get(), c.container);
        std::vector<std::string> streams;
        // Stream profiles are collected in list order and, unlike in the render test, compared
        // without sorting.
        for (const GList* item = gst_encoding_container_profile_get_profiles(profile.get()); item;
             item = item->next) {
            auto stream_caps = MiniObjectPtr<GstCaps>::adopt(
                gst_encoding_profile_get_format(GST_ENCODING_PROFILE(item->data)));
            auto stream_text = std::unique_ptr<gchar, decltype(&g_free)>(
                gst_caps_to_string(stream_caps.get()), g_free);
            streams.push_back(stream_text.get());
        }
        EXPECT_EQ(streams, c.streams);
    }
}

// The preset name of the first video stream profile: "" when it has none, "(no video)" when the
// profile has no video stream.
std::string video_preset_name(GstEncodingContainerProfile* profile) {
    for (const GList* item = gst_encoding_container_profile_get_profiles(profile); item;
         item = item->next) {
        if (GST_IS_ENCODING_VIDEO_PROFILE(item->data)) {
            const gchar* name =
                gst_encoding_profile_get_preset_name(GST_ENCODING_PROFILE(item->data));
            return name ? name : "";
        }
    }
    return "(no video)";
}

// The x264enc "speed-preset" that the video profile sets, by its nick.
std::string x264_speed_preset(GstEncodingContainerProfile* profile) {
    // The video profile's element properties hold a "map" list with one structure per element; the
    // x264enc entry's "speed-preset" enum is turned into its nick. Each way the lookup can fail
    // returns its own text, so a failed check shows where it stopped.
    for (const GList* item = gst_encoding_container_profile_get_profiles(profile); item;
         item = item->next) {
        if (!GST_IS_ENCODING_VIDEO_PROFILE(item->data)) continue;
        const GstStructure* properties =
            gst_encoding_profile_get_element_properties(GST_ENCODING_PROFILE(item->data));
        if (!properties) return "(no properties)";
        const GValue* map = gst_structure_get_value(properties, "map");
        for (guint i = 0; map && i < gst_value_list_get_size(map); ++i) {
            const GstStructure* element = gst_value_get_structure(gst_value_list_get_value(map, i));
            if (!gst_structure_has_name(element, "x264enc")) continue;
            const GValue* value = gst_structure_get_value(element, "speed-preset");
            if (!value || !G_VALUE_HOLDS_ENUM(value)) return "(no enum)";
            // The enum class is referenced while its value is looked up, and released only after
            // the nick has been copied into the string, since entry points into that class.
            auto* klass = static_cast<GEnumClass*>(g_type_class_ref(G_VALUE_TYPE(value)));
            const GEnumValue* entry = g_enum_get_value(klass, g_value_get_enum(value));
            std::string nick = entry ? entry->value_nick : "(unknown)";
            g_type_class_unref(klass);
            return nick;
        }
    }
    return "(none)";
}

TEST(RenderProfile, SoftwareH264SpeedFollowsTheQuality) {
    ASSERT_TRUE(init());
    // With a hardware encoder the profile does not name x264enc, so the test does not apply.
    if (render::has_hw_h264_encoder()) GTEST_SKIP() << "a hardware H.264 encoder is present";
    EXPECT_EQ(render::software_h264_speed_preset(false), "ultrafast");
    EXPECT_EQ(render::software_h264_speed_preset(true), "medium");
    // The preset name names the encoder; the speed is that encoder's property.
    for (bool final_quality : {false, true}) {
        auto profile = render::encoding_profile(ExportFormat::Mp4, final_quality);
        EXPECT_EQ(video_preset_name(profile.get()), "x264enc");
        EXPECT_EQ(x264_speed_preset(profile.get()),
                  render::software_h264_speed_preset(final_quality));
    }
    // The Matroska video profile sets no preset name.
    EXPECT_EQ(video_preset_name(render::encoding_profile(ExportFormat::Matroska, false).get()), "");
}

// Runs in a fresh process, so earlier tests in this program cannot already have done the probe and
// logged its result.
TEST(RenderProfile, TheHardwareProbeRunsOnceAndOnlyForMp4) {
    quinsely::testing::in_fresh_process([] {
        auto capture = quinsely::log::install_capture(quinsely::log::Level::Info);
        ASSERT_TRUE(init());
        // Neither Matroska nor OggOpus profiles look for an H.264 encoder, so nothing about one is
        // logged yet.
        render::encoding_profile(ExportFormat::Matroska, false);
        render::encoding_profile(ExportFormat::OggOpus, true);
        EXPECT_FALSE(capture.mentions("H.264 encoder"));
        // Three MP4 profiles at mixed qualities plus a direct query must together log exactly one
        // "Using" record.
        for (int i = 0; i < 3; ++i) render::encoding_profile(ExportFormat::Mp4, i == 1);
        render::has_hw_h264_encoder();
        std::vector<quinsely::log::LogRecord> probes;
        for (auto& record : capture.records()) {
            if (record.message.starts_with("[media-engine] Using ")) probes.push_back(record);
        }
        ASSERT_EQ(probes.size(), 1u);
        EXPECT_EQ(probes[0].target, "media_engine::render");
        EXPECT_EQ(probes[0].level, quinsely::log::Level::Info);
        EXPECT_NE(probes[0].file.find("packages/media-engine/src/render"), std::string::npos);
        // The software message is fixed in full; the hardware one ends with an encoder name that
        // depends on the machine.
        EXPECT_TRUE(probes[0].message == "[media-engine] Using software H.264 encoder: x264enc" ||
                    probes[0].message.starts_with("[media-engine] Using HW H.264 encoder: "))
            << probes[0].message;
        quinsely::log::uninstall_logging();
    });
}

}  // namespace
}  // namespace media_engine::timeline
