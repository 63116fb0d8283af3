/*
 * Builds CapturePipeline around test appsrc sources with callbacks that throw the bytes away, then
 * inspects the resulting bin, mostly without pushing data: element properties, the factory behind
 * each element, pad links, preview scaling, failure when a plugin is absent, how wait() reads the
 * bus, and what destruction releases. The fixture installs an Info-level log capture before each
 * test and removes it afterwards, so tests can look for log lines. Expectations for the encoder
 * and muxer branch on which factories the registry holds.
 */
#include "capture/gstreamer/pipeline.hpp"

#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "capture/gstreamer/elements.hpp"
#include "logging/install.hpp"
#include "support/graph_support.hpp"

namespace quinsely::capture::gstreamer {
namespace {

using testing::child;
using testing::downstream_peers;
using testing::make_sources;
using testing::property_text;
using testing::Recorded;

// Each call makes a new callback; tests that check release keep their own and read its use_count.
ByteCallback ignore_bytes() {
    return make_byte_callback([](std::span<const std::uint8_t>, bool) {});
}

class CaptureGraph : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::require_gstreamer();
        // The capture is in place before any graph is built, so the creation messages are caught.
        logs_ = log::install_capture(log::Level::Info);
    }
    void TearDown() override { log::uninstall_logging(); }

    // Each call makes new sources of the given size and keeps them in the fixture, replacing
    // earlier ones, so they live as long as the test; separate source sizes let the preview
    // scaling be checked.
    Result<CapturePipeline> build(const EncodeSettings& settings, std::uint32_t source_width = 1920,
                                  std::uint32_t source_height = 1080) {
        sources_ = make_sources(source_width, source_height);
        return CapturePipeline::with_source(settings, sources_.video.get(),
                                            sources_.sys_audio.get(), sources_.mic_audio.get(),
                                            ignore_bytes(), ignore_bytes(), ignore_bytes());
    }

    testing::Sources sources_;
    log::LogCapture logs_;
};

// In the expectations below, 2000 reappears as the muxer's 2,000,000,000 ns fragment duration and
// 6220 as the encoder bitrate, while 1920 × 1080 at 30 fps sets the video caps.
const EncodeSettings kFullHd{2000, 1920, 1080, 30, 6220};

TEST_F(CaptureGraph, SetsEveryElementUpAsTheSettingsSay) {
    auto graph = build(kFullHd);
    ASSERT_TRUE(graph) << graph.error().text();
    GstElement* bin = graph->element();

    // The graph uses vtenc_h264 and isofmp4mux when the registry has them, and the expected values
    // differ for each choice.
    const bool vt = gst_element_factory_find("vtenc_h264") != nullptr;
    const bool iso = gst_element_factory_find("isofmp4mux") != nullptr;
    struct Case {
        const char* element;
        const char* property;
        std::string expected;
    };
    // Latency and delay values are nanoseconds: 100 ms for the mixer, 500 ms for the muxer and 1 s
    // for Ogg pages.
    std::vector<Case> cases = {
        {"video_capsfilter", "caps",
         "video/x-raw, format=(string)I420, width=(int)1920, height=(int)1080, "
         "framerate=(fraction)30/1"},
        {"rec_parser", "config-interval", "-1"},
        {"audiomixer", "latency", "100000000"},
        {"mix_capsfilter", "caps",
         "audio/x-raw, format=(string)F32LE, layout=(string)interleaved, rate=(int)48000, "
         "channels=(int)2"},
        {"muxer", "latency", "500000000"},
        {"opusenc", "bitrate", "96000"},
        {"opusenc", "audio-type", "voice"},
        {"oggmux", "max-delay", "1000000000"},
        {"oggmux", "max-page-delay", "1000000000"},
        {"preview_queue", "max-size-buffers", "3"},
        {"preview_queue", "leaky", "downstream"},
        {"preview_videorate", "drop-only", "true"},
        {"preview_capsfilter", "caps",
         "video/x-raw, width=(int)640, height=(int)360, framerate=(fraction)15/1"},
        {"preview_webpenc", "speed", "0"},
        {"preview_webpenc", "quality", "80"},
        {"preview_sink", "caps", "image/webp"},
        {"ogg_sink", "caps", "NULL"},
        {"streaming_sink", "caps", "NULL"},
    };
    // All three appsinks emit a signal per sample, do not wait on the clock and do not hold back
    // state changes.
    for (const char* sink : {"ogg_sink", "streaming_sink", "preview_sink"}) {
        cases.push_back({sink, "emit-signals", "true"});
        cases.push_back({sink, "sync", "false"});
        cases.push_back({sink, "async", "false"});
    }
    if (vt) {
        cases.push_back({"encoder", "bitrate", "6220"});
        cases.push_back({"encoder", "realtime", "true"});
        cases.push_back({"encoder", "allow-frame-reordering", "false"});
        // 60 frames is 2000 ms at 30 fps, the same length as a fragment.
        cases.push_back({"encoder", "max-keyframe-interval", "60"});
    } else {
        cases.push_back({"encoder", "bitrate", "6220"});
        cases.push_back({"encoder", "key-int-max", "60"});
        cases.push_back({"encoder", "bframes", "0"});
        cases.push_back({"encoder", "tune", "zerolatency"});
        cases.push_back({"encoder", "speed-preset", "superfast"});
        // The expected text carries its own quotes and an escaped equals sign.
        cases.push_back({"encoder", "option-string", R"("scenecut\=0")"});
    }
    if (iso) {
        cases.push_back({"muxer", "fragment-duration", "2000000000"});
    } else {
        // One frame beyond the key interval, so that the key frames cut.
        cases.push_back({"muxer", "fragment-duration", "2034"});
    }
    for (const auto& c : cases) {
        auto element = child(bin, c.element);
        ASSERT_TRUE(element);
        EXPECT_EQ(property_text(element.get(), c.property), c.expected)
            << c.element << " " << c.property;
    }

    EXPECT_TRUE(logs_.mentions("[GStreamer] Pipeline created: encoding 1920x1080 @ 30fps"));
    EXPECT_TRUE(logs_.mentions("[GStreamer] Preview branch enabled (640x360 @ 15fps WebP)"));
}

