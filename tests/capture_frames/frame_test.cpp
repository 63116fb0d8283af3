/*
 * Covers the video frame helpers. VideoBudget admits bytes up to kVideoBudgetLimit and hands out
 * BudgetGuards that give the bytes back when destroyed, however the owning CaptureFrame ends.
 * pack_bgra_rows strips row padding from a strided buffer, and mean_bgra averages a sample of
 * whole pixels. BlankWatch uses those means, examining at most one frame a second, to report a
 * single ten-second run of black per capture.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "capture/frame.hpp"
#include "runtime/channel.hpp"

namespace quinsely::capture {
namespace {

// Makes count copies of one BGRA pixel, four bytes each.
std::vector<std::uint8_t> pixels(std::size_t count, std::array<std::uint8_t, 4> bgra) {
    std::vector<std::uint8_t> out;
    out.reserve(count * 4);
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), bgra.begin(), bgra.end());
    return out;
}

TEST(VideoBudget, AdmitsUpToTheLimitInclusive) {
    VideoBudget budget;
    // The guards are kept alive so the admitted bytes stay counted.
    auto first = budget.try_admit(kVideoBudgetLimit - 10);
    ASSERT_TRUE(first);
    EXPECT_FALSE(budget.try_admit(11));
    EXPECT_EQ(budget.in_flight(), kVideoBudgetLimit - 10);  // a refusal leaves no trace
    auto last = budget.try_admit(10);
    ASSERT_TRUE(last);
    EXPECT_EQ(budget.in_flight(), kVideoBudgetLimit);
    EXPECT_FALSE(budget.try_admit(1));
}

TEST(VideoBudget, HugeRequestsAreRefusedWithoutWrapping) {
    VideoBudget budget;
    auto held = budget.try_admit(100);
    // 100 + (UINT64_MAX - 50) would wrap past zero, so the request is refused and the held 100
    // bytes stay counted.
    EXPECT_FALSE(budget.try_admit(UINT64_MAX - 50));
    EXPECT_EQ(budget.in_flight(), 100u);
}

TEST(BudgetGuard, ReturnsBytesWhereverTheFrameEnds) {
    VideoBudget budget;
    auto make_frame = [&](std::uint64_t bytes) {
        auto guard = budget.try_admit(bytes);
        EXPECT_TRUE(guard);
        // The guard moves into the frame, so the frame's lifetime decides when the bytes go back.
        return CaptureFrame(CaptureFrame::Video{.data = {}, .guard = std::move(*guard)});
    };

    {  // dropped after use
        auto frame = make_frame(1000);
        EXPECT_EQ(budget.in_flight(), 1000u);
    }
    EXPECT_EQ(budget.in_flight(), 0u);

    {  // refused by a closed channel
        auto [tx, rx] = runtime::channel<CaptureFrame>();
        rx.close();
        // The frame refused by the send is destroyed, returning its 500 bytes.
        EXPECT_FALSE(tx.send(make_frame(500)));
        EXPECT_EQ(budget.in_flight(), 0u);
    }

    {  // still queued when the channel goes away
        auto [tx, rx] = runtime::channel<CaptureFrame>();
        tx.send(make_frame(300));
        tx.send(make_frame(400));
        EXPECT_EQ(budget.in_flight(), 700u);
        // Closing the receiver drops both queued frames, returning 300 + 400 bytes.
        rx.close();
        EXPECT_EQ(budget.in_flight(), 0u);
    }

    {  // moved around: returned once, by the last holder
        auto frame = make_frame(200);
        CaptureFrame moved = std::move(frame);
        BudgetGuard other = std::move(moved.video()->guard);
        EXPECT_EQ(budget.in_flight(), 200u);
        // Assigning an empty guard releases the bytes the old one held.
        other = BudgetGuard();
        EXPECT_EQ(budget.in_flight(), 0u);
    }
}

TEST(PackBgraRows, TightRowsAreCopiedWhole) {
    const std::size_t row = 1920 * 4;
    std::vector<std::uint8_t> source(row * 3);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7);
    // A stride of 7680 equals the row, so the output is the source unchanged.
    EXPECT_EQ(pack_bgra_rows(source, row, 7680, 3), source);
}

TEST(PackBgraRows, PaddingAtTheEndOfEachRowIsLeftOut) {
    // 7744 - 7680 leaves 64 padding bytes per row, and all of them must be skipped.
    const std::size_t row = 1920 * 4, stride = 7744, rows = 4;
    std::vector<std::uint8_t> source(stride * rows, 0xEE);  // padding bytes are 0xEE
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t i = 0; i < row; ++i)
            source[r * stride + i] = static_cast<std::uint8_t>(r + i);
    }
    const auto packed = pack_bgra_rows(source, row, stride, rows);
    ASSERT_EQ(packed.size(), row * rows);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t i = 0; i < row; ++i) {
            ASSERT_EQ(packed[r * row + i], static_cast<std::uint8_t>(r + i)) << r << "," << i;
        }
    }
}

TEST(PackBgraRows, AShortSourceIsNeverReadPast) {
    // Two full rows of 8 bytes at stride 12, then 3 bytes of the third row.
    std::vector<std::uint8_t> source(12 + 12 + 3, 1);
    // Four rows of 8 bytes make 32 output bytes. Rows one and two give 16, the third only the 3
    // bytes present, 19 in all, and the remaining 13 are zero.
    const auto packed = pack_bgra_rows(source, 8, 12, 4);
    ASSERT_EQ(packed.size(), 32u);
    EXPECT_EQ(std::vector<std::uint8_t>(packed.begin(), packed.begin() + 19),
              std::vector<std::uint8_t>(19, 1));
    EXPECT_EQ(std::vector<std::uint8_t>(packed.begin() + 19, packed.end()),
              std::vector<std::uint8_t>(13, 0));
}

TEST(MeanBgra, UniformPicturesGiveTheirColour) {
    EXPECT_EQ(mean_bgra(pixels(1920 * 1080, {10, 20, 30, 255})),
              (std::array<std::uint8_t, 4>{10, 20, 30, 255}));
    EXPECT_EQ(mean_bgra(pixels(1, {1, 2, 3, 4})), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

TEST(MeanBgra, ShortBuffersGiveZeros) {
    // With fewer than four bytes there is no whole pixel, so every mean is 0.
    EXPECT_EQ(mean_bgra({}), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    const std::vector<std::uint8_t> three{200, 200, 200};
    EXPECT_EQ(mean_bgra(three), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST(MeanBgra, SamplesEveryStepthPixel) {
    // 64 KiB: step = 65536 / 16384 = 4 pixels, so pixels 0, 4, 8 … are taken.
    auto bytes = pixels(16384, {0, 0, 0, 0});
    for (std::size_t p = 0; p < 16384; p += 4) bytes[p * 4 + 2] = 100;  // red on sampled pixels
    bytes[1 * 4 + 0] = 255;                                             // blue on a skipped one
    // The blue byte on pixel 1 is never sampled, so blue stays 0.
    EXPECT_EQ(mean_bgra(bytes), (std::array<std::uint8_t, 4>{0, 0, 100, 0}));
}

TEST(MeanBgra, IntegerMeansOfMixedPixels) {
    std::vector<std::uint8_t> bytes = {255, 0, 1, 9, 0, 0, 2, 0, 0, 0, 0, 0};  // three pixels
    // Trailing bytes that make no whole pixel are ignored.
    bytes.push_back(255);
    // Blue is (255+0+0)/3 = 85, red (1+2+0)/3 = 1 and alpha (9+0+0)/3 = 3, the divisions
    // truncating.
    EXPECT_EQ(mean_bgra(bytes), (std::array<std::uint8_t, 4>{85, 0, 1, 3}));
}

// ---- BlankWatch ----

const auto kBlack = pixels(64 * 64, {0, 0, 0, 255});
const auto kPicture = pixels(64 * 64, {0, 0, 200, 255});

// Frames every 33 ms; returns the frame times at which observe() said true.
std::vector<std::uint64_t> run_watch(BlankWatch& watch, std::uint64_t from_us, std::uint64_t to_us,
                                     const std::vector<std::uint8_t>& picture) {
    std::vector<std::uint64_t> reports;
    // Steps of 33 ms from from_us, up to but not including to_us.
    for (std::uint64_t t = from_us; t < to_us; t += 33'000) {
        if (watch.observe(picture, t)) reports.push_back(t);
    }
    return reports;
}

TEST(BlankWatch, ReportsOnceOnTheFirstExaminedFrameAtTenSeconds) {
    BlankWatch watch;
    // Examined at 0, 1.023 s, 2.046 s … (the first frame a second or more after
    // the last examined one); 10 s of black is complete at 10.230 s.
    EXPECT_EQ(run_watch(watch, 0, 20'000'000, kBlack), (std::vector<std::uint64_t>{10'230'000}));
}

TEST(BlankWatch, APictureInBetweenRestartsTheTenSeconds) {
    BlankWatch watch;
    EXPECT_TRUE(run_watch(watch, 0, 5'000'000, kBlack).empty());
    EXPECT_FALSE(watch.observe(kPicture, 5'115'000));  // examined: 5.115 − 4.092 ≥ 1 s
    // Black resumes at 6.2 s, which is examined because it is more than 1 s after 5.115 s, so the
    // new run reports 10.230 s later.
    const auto reports = run_watch(watch, 6'200'000, 30'000'000, kBlack);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], 6'200'000u + 10'230'000u);
}

TEST(BlankWatch, AfterTheReportNothingMoreInThatCapture) {
    BlankWatch watch;
    ASSERT_EQ(run_watch(watch, 0, 11'000'000, kBlack).size(), 1u);
    // Neither a picture nor a fresh 27 s of black brings a second report.
    EXPECT_TRUE(run_watch(watch, 11'000'000, 13'000'000, kPicture).empty());
    EXPECT_TRUE(run_watch(watch, 13'000'000, 40'000'000, kBlack).empty());
}

TEST(BlankWatch, FramesBetweenExaminationsAreNotLookedAt) {
    BlankWatch watch;
    EXPECT_FALSE(watch.observe(kBlack, 0));
    // Picture frames inside the second do not reset the black run.
    EXPECT_FALSE(watch.observe(kPicture, 500'000));
    EXPECT_FALSE(watch.observe(kPicture, 999'999));
    for (std::uint64_t t = 1'000'000; t < 10'000'000; t += 1'000'000) {
        EXPECT_FALSE(watch.observe(kBlack, t));
    }
    // Exactly 10 s of black since the first examined frame counts as a complete run.
    EXPECT_TRUE(watch.observe(kBlack, 10'000'000));
}

TEST(BlankWatch, TimeGoingBackIsNotExamined) {
    BlankWatch watch;
    EXPECT_FALSE(watch.observe(kBlack, 5'000'000));
    EXPECT_FALSE(watch.observe(kPicture, 1'000'000));  // earlier: counts as no time passed
    // 15 s is 10 s after the black frame at 5 s, the last one examined, so the run completes.
    EXPECT_TRUE(watch.observe(kBlack, 15'000'000));
}

struct BlackCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool black;
};

TEST(BlankWatch, WhatCountsAsBlack) {
    // Red mean exactly 1: one of two sampled pixels has red 2.
    std::vector<std::uint8_t> red_mean_one = {0, 0, 2, 0, 0, 0, 0, 0};
    // Red mean 0.5 rounds down to 0.
    std::vector<std::uint8_t> red_mean_half = {0, 0, 1, 0, 0, 0, 0, 0};
    const std::vector<BlackCase> cases = {
        {"all zero, opaque", pixels(100, {0, 0, 0, 255}), true},
        {"all zero, transparent", pixels(100, {0, 0, 0, 0}), true},
        {"red mean exactly 1", red_mean_one, false},
        {"red mean below 1", red_mean_half, true},
        {"blue 1", pixels(100, {1, 0, 0, 0}), false},
        {"green 1", pixels(100, {0, 1, 0, 0}), false},
        {"shorter than a pixel", {9, 9, 9}, true},
        {"empty", {}, true},
    };
    // Each case uses a fresh watch and shows the same bytes at 0 s and 10 s, both examined. A true
    // result means those bytes count as black: the blue, green and red means must all be 0,
    // whatever the alpha.
    for (const auto& c : cases) {
        BlankWatch watch;
        watch.observe(c.bytes, 0);
        EXPECT_EQ(watch.observe(c.bytes, 10'000'000), c.black) << c.name;
    }
}

}  // namespace
}  // namespace quinsely::capture
