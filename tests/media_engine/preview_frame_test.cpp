// Still frames of edit timelines, on a source whose picture moves.
#include <ges/ges.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>

#include "media_engine/init.hpp"
#include "media_engine/timeline.hpp"
#include "support/edl_lists.hpp"
#include "support/media_fixture.hpp"

namespace media_engine::timeline {
namespace {

using quinsely::testing::TestMediaSpec;
// Builds edit timelines over a four-second clip with a moving ball and checks the still frames
// that preview_frame returns. It checks that timeline positions map through the kept ranges to
// source time, and that the picture is scaled to the requested width with the source's shape kept.
// It also checks that positions past the end fail with the expected error texts. The preview
// pipeline is made lazily on the first frame, reused across seeks, tried again after a failed
// attach, and stopped when its timeline goes. Positions are in nanoseconds, so kMs is one
// millisecond and 1000 * kMs is one second.
constexpr std::uint64_t kMs = 1'000'000;

// A moving pattern makes frames taken at different times differ, which every position check below
// depends on.
TestMediaSpec moving_picture() {
    TestMediaSpec spec;
    spec.seconds = 4.0;
    spec.video_pattern = "ball";
    return spec;
}

// Mean absolute difference of the colour channels of two same-size pictures.
double difference(const RgbaPicture& a, const RgbaPicture& b) {
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    // Four bytes per pixel, so a 320x240 picture gives 307200 bytes to compare.
    const std::size_t size = std::size_t{a.width} * a.height * 4;
    // A buffer shorter than its stated size returns a huge difference, so any "less than" check
    // fails instead of reading past the end.
    if (a.bytes.size() < size || b.bytes.size() < size) return 1e9;
    double total = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Every fourth byte is alpha and is skipped, so the divisor counts three channels per
        // pixel and the result is a mean per channel in 0..255.
        if (i % 4 == 3) continue;
        total += std::abs(int(a.bytes[i]) - int(b.bytes[i]));
    }
    return total / (double(a.width) * a.height * 3);
}

class PreviewFrameTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(init()); }

    EditTimeline timeline(std::vector<std::pair<double, double>> ranges) {
        auto made = EditTimeline::create(quinsely::testing::keep_list(std::move(ranges)), source_);
        EXPECT_TRUE(made) << made.error().text();
        return std::move(*made);
    }
    // Width defaults to 320, which for the 4:3 source gives 320x240. On failure the expectation is
    // recorded and an empty picture is returned so the test can go on.
    RgbaPicture frame(EditTimeline& t, std::uint64_t position, std::int32_t width = 320) {
        auto picture = t.preview_frame(position, width);
        EXPECT_TRUE(picture) << picture.error().text();
        return picture ? std::move(*picture) : RgbaPicture{};
    }

    std::string source_ = quinsely::testing::test_media(moving_picture()).string();
};

TEST_F(PreviewFrameTest, FramesFollowTheEditedTimelineAndReuseOnePipeline) {
    auto whole = timeline({{0.0, 4.0}});
    auto edited = timeline({{1.0, 3.0}});
    // No preview pipeline exists until the first frame is asked for.
    EXPECT_FALSE(edited.preview_pipeline());

    const RgbaPicture source_0 = frame(whole, 0);
    // In the whole-clip timeline, 1000 * kMs is also one second of source time.
    const RgbaPicture source_1 = frame(whole, 1000 * kMs);
    const RgbaPicture source_2 = frame(whole, 2000 * kMs);
    ASSERT_GT(difference(source_0, source_1), 1.0) << "the source picture must move";
    ASSERT_GT(difference(source_1, source_2), 1.0);

    const RgbaPicture at_0 = frame(edited, 0);
    ASSERT_TRUE(edited.preview_pipeline());
    const GESPipeline* first_pipeline = edited.preview_pipeline().get();
    EXPECT_EQ(at_0.width, 320u);
    EXPECT_EQ(at_0.height, 240u);
    EXPECT_GE(at_0.bytes.size(), 320u * 240u * 4u);
    // Timeline position 0 is source second 1, the start of the kept range.
    EXPECT_LT(difference(at_0, source_1), 0.5);
    EXPECT_GT(difference(at_0, source_0), 1.0);

    // Later, earlier, then later again: each seek gives its own picture.
    EXPECT_LT(difference(frame(edited, 1000 * kMs), source_2), 0.5);
    EXPECT_LT(difference(frame(edited, 0), source_1), 0.5);
    EXPECT_LT(difference(frame(edited, 1000 * kMs), source_2), 0.5);
    // The same pipeline object served all four seeks.
    EXPECT_EQ(edited.preview_pipeline().get(), first_pipeline);
}