TEST_F(CaptureGraph, CreatesEachElementFromItsFactory) {
    auto graph = build(kFullHd);
    ASSERT_TRUE(graph) << graph.error().text();
    const char* encoder = gst_element_factory_find("vtenc_h264") ? "vtenc_h264" : "x264enc";
    const char* muxer = gst_element_factory_find("isofmp4mux") ? "isofmp4mux" : "mp4mux";
    const std::pair<const char*, const char*> expected[] = {
        {"video_source", "appsrc"},
        {"sys_audio_source", "appsrc"},
        {"mic_audio_source", "appsrc"},
        {"videoconvert", "videoconvert"},
        {"videoscale", "videoscale"},
        {"video_capsfilter", "capsfilter"},
        {"raw_tee", "tee"},
        {"enc_queue", "queue"},
        {"encoder", encoder},
        {"rec_queue", "queue"},
        {"rec_parser", "h264parse"},
        {"muxer", muxer},
        {"audiomixer", "audiomixer"},
        {"audioresample", "audioresample"},
        {"mic_audioconvert", "audioconvert"},
        {"mix_capsfilter", "capsfilter"},
        {"opus_convert", "audioconvert"},
        {"opusenc", "opusenc"},
        {"opus_tee", "tee"},
        {"mp4_audio_queue", "queue"},
        {"ogg_queue", "queue"},
        {"oggmux", "oggmux"},
        {"ogg_sink", "appsink"},
        {"streaming_queue", "queue"},
        {"streaming_sink", "appsink"},
        {"preview_queue", "queue"},
        {"preview_videorate", "videorate"},
        {"preview_videoscale", "videoscale"},
        {"preview_convert", "videoconvert"},
        {"preview_capsfilter", "capsfilter"},
        {"preview_webpenc", "webpenc"},
        {"preview_sink", "appsink"},
    };
    GstElement* bin = graph->element();
    // Exactly as many children as the table lists, 32, so nothing else is in the bin.
    EXPECT_EQ(GST_BIN(bin)->numchildren, static_cast<gint>(std::size(expected)));
    for (const auto& [name, factory] : expected) {
        auto element = child(bin, name);
        ASSERT_TRUE(element);
        EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(element.get())), factory) << name;
    }
}

