// Pictures a source hands out without a whole frame behind them never reach
// the converters, which would pass them on as unfilled (black) pictures.
#include "platform/linux/whole_pictures.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <vector>

#include "logging/install.hpp"
#include "media_engine/gobject_ptr.hpp"
#include "support/graph_support.hpp"

namespace quinsely::platform::linux_desktop {
namespace {

using media_engine::GObjectPtr;
using media_engine::MiniObjectPtr;

constexpr int kWidth = 64;
constexpr int kHeight = 48;
// A 64 × 48 BGRx frame is 64 × 48 × 4 = 12288 bytes.
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 4;

MiniObjectPtr<GstBuffer> filled(std::size_t size, guint8 value) {
    // Takes ownership of a new buffer of `size` bytes and sets every byte to `value`.
    auto buffer = MiniObjectPtr<GstBuffer>::adopt(gst_buffer_new_allocate(nullptr, size, nullptr));
    gst_buffer_memset(buffer.get(), 0, value, size);
    return buffer;
}

TEST(WholePictures, OnlyWholeFramesReachTheEndAsTheSourceGaveThem) {
    capture::gstreamer::testing::require_gstreamer();
    auto logs = log::install_capture(log::Level::Info);
    // A converter to another format: one that is given a broken buffer
    // passes on a picture of its own.
    auto pipeline = GObjectPtr<GstElement>::adopt(gst_parse_launch(
        "appsrc name=src format=time caps=video/x-raw,format=BGRx,width=64,height=48,"
        "framerate=30/1 ! videoconvert ! video/x-raw,format=RGBA ! appsink name=sink sync=false",
        nullptr));
    ASSERT_TRUE(pipeline);
    // The guard is installed before the pipeline starts playing.
    keep_whole_pictures(pipeline.get());
    auto source =
        GObjectPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
    auto sink = GObjectPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    // ASYNC because appsink prerolls and needs a buffer before it reaches PLAYING.
    ASSERT_EQ(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_ASYNC);

    std::vector<MiniObjectPtr<GstBuffer>> pushed;
    pushed.push_back(MiniObjectPtr<GstBuffer>::adopt(gst_buffer_new()));  // no memory at all
    pushed.push_back(filled(kFrameBytes / 2, 0x40));                      // half a frame
    pushed.push_back(filled(kFrameBytes, 0x80));                          // whole
    pushed.push_back(filled(0, 0));                                       // empty memory
    pushed.push_back(filled(kFrameBytes, 0xc0));                          // whole
    GstClockTime pts = 0;
    for (auto& buffer : pushed) {
        // Timestamps are 1/30 s apart, and the dropped buffers advance them too, so the whole ones
        // are not adjacent in time.
        GST_BUFFER_PTS(buffer.get()) = pts;
        pts += GST_SECOND / 30;
        // appsrc takes ownership of the reference it is given, so an extra one is passed and
        // `pushed` keeps its own.
        ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(source.get()), gst_buffer_ref(buffer.get())),
                  GST_FLOW_OK);
    }
    // After end of stream, try_pull_sample returns null once the last sample is taken instead of
    // waiting 10 s.
    gst_app_src_end_of_stream(GST_APP_SRC(source.get()));

    std::vector<guint8> firsts;
    while (auto sample = MiniObjectPtr<GstSample>::adopt(
               gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND))) {
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        GstMapInfo map;
        ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
        firsts.push_back(map.data[0]);  // RGBA's red is BGRx's third byte: all bytes alike here
        gst_buffer_unmap(buffer, &map);
    }
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    // Only the 0x80 and 0xc0 frames come out; the empty, half-sized and zero-sized buffers do not.
    EXPECT_EQ(firsts, (std::vector<guint8>{0x80, 0xc0})) << "the whole pictures, in order";
    EXPECT_TRUE(logs.mentions("incomplete picture")) << "the first drop is logged";
    log::uninstall_logging();
}

TEST(WholePictures, AnythingButRawVideoIsLeftAlone) {
    capture::gstreamer::testing::require_gstreamer();
    auto audio = MiniObjectPtr<GstCaps>::adopt(
        gst_caps_from_string("audio/x-raw,format=F32LE,rate=48000,channels=1,layout=interleaved"));
    auto empty = MiniObjectPtr<GstBuffer>::adopt(gst_buffer_new());
    // With audio caps, even a buffer with no memory counts as whole.
    EXPECT_TRUE(is_whole_picture(empty.get(), audio.get()));
    auto video = MiniObjectPtr<GstCaps>::adopt(
        gst_caps_from_string("video/x-raw,format=BGRx,width=64,height=48"));
    // The same empty buffer fails against video caps, while a full 12288-byte buffer passes.
    EXPECT_FALSE(is_whole_picture(empty.get(), video.get()));
    auto whole = filled(kFrameBytes, 1);
    EXPECT_TRUE(is_whole_picture(whole.get(), video.get()));
}

}  // namespace
}  // namespace quinsely::platform::linux_desktop
