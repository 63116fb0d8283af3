/*
 * Tests the GStreamer element helpers. make_with builds an element by factory name and applies an
 * ElementBuilder callback of properties, and creation errors name both factory and element.
 * set_properties applies a callback to an existing element and throws logic_error on a bad
 * property. The tests also cover the audio appsrc and appsink defaults, link_tee_src failures and
 * audio_caps text.
 */
#include "capture/gstreamer/elements.hpp"

#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include "support/graph_support.hpp"
#include "logging/install.hpp"

namespace quinsely::capture::gstreamer {
namespace {

using testing::property_text;

// SetUp requires GStreamer before each test; TearDown removes any logging a test installed.
class ElementHelpers : public ::testing::Test {
  protected:
    void SetUp() override { testing::require_gstreamer(); }
    void TearDown() override { log::uninstall_logging(); }
};

TEST_F(ElementHelpers, CreationFailuresNameFactoryAndElement) {
    struct Case {
        const char* factory;
        Configure configure;
        std::string error;
    };
    // Each case fails at a different point: unknown factory, unknown property, wrong value type,
    // unknown enum nick and an out-of-range value. Each text is prefixed with the factory and the
    // element name "x".
    const Case cases[] = {
        {"no_such_factory",
         {},
         "Failed to create 'no_such_factory' (x): no element factory named 'no_such_factory'"},
        {"queue", [](ElementBuilder& b) { b.property("no-such-property", true); },
         "Failed to create 'queue' (x): 'queue' has no property 'no-such-property'"},
        {"queue", [](ElementBuilder& b) { b.property("max-size-buffers", true); },
         "Failed to create 'queue' (x): the property 'max-size-buffers' takes guint values, not "
         "gboolean"},
        {"queue", [](ElementBuilder& b) { b.property_from_str("leaky", "sideways"); },
         "Failed to create 'queue' (x): 'sideways' is not a value of the property 'leaky'"},
        {"x264enc", [](ElementBuilder& b) { b.property("bitrate", std::uint32_t{0}); },
         "Failed to create 'x264enc' (x): the value of the property 'bitrate' is out of range"},
    };
    for (const auto& c : cases) {
        auto element = make_with(c.factory, "x", c.configure);
        ASSERT_FALSE(element) << c.error;
        EXPECT_EQ(element.error().text(), c.error);
    }
}

TEST_F(ElementHelpers, BuildsWithNameAndConstructionProperties) {
    auto queue = make_with("queue", "my_queue", [](ElementBuilder& b) {
        b.property("max-size-buffers", std::uint32_t{3})
            .property("max-size-time", std::uint64_t{7})
            .property_from_str("leaky", "upstream");
    });
    ASSERT_TRUE(queue) << queue.error().text();
    EXPECT_EQ(element_name(queue->get()), "my_queue");
    // The returned element is not floating, so the pointer holds a normal reference of its own.
    EXPECT_FALSE(g_object_is_floating(queue->get()));
    EXPECT_EQ(property_text(queue->get(), "max-size-buffers"), "3");
    EXPECT_EQ(property_text(queue->get(), "max-size-time"), "7");
    EXPECT_EQ(property_text(queue->get(), "leaky"), "upstream");

    // Properties can be changed after creation through the same builder interface.
    set_properties(queue->get(),
                   [](ElementBuilder& b) { b.property_from_str("leaky", "downstream"); });
    EXPECT_EQ(property_text(queue->get(), "leaky"), "downstream");
    // On an existing element a bad property throws instead of returning an error value.
    EXPECT_THROW(set_properties(queue->get(), [](ElementBuilder& b) { b.property("nope", 1); }),
                 std::logic_error);
}

TEST_F(ElementHelpers, AudioSourceIsALiveF32Stream) {
    auto logs = log::install_capture(log::Level::Info);
    // One channel and a queue limit of 2097152 bytes; the helper logs the format, channels and
    // rate it sets.
    auto mic = audio_appsrc("mic_audio_source", 1, 2097152);
    ASSERT_TRUE(mic) << mic.error().text();
    EXPECT_TRUE(logs.mentions("[GStreamer] mic_audio_source: F32LE 1ch @ 48000Hz"));
    auto* appsrc = GST_APP_SRC(mic->get());
    auto caps = CapsPtr::adopt(gst_app_src_get_caps(appsrc));
    GCharPtr caps_text(gst_caps_to_string(caps.get()));
    EXPECT_STREQ(caps_text.get(),
                 "audio/x-raw, format=(string)F32LE, layout=(string)interleaved, rate=(int)48000, "
                 "channels=(int)1");
    EXPECT_EQ(gst_app_src_get_max_bytes(appsrc), 2097152u);
    // Time format, live mode and stream type make the source behave as a live feed that is pushed
    // to, not seeked.
    EXPECT_EQ(property_text(mic->get(), "format"), "time");
    EXPECT_EQ(property_text(mic->get(), "is-live"), "true");
    EXPECT_EQ(gst_app_src_get_stream_type(appsrc), GST_APP_STREAM_TYPE_STREAM);
}

TEST_F(ElementHelpers, AppSinkDeliversWithoutClockOrPreroll) {
    auto sink = appsink("s");
    ASSERT_TRUE(sink);
    // Signals on, with sync and async off, so samples arrive as pushed without clock waits or
    // preroll.
    EXPECT_EQ(property_text(sink->get(), "emit-signals"), "true");
    EXPECT_EQ(property_text(sink->get(), "sync"), "false");
    EXPECT_EQ(property_text(sink->get(), "async"), "false");
}

TEST_F(ElementHelpers, TeeBranchFailures) {
    auto tee = make("tee", "t");
    auto not_a_tee = make("identity", "i");
    auto source_only = make("fakesrc", "src");
    auto queue = make("queue", "q");
    ASSERT_TRUE(tee && not_a_tee && source_only && queue);

    // identity has no request src pads, so requesting a tee pad fails.
    auto no_request_pad = link_tee_src(not_a_tee->get(), queue->get());
    ASSERT_FALSE(no_request_pad);
    EXPECT_EQ(no_request_pad.error().text(), "Failed to request tee src pad");

    // fakesrc has no sink pad for the tee branch to link to.
    auto no_sink_pad = link_tee_src(tee->get(), source_only->get());
    ASSERT_FALSE(no_sink_pad);
    EXPECT_EQ(no_sink_pad.error().text(), "Failed to get sink pad");

    // Linking across bins that do not share a parent is refused by GStreamer.
    auto bin = ElementPtr::adopt(gst_bin_new("other"));
    gst_bin_add(GST_BIN(bin.get()), queue->get());
    auto wrong_hierarchy = link_tee_src(tee->get(), queue->get());
    ASSERT_FALSE(wrong_hierarchy);
    EXPECT_EQ(wrong_hierarchy.error().text(),
              "Failed to link tee → q: pad link failed: wrong hierarchy");

    // Once the queue is back out of the bin, both elements share no parent again and the link
    // succeeds.
    gst_bin_remove(GST_BIN(bin.get()), queue->get());
    EXPECT_TRUE(link_tee_src(tee->get(), queue->get()));
}

TEST_F(ElementHelpers, AudioCapsCarryFormatLayoutRateAndChannels) {
    // S16LE, two channels, 44100 Hz; the caps text also records the interleaved layout.
    auto caps = audio_caps(GST_AUDIO_FORMAT_S16LE, 2, 44100);
    GCharPtr text(gst_caps_to_string(caps.get()));
    EXPECT_STREQ(text.get(),
                 "audio/x-raw, format=(string)S16LE, layout=(string)interleaved, rate=(int)44100, "
                 "channels=(int)2");
}

}  // namespace
}  // namespace quinsely::capture::gstreamer