TEST_F(CaptureGraph, LinksTheBranchesInOrder) {
    auto graph = build(kFullHd);
    ASSERT_TRUE(graph) << graph.error().text();
    GstElement* bin = graph->element();
    using Names = std::vector<std::string>;
    // downstream_peers lists the next elements in source pad order, so a tee's branches appear in
    // the order they were linked.
    const std::pair<const char*, Names> edges[] = {
        {"video_source", {"videoconvert"}},
        {"videoconvert", {"videoscale"}},
        {"videoscale", {"video_capsfilter"}},
        {"video_capsfilter", {"raw_tee"}},
        {"raw_tee", {"enc_queue", "preview_queue"}},
        {"enc_queue", {"encoder"}},
        {"encoder", {"rec_queue"}},
        {"rec_queue", {"rec_parser"}},
        {"rec_parser", {"muxer"}},
        {"preview_queue", {"preview_videorate"}},
        {"preview_videorate", {"preview_videoscale"}},
        {"preview_videoscale", {"preview_convert"}},
        {"preview_convert", {"preview_capsfilter"}},
        {"preview_capsfilter", {"preview_webpenc"}},
        {"preview_webpenc", {"preview_sink"}},
        {"sys_audio_source", {"audiomixer"}},
        {"mic_audio_source", {"audioresample"}},
        {"audioresample", {"mic_audioconvert"}},
        {"mic_audioconvert", {"audiomixer"}},
        {"audiomixer", {"mix_capsfilter"}},
        {"mix_capsfilter", {"opus_convert"}},
        {"opus_convert", {"opusenc"}},
        {"opusenc", {"opus_tee"}},
        {"opus_tee", {"mp4_audio_queue", "ogg_queue"}},
        {"mp4_audio_queue", {"muxer"}},
        {"ogg_queue", {"oggmux"}},
        {"oggmux", {"ogg_sink"}},
        {"muxer", {"streaming_queue"}},
        {"streaming_queue", {"streaming_sink"}},
    };
    for (const auto& [from, to] : edges) {
        auto element = child(bin, from);
        ASSERT_TRUE(element);
        EXPECT_EQ(downstream_peers(element.get()), to) << from;
    }
    // Tee branches start at request pads; the muxer's video input comes first.
    auto tee = child(bin, "raw_tee");
    // A tee numbers its request pads from src_0, and the encoding branch holds that first one.
    EXPECT_STREQ(GST_OBJECT_NAME(tee->srcpads->data), "src_0");
    auto muxer = child(bin, "muxer");
    // Two request sink pads on the muxer, one for video and one for audio.
    ASSERT_EQ(g_list_length(muxer->sinkpads), 2u);
    // gst_pad_get_peer and gst_pad_get_parent_element each return a new reference, which adopt
    // takes over.
    auto first_peer = GObjectPtr<GstPad>::adopt(gst_pad_get_peer(GST_PAD(muxer->sinkpads->data)));
    auto first_upstream = ElementPtr::adopt(gst_pad_get_parent_element(first_peer.get()));
    EXPECT_EQ(element_name(first_upstream.get()), "rec_parser");
}

TEST_F(CaptureGraph, ScalesThePreviewToAtMost640EvenPixels) {
    struct Case {
        std::uint32_t width, height, preview_width, preview_height;
    };
    // Width is capped at 640, height scales in proportion and both round down to even: 1366 × 768
    // gives 768 × 640 / 1366 = 359.8, so 358; 639 × 479 is not scaled, only rounded to 638 × 478;
    // 1920 × 24 scales to 8 rows, then is raised to 16.
    const Case cases[] = {
        {1920, 1080, 640, 360},
        {1366, 768, 640, 358},
        {640, 480, 640, 480},
        {641, 481, 640, 480},
        {639, 479, 638, 478},
        // Below the 16 pixels a side that webpenc takes, the preview is raised.
        {1, 1, 16, 16},
        {1920, 24, 640, 16},
        {20, 400, 20, 400},
    };
    for (const auto& c : cases) {
        // Sources are made at the same size as the encoding, so only the preview scaling varies.
        auto graph = build({2000, c.width, c.height, 30, 1000}, c.width, c.height);
        ASSERT_TRUE(graph) << graph.error().text();
        auto filter = child(graph->element(), "preview_capsfilter");
        EXPECT_EQ(property_text(filter.get(), "caps"),
                  "video/x-raw, width=(int)" + std::to_string(c.preview_width) + ", height=(int)" +
                      std::to_string(c.preview_height) + ", framerate=(fraction)15/1")
            << c.width << "x" << c.height;
    }
}

// Takes a factory out of the registry for the life of the fixture, as if its
// plugin were not installed.
class HiddenFactory {
  public:
    // The reference from the lookup keeps the feature alive while the registry no longer holds it,
    // so the destructor can add the same object back.
    explicit HiddenFactory(const char* name)
        : feature_(GObjectPtr<GstPluginFeature>::adopt(
              gst_registry_lookup_feature(gst_registry_get(), name))) {
        if (feature_) gst_registry_remove_feature(gst_registry_get(), feature_.get());
    }
    ~HiddenFactory() {
        if (feature_) gst_registry_add_feature(gst_registry_get(), feature_.get());
    }

  private:
    GObjectPtr<GstPluginFeature> feature_;
};