TEST_F(PreviewFrameTest, ScalesToTheRequestedWidthKeepingTheAspect) {
    auto edited = timeline({{0.5, 2.5}});
    const RgbaPicture wide = frame(edited, 500 * kMs, 1280);
    EXPECT_EQ(wide.width, 1280u);
    // The timeline plays the 4:3 source at its own size; square pixels keep
    // that shape at any width.
    EXPECT_EQ(wide.height, 960u);
    EXPECT_GE(wide.bytes.size(), 1280u * 960u * 4u);
    const RgbaPicture small = frame(edited, 500 * kMs, 320);
    EXPECT_EQ(small.width, 320u);
    EXPECT_EQ(small.height, 240u);
    const RgbaPicture odd = frame(edited, 500 * kMs, 333);
    EXPECT_EQ(odd.width, 333u);
    // 333 * 3 / 4 = 249.75, so the height may round either way. The byte check uses the height
    // actually returned.
    EXPECT_NEAR(odd.height, 250u, 1u);
    EXPECT_GE(odd.bytes.size(), std::size_t{odd.width} * odd.height * 4);
}

TEST_F(PreviewFrameTest, PositionsPastTheEnd) {
    // The timeline is one second long, so every position in the list lies past its end: 1.5 s, one
    // hour and the largest signed value.
    auto edited = timeline({{0.0, 1.0}});
    const std::string prefix = "Pipeline failed for " + source_ + ": ";
    for (std::uint64_t position :
         {1500 * kMs, 3600'000 * kMs, static_cast<std::uint64_t>(INT64_MAX)}) {
        auto picture = edited.preview_frame(position, 320);
        ASSERT_FALSE(picture) << position;
        // No picture ever comes there: the seek's budget runs out.
        EXPECT_EQ(picture.error().text(),
                  prefix + fmt::format("Preview: timed out: no picture within the seek's budget "
                                       "of {} s",
                                       EditTimeline::kFrameBudget.count()));
        // The pipeline still answers inside the timeline.
        EXPECT_LT(difference(frame(edited, 200 * kMs), frame(edited, 200 * kMs)), 0.01);
    }
    // Seeks take signed positions: larger ones are refused without a seek.
    auto beyond = edited.preview_frame(UINT64_MAX - 1, 320);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().text(), prefix + "Preview: seek to 18446744073709551614ns failed");
    // A later in-range frame still works after the refused seek.
    EXPECT_EQ(frame(edited, 900 * kMs).width, 320u);
}

TEST_F(PreviewFrameTest, APipelineThatCannotBeMadeIsTriedAgainNextTime) {
    auto edited = timeline({{0.0, 2.0}});
    {
        // While another pipeline holds the timeline, it cannot be attached.
        auto render =
            edited.build_render_pipeline("/tmp/unused.mkv", render::ExportFormat::Matroska, false);
        ASSERT_TRUE(render) << render.error().text();
        auto picture = edited.preview_frame(0, 320);
        ASSERT_FALSE(picture);
        EXPECT_EQ(picture.error().text(),
                  "Pipeline failed for " + source_ +
                      ": Preview: failed to set timeline: Failed to set timeline");
        // A failed attach leaves no pipeline stored, so the next call builds a fresh one.
        EXPECT_FALSE(edited.preview_pipeline());
    }
    // Once the render pipeline is destroyed at the end of the block, the same timeline attaches to
    // a new preview pipeline.
    EXPECT_EQ(frame(edited, 0).width, 320u);
    EXPECT_TRUE(edited.preview_pipeline());
}

TEST_F(PreviewFrameTest, DroppingTheTimelineStopsItsPipeline) {
    // Holds its own handle to the pipeline, so its state can be read after the timeline that made
    // it is gone.
    GObjectPtr<GESPipeline> kept;
    {
        auto edited = timeline({{0.0, 2.0}});
        frame(edited, 0);
        kept = edited.preview_pipeline();
        GstState state = GST_STATE_VOID_PENDING;
        // A zero timeout reads the current state without waiting for any pending change.
        gst_element_get_state(GST_ELEMENT(kept.get()), &state, nullptr, 0);
        EXPECT_EQ(state, GST_STATE_PAUSED);
        // Replacing a timeline stops the pipeline it held as well.
        edited = timeline({{0.0, 1.0}});
        gst_element_get_state(GST_ELEMENT(kept.get()), &state, nullptr, 0);
        EXPECT_EQ(state, GST_STATE_NULL);
        // The replacement timeline starts a fresh pipeline, and that is the one checked after the
        // scope ends.
        frame(edited, 0);
        kept = edited.preview_pipeline();
    }
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(GST_ELEMENT(kept.get()), &state, nullptr, 0);
    EXPECT_EQ(state, GST_STATE_NULL);
}

}  // namespace
}  // namespace media_engine::timeline
