// The graph fed directly through its application sources: what reaches the
// three byte callbacks and how it is marked.
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>
#include <webp/decode.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "capture/gstreamer/pipeline.hpp"
#include "support/graph_support.hpp"

namespace quinsely::capture::gstreamer {
namespace {

using testing::Recorded;

// Records every buffer one callback receives.
struct Recorder {
    // Callbacks may be called from GStreamer streaming threads, so each append happens under this
    // lock; the tests read the buffers without it, only after the graph has been destroyed.
    std::mutex mutex;
    std::vector<Recorded> buffers;

    // The returned callback keeps a raw pointer to this Recorder, so the Recorder must outlive
    // every graph holding it; each call copies the bytes into a new Recorded entry along with the
    // header flag.
    ByteCallback callback() {
        return make_byte_callback([this](std::span<const std::uint8_t> bytes, bool is_header) {
            std::lock_guard lock(mutex);
            buffers.push_back({{bytes.begin(), bytes.end()}, is_header});
        });
    }
    // Joins the buffers in arrival order, giving the byte stream as the sink delivered it, ready
    // for the box parser.
    std::vector<std::uint8_t> concatenated() {
        std::vector<std::uint8_t> all;
        for (const auto& b : buffers) all.insert(all.end(), b.bytes.begin(), b.bytes.end());
        return all;
    }
};

// The bytes move into a heap vector that the GstBuffer wraps without copying; the destroy function
// deletes the vector when the last buffer reference goes, and the app source takes over the buffer
// on push.
GstFlowReturn push(GstElement* source, std::vector<std::uint8_t> bytes, std::uint64_t pts_ns,
                   std::uint64_t duration_ns) {
    auto* owned = new std::vector<std::uint8_t>(std::move(bytes));
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, owned->data(), owned->size(), 0, owned->size(), owned,
        [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
    GST_BUFFER_PTS(buffer) = pts_ns;
    GST_BUFFER_DURATION(buffer) = duration_ns;
    return gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
}

// Copies the floats' raw bytes in host order, four per sample, so a block of 1920 floats becomes
// 7680 bytes.
std::vector<std::uint8_t> float_bytes(const std::vector<float>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

TEST(CaptureGraphRun, NoPreviewImagesWhileNobodyWantsThem) {
    testing::require_gstreamer();
    constexpr std::uint32_t kWidth = 320, kHeight = 240, kFrames = 60;
    auto sources = testing::make_sources(kWidth, kHeight);
    Recorder preview, mp4, ogg;
    // Counts calls of the last argument to with_source; returning false each time says no preview
    // picture is wanted.
    std::atomic<int> asked{0};
    auto graph = CapturePipeline::with_source(
        {2000, kWidth, kHeight, 30, 230}, sources.video.get(), sources.sys_audio.get(),
        sources.mic_audio.get(), preview.callback(), mp4.callback(), ogg.callback(), [&] {
            ++asked;
            return false;
        });
    ASSERT_TRUE(graph) << graph.error().text();
    // Held in an optional so that reset() can destroy the graph, and end all callback calls,
    // before the recorders are read.
    std::optional<CapturePipeline> running(std::move(*graph));
    ASSERT_TRUE(running->start());
    constexpr std::uint64_t kFrameNs = 33'333'333, kBlockNs = 20'000'000;
    // All audio goes in before any video: 20 ms blocks while their start is below 60 × 33,333,333
    // ns, that is blocks 0 to 99, covering 2 s; 960 frames at 48 kHz make one 20 ms block.
    for (std::uint64_t block = 0; block * kBlockNs < kFrames * kFrameNs; ++block) {
        ASSERT_EQ(push(sources.sys_audio.get(), float_bytes(testing::sine_block(960, 2, 0, 440)),
                       block * kBlockNs, kBlockNs),
                  GST_FLOW_OK);
        ASSERT_EQ(push(sources.mic_audio.get(), float_bytes(testing::sine_block(960, 1, 0, 220)),
                       block * kBlockNs, kBlockNs),
                  GST_FLOW_OK);
    }
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(push(sources.video.get(), testing::moving_bgra(kWidth, kHeight, i), i * kFrameNs,
                       kFrameNs),
                  GST_FLOW_OK);
    }
    // End of stream on all three sources lets the muxers finish and puts the end message on the
    // bus that wait() returns on.
    for (auto* source : {sources.video.get(), sources.sys_audio.get(), sources.mic_audio.get()}) {
        gst_app_src_end_of_stream(GST_APP_SRC(source));
    }
    auto waited = running->wait();
    ASSERT_TRUE(waited) << waited.error().text();
    running.reset();

    EXPECT_EQ(asked.load(), static_cast<int>(kFrames)) << "asked once per picture";
    EXPECT_TRUE(preview.buffers.empty());
    // Four boxes means at least ftyp, moov and one moof with its mdat, so refusing previews leaves
    // the recording running.
    EXPECT_GE(testing::top_level_boxes(mp4.concatenated()).size(), 4u) << "the recording goes on";
    // The two Opus header pages plus at least one page of audio.
    EXPECT_GE(ogg.buffers.size(), 3u);
}

TEST(CaptureGraphRun, DeliversMarkedMp4OggAndPreviewBuffers) {
    testing::require_gstreamer();
    constexpr std::uint32_t kWidth = 320, kHeight = 240, kFrames = 90;  // 3 s at 30 fps
    auto sources = testing::make_sources(kWidth, kHeight);
    Recorder preview, mp4, ogg;
    auto graph = CapturePipeline::with_source({2000, kWidth, kHeight, 30, 230}, sources.video.get(),
                                              sources.sys_audio.get(), sources.mic_audio.get(),
                                              preview.callback(), mp4.callback(), ogg.callback());
    ASSERT_TRUE(graph) << graph.error().text();
    std::optional<CapturePipeline> running(std::move(*graph));
    ASSERT_TRUE(running->start());

    constexpr std::uint64_t kFrameNs = 33'333'333, kBlockNs = 20'000'000;
    std::uint64_t audio_blocks = 0;
    // Audio and video are interleaved: before each frame, every audio block starting at or before
    // the frame's time is pushed. Frame 1 at 33.3 ms brings block 1 at 20 ms, while block 2 at 40
    // ms waits for frame 2.
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        const std::uint64_t pts = i * kFrameNs;
        for (; audio_blocks * kBlockNs <= pts; ++audio_blocks) {
            // The sample index carries on across blocks, so the sine wave has no phase jump
            // between them.
            const std::uint64_t first = audio_blocks * 960;
            ASSERT_EQ(
                push(sources.sys_audio.get(), float_bytes(testing::sine_block(960, 2, first, 440)),
                     audio_blocks * kBlockNs, kBlockNs),
                GST_FLOW_OK);
            ASSERT_EQ(
                push(sources.mic_audio.get(), float_bytes(testing::sine_block(960, 1, first, 220)),
                     audio_blocks * kBlockNs, kBlockNs),
                GST_FLOW_OK);
        }
        // Unlike the first test, the video buffers carry no duration here.
        ASSERT_EQ(push(sources.video.get(), testing::moving_bgra(kWidth, kHeight, i), pts,
                       GST_CLOCK_TIME_NONE),
                  GST_FLOW_OK);
    }
    for (auto* source : {sources.video.get(), sources.sys_audio.get(), sources.mic_audio.get()}) {
        gst_app_src_end_of_stream(GST_APP_SRC(source));
    }
    auto waited = running->wait();
    ASSERT_TRUE(waited) << waited.error().text();
    running.reset();  // no callback runs from here on

    // MP4: ftyp, moov, then fragments; exactly the buffers that begin an ftyp,
    // moov or moof box are marked as headers.
    const auto stream = mp4.concatenated();
    const auto boxes = testing::top_level_boxes(stream);
    ASSERT_GE(boxes.size(), 4u);
    EXPECT_EQ(boxes[0].type, "ftyp");
    EXPECT_EQ(boxes[1].type, "moov");
    std::size_t fragments = 0;
    for (std::size_t i = 2; i < boxes.size(); ++i) {
        // After ftyp and moov, even indices must be moof and odd ones mdat, one pair per fragment.
        EXPECT_EQ(boxes[i].type, (i % 2 == 0) ? "moof" : "mdat") << "box " << i;
        if (boxes[i].type == "moof") ++fragments;
    }
    EXPECT_GE(fragments, 2u);
    // Walks the buffers with a running byte offset; box skips the boxes that began before this
    // buffer, so header_box holds only when the buffer starts exactly at a box other than mdat.
    std::size_t offset = 0, box = 0, headers = 0;
    for (const auto& buffer : mp4.buffers) {
        while (box < boxes.size() && boxes[box].offset < offset) ++box;
        const bool begins_box = box < boxes.size() && boxes[box].offset == offset;
        const bool header_box = begins_box && boxes[box].type != "mdat";
        EXPECT_EQ(buffer.is_header, header_box) << "buffer at " << offset;
        headers += buffer.is_header;
        offset += buffer.bytes.size();
    }
    // One marked buffer each for ftyp and moov plus one per moof, so ftyp and moov must arrive in
    // separate buffers.
    EXPECT_EQ(headers, fragments + 2);

    // Ogg: one page per buffer; the two Opus header pages are marked.
    ASSERT_GE(ogg.buffers.size(), 3u);
    for (std::size_t i = 0; i < ogg.buffers.size(); ++i) {
        const auto& page = ogg.buffers[i];
        EXPECT_EQ(testing::ogg_page_length(page.bytes), page.bytes.size()) << "page " << i;
        EXPECT_EQ(page.is_header, i < 2) << "page " << i;
    }
    // A page with a single segment has a 27-byte fixed header and a one-byte segment table, so the
    // first packet's magic begins at byte 28.
    EXPECT_EQ(std::memcmp(ogg.buffers[0].bytes.data() + 28, "OpusHead", 8), 0);

    // Preview: WebP pictures at the encoded size, at most 15 a second.
    ASSERT_FALSE(preview.buffers.empty());
    // 3 s at 15 pictures a second is 45, with one picture of slack.
    EXPECT_LE(preview.buffers.size(), 3u * 15 + 1);
    for (const auto& image : preview.buffers) {
        int width = 0, height = 0;
        ASSERT_TRUE(WebPGetInfo(image.bytes.data(), image.bytes.size(), &width, &height));
        // 320 × 240 is within the 640-pixel preview limit, so the preview keeps the encoded size.
        EXPECT_EQ(width, 320);
        EXPECT_EQ(height, 240);
    }
}

}  // namespace
}  // namespace quinsely::capture::gstreamer