TEST_F(CaptureGraph, MissingPluginFailsBeforeAnythingRuns) {
    sources_ = make_sources(1920, 1080);
    auto preview = ignore_bytes();
    auto mp4 = ignore_bytes();
    auto ogg = ignore_bytes();
    {
        // With webpenc hidden, the preview encoder is the element that cannot be created; the end
        // of the block puts the factory back before the checks below.
        HiddenFactory hidden("webpenc");
        auto graph =
            CapturePipeline::with_source(kFullHd, sources_.video.get(), sources_.sys_audio.get(),
                                         sources_.mic_audio.get(), preview, mp4, ogg);
        ASSERT_FALSE(graph);
        EXPECT_EQ(graph.error().text(),
                  "Failed to create 'webpenc' (preview_webpenc): no element factory named "
                  "'webpenc'");
    }
    // The half-built graph is gone: it released the callbacks and the sources
    // never left the NULL state.
    EXPECT_EQ(preview.use_count(), 1);
    EXPECT_EQ(mp4.use_count(), 1);
    EXPECT_EQ(ogg.use_count(), 1);
    EXPECT_EQ(GST_STATE(sources_.video.get()), GST_STATE_NULL);
    // No parent: the failed build took the source back out of its bin.
    EXPECT_EQ(GST_OBJECT_PARENT(sources_.video.get()), nullptr);
    // make comes from elements.hpp and succeeds only if the factory is registered again.
    EXPECT_TRUE(make("webpenc", "again")) << "the registry is restored";
}

TEST_F(CaptureGraph, WaitEndsWithTheFirstEndOrErrorOnTheBus) {
    struct Case {
        const char* name;
        std::vector<std::pair<bool, const char*>> messages;  // (is_eos, debug text of an error)
        std::optional<std::string> error;
    };
    // The first end or error on the bus decides; an error's text is its message, a colon and a
    // space, then the debug text, which is empty when there is none.
    const Case cases[] = {
        {"eos", {{true, nullptr}}, std::nullopt},
        {"eos before error", {{true, nullptr}, {false, "late"}}, std::nullopt},
        {"error without debug text", {{false, nullptr}, {true, nullptr}}, "Broken: "},
        {"error with debug text", {{false, "at line 7"}}, "Broken: at line 7"},
    };
    for (const auto& c : cases) {
        auto graph = build(kFullHd);
        ASSERT_TRUE(graph);
        // The graph is not started; the posted messages stay on the bus until wait() reads them.
        auto bus = GObjectPtr<GstBus>::adopt(gst_element_get_bus(graph->element()));
        // Unrelated traffic first: it is skipped.
        gst_bus_post(bus.get(), gst_message_new_latency(GST_OBJECT(graph->element())));
        for (const auto& [is_eos, debug] : c.messages) {
            if (is_eos) {
                gst_bus_post(bus.get(), gst_message_new_eos(GST_OBJECT(graph->element())));
            } else {
                // GErrorPtr frees the error at the end of the iteration.
                GErrorPtr error(
                    g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Broken"));
                gst_bus_post(bus.get(), gst_message_new_error(GST_OBJECT(graph->element()),
                                                              error.get(), debug));
            }
        }
        auto waited = graph->wait();
        if (c.error) {
            ASSERT_FALSE(waited) << c.name;
            EXPECT_EQ(waited.error().text(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(waited) << c.name << ": " << waited.error().text();
        }
    }
}

TEST_F(CaptureGraph, DroppingAStartedGraphStopsItAndReleasesTheCallbacks) {
    sources_ = make_sources(320, 240);
    auto preview = ignore_bytes();
    auto mp4 = ignore_bytes();
    auto ogg = ignore_bytes();
    {
        auto graph = CapturePipeline::with_source({2000, 320, 240, 30, 230}, sources_.video.get(),
                                                  sources_.sys_audio.get(),
                                                  sources_.mic_audio.get(), preview, mp4, ogg);
        ASSERT_TRUE(graph) << graph.error().text();
        // The graph holds its own copy of each callback, making two holders.
        EXPECT_EQ(preview.use_count(), 2);
        ASSERT_TRUE(graph->start());
        EXPECT_TRUE(logs_.mentions("[GStreamer] Pipeline started"));
    }
    // Leaving the block stopped the started graph and dropped its copies, leaving the video source
    // in the NULL state.
    EXPECT_EQ(preview.use_count(), 1);
    EXPECT_EQ(mp4.use_count(), 1);
    EXPECT_EQ(ogg.use_count(), 1);
    EXPECT_EQ(GST_STATE(sources_.video.get()), GST_STATE_NULL);
}

}  // namespace
}  // namespace quinsely::capture::gstreamer
