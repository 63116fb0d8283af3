/*
 * Tests the layout rules of an edit that need no pipeline: turning seconds into nanosecond clock
 * times, planning source and black clips from kept ranges and transitions, choosing a window of
 * clips around a position, centre cropping, and the text of the audio effect chain. Expected clips
 * are built with the source and black helpers and compared as whole vectors. PrintTo makes a
 * mismatch readable.
 */
#include <gtest/gtest.h>

#include <limits>

#include "media_engine/audio.hpp"
#include "media_engine/timeline_layout.hpp"

namespace media_engine::timeline {
namespace {

using edl::KeptRange;
using edl::Transition;
using edl::TransitionKind;
// Clip times are nanoseconds; kSecond and kMs spell them in seconds and milliseconds.
constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kMs = 1'000'000;

}  // namespace

// Defined outside the anonymous namespace, in PlannedClip's own namespace, so googletest finds it
// by argument-dependent lookup.
void PrintTo(const PlannedClip& clip, std::ostream* out) {
    *out << (clip.kind == PlannedClip::Kind::Source ? "source" : "black") << " start=" << clip.start
         << " inpoint=" << clip.inpoint << " duration=" << clip.duration << " range=["
         << clip.range.start_seconds << ", " << clip.range.end_seconds << "]";
}

namespace {

// A source clip placed at start on the output, reading duration nanoseconds from inpoint in the
// source, for the kept range it shows.
PlannedClip source(std::uint64_t start, std::uint64_t inpoint, std::uint64_t duration,
                   KeptRange range) {
    return {PlannedClip::Kind::Source, start, inpoint, duration, range};
}
// A black clip reads no source, so its inpoint is 0; after is the kept range it follows.
PlannedClip black(std::uint64_t start, std::uint64_t duration, KeptRange after) {
    return {PlannedClip::Kind::Black, start, 0, duration, after};
}

TEST(SecondsToClockTime, TruncatesAfterMultiplying) {
    // 1.005 is stored slightly below 1.005, so times 1e9 it gives just under 1005000000, and
    // truncation gives 1004999999. Likewise 0.3 - 0.1 gives 199999999.
    EXPECT_EQ(seconds_to_clock_time(1.005), 1'004'999'999u);
    EXPECT_EQ(seconds_to_clock_time(0.3 - 0.1), 199'999'999u);
    EXPECT_EQ(seconds_to_clock_time(12.5), 12'500'000'000u);
    // Negative seconds, including -0.0, become 0 rather than a refusal.
    EXPECT_EQ(seconds_to_clock_time(-3.0), 0u);
    EXPECT_EQ(seconds_to_clock_time(-0.0), 0u);
    // The largest double below 2^64 ns is a valid time; 2^64 ns is not.
    EXPECT_EQ(seconds_to_clock_time(18446744073.709549), 18446744073709549568u);
    // One step up rounds to 2^64 ns, one past the largest uint64, so the result is empty.
    EXPECT_EQ(seconds_to_clock_time(18446744073.709552), std::nullopt);
    EXPECT_EQ(seconds_to_clock_time(1e300), std::nullopt);
}

struct PlanCase {
    const char* name;
    std::vector<KeptRange> ranges;
    std::vector<Transition> transitions;
    std::vector<PlannedClip> clips;
};

TEST(PlanClips, PlacesRangesAndTransitions) {
    // a lasts 4 s and b 7.5 s. A 1000 ms crossfade after index 0 starts b 1 s before a ends, at 3
    // s.
    const KeptRange a{0, 4}, b{12.5, 20}, c{30, 31};
    // Fade to black puts a black clip as long as the fade across the cut, starting half the fade
    // before it (3.5 s), and the next range starts at the black clip's middle (4 s). With a 4 s
    // fade after a 1 s range, black starts at 0 rather than -1 s and c at 2 s. Indexes with no
    // range after them add no crossfade, and a crossfade longer than the time so far starts the
    // next clip at 0.
    const PlanCase cases[] = {
        {"one range", {{2, 5}}, {}, {source(0, 2 * kSecond, 3 * kSecond, {2, 5})}},
        {"crossfade",
         {a, b},
         {{0, TransitionKind::Crossfade, 1000}},
         {source(0, 0, 4 * kSecond, a), source(3 * kSecond, 12'500 * kMs, 7'500 * kMs, b)}},
        {"fade to black",
         {a, b},
         {{0, TransitionKind::FadeBlack, 1000}},
         {source(0, 0, 4 * kSecond, a), black(3'500 * kMs, kSecond, a),
          source(4 * kSecond, 12'500 * kMs, 7'500 * kMs, b)}},
        {"later transition for an index wins",
         {a, b},
         {{0, TransitionKind::FadeBlack, 1000}, {0, TransitionKind::Crossfade, 500}},
         {source(0, 0, 4 * kSecond, a), source(3'500 * kMs, 12'500 * kMs, 7'500 * kMs, b)}},
        {"index naming no range",
         {a, b},
         {{2, TransitionKind::FadeBlack, 1000}, {99, TransitionKind::Crossfade, 9}},
         {source(0, 0, 4 * kSecond, a), source(4 * kSecond, 12'500 * kMs, 7'500 * kMs, b)}},
        {"crossfade after the last range",
         {a},
         {{0, TransitionKind::Crossfade, 1000}},
         {source(0, 0, 4 * kSecond, a)}},
        {"fade to black after the last range",
         {a},
         {{0, TransitionKind::FadeBlack, 1000}},
         {source(0, 0, 4 * kSecond, a), black(3'500 * kMs, kSecond, a)}},
        {"crossfade longer than the cursor",
         {{0, 1}, c},
         {{0, TransitionKind::Crossfade, 5000}},
         {source(0, 0, kSecond, {0, 1}), source(0, 30 * kSecond, kSecond, c)}},
        {"fade longer than the range",
         {{0, 1}, c},
         {{0, TransitionKind::FadeBlack, 4000}},
         {source(0, 0, kSecond, {0, 1}), black(0, 4 * kSecond, {0, 1}),
          source(2 * kSecond, 30 * kSecond, kSecond, c)}},
        {"crossfade of 0 ms",
         {a, b},
         {{0, TransitionKind::Crossfade, 0}},
         {source(0, 0, 4 * kSecond, a), source(4 * kSecond, 12'500 * kMs, 7'500 * kMs, b)}},
        {"end before start and negative start",
         {{-1, 1}, {5, 3}},
         {},
         {source(0, 0, 2 * kSecond, {-1, 1}), source(2 * kSecond, 5 * kSecond, 0, {5, 3})}},
        {"durations from the difference in seconds",
         {{0.1, 0.3}, {1.005, 2}},
         {},
         {source(0, 100'000'000, 199'999'999, {0.1, 0.3}),
          source(199'999'999, 1'004'999'999, 995'000'000, {1.005, 2})}},
    };
    // An end before the start gives a duration of 0, and a negative start reads from 0 for the
    // full difference. Durations come from the difference in seconds, so 0.3 - 0.1 gives 199999999
    // ns, and the next clip starts there.
    for (const auto& c : cases) {
        const ClipPlan plan = plan_clips(c.ranges, c.transitions);
        EXPECT_EQ(plan.clips, c.clips) << c.name;
        EXPECT_EQ(plan.refusal, std::nullopt) << c.name;
    }
}

// Planning stops at the first clip whose times do not fit in 64-bit nanoseconds (about 1.8e19) and
// keeps the clips before it. 2e10 s is 2e19 ns. In "cursor", 1e19 plus 0.9e19 ns overflows the
// output position. In "end in the source", the inpoint plus the duration overflows. A fade of
// 4294967295 ms pushes the black clip past the end.
TEST(PlanClips, RefusesTimesBeyondTheClockRange) {
    struct Case {
        const char* name;
        std::vector<KeptRange> ranges;
        std::vector<Transition> transitions;
        std::size_t clips_before;
        std::string refusal;
    };
    const Case cases[] = {
        {"duration",
         {{0, 1}, {0, 2e10}},
         {},
         1,
         "Clip at [0, 20000000000] lies beyond the GStreamer clock range"},
        {"inpoint",
         {{2e10, 2.1e10}},
         {},
         0,
         "Clip at [20000000000, 21000000000] lies beyond the GStreamer clock range"},
        {"cursor",
         {{0, 1e10}, {1e10, 1.9e10}},
         {},
         1,
         "Clip at [10000000000, 19000000000] lies beyond the GStreamer clock range"},
        {"end in the source",
         {{1e10, 1.9e10}},
         {},
         0,
         "Clip at [10000000000, 19000000000] lies beyond the GStreamer clock range"},
        {"black clip",
         {{0, 18446744073.7}},
         {{0, TransitionKind::FadeBlack, 4294967295u}},
         1,
         "Fade-black clip after [0, 18446744073.7] lies beyond the GStreamer clock range"},
    };
    for (const auto& c : cases) {
        const ClipPlan plan = plan_clips(c.ranges, c.transitions);
        EXPECT_EQ(plan.clips.size(), c.clips_before) << c.name;
        EXPECT_EQ(plan.refusal, c.refusal) << c.name;
    }
}

// Ten one-second ranges, crossfaded by 100 ms: a long edit seen a few clips
// at a time.
TEST(ClipsAround, AFewClipsAroundThePositionOrTheWholeEdit) {
    std::vector<KeptRange> ranges;
    std::vector<Transition> transitions;
    // Ten one-second ranges at 0, 2, 4 … 18 s, each followed by a 100 ms crossfade; the one after
    // the last range adds nothing.
    for (int i = 0; i < 10; ++i) {
        ranges.push_back({i * 2.0, i * 2.0 + 1});
        transitions.push_back({static_cast<std::uint64_t>(i), TransitionKind::Crossfade, 100});
    }
    const ClipPlan plan = plan_clips(ranges, transitions);
    ASSERT_EQ(plan.clips.size(), 10u);
    // Nine overlaps of 100 ms: 10 s − 0.9 s = 9.1 s.
    EXPECT_EQ(plan_length(plan), 10 * kSecond - 9 * 100 * kMs);

    // A window of 10 covers all ten clips, which is reported as no window: the whole edit.
    EXPECT_EQ(clips_around(plan, 0, 10), std::nullopt);
    using Span = std::pair<std::uint64_t, std::uint64_t>;
    // Clip k runs from k x 0.9 s to k x 0.9 s + 1 s.
    const auto span = [](std::uint64_t first, std::uint64_t last) {
        // Clip k starts at k × 0.9 s and lasts 1 s.
        return Span{first * 900 * kMs, last * 900 * kMs + kSecond};
    };
    const struct {
        std::uint64_t position;
        Span expected;
    } cases[] = {
        {0, span(0, 3)},              // at the start: the first four
        {5 * kSecond, span(3, 6)},    // in clip 5: two before it, one after
        {9 * kSecond, span(6, 9)},    // at the end: the last four
        {100 * kSecond, span(6, 9)},  // past the end: the last four
    };
    // Position 5 s falls in clip 5 (4.5 s to 5.5 s), so the four clips are 3 to 6: 2.7 s to 6.4 s.
    for (const auto& c : cases) {
        EXPECT_EQ(clips_around(plan, c.position, 4), std::optional<Span>(c.expected)) << c.position;
    }
}

// Arguments are source width and height, then target width and height; the crop is left, right,
// top, bottom. For 1920x1080 to a square, 1080 of the width stays and 840 is cut, 420 on each
// side.
TEST(CentreCrop, CropsTheWiderSideSymmetrically) {
    EXPECT_TRUE(centre_crop(1920, 1080, 1280, 720).empty());
    EXPECT_TRUE(centre_crop(1920, 1080, 1918, 1080).empty());  // aspect difference below 0.01
    EXPECT_EQ(centre_crop(1920, 1080, 1080, 1080), (Crop{420, 420, 0, 0}));
    // A 4:3 source to 16:9 keeps 1440 × 9/16 = 810 rows and cuts 270, 135 above and below.
    EXPECT_EQ(centre_crop(1440, 1080, 1920, 1080), (Crop{0, 0, 135, 135}));
    // A portrait target keeps 1080 × 1080/1920 = 607.5 columns, cutting 1312.5, or 656.25 a side,
    // which rounds to 656.
    EXPECT_EQ(centre_crop(1920, 1080, 1080, 1920), (Crop{656, 656, 0, 0}));
    EXPECT_EQ(centre_crop(3, 2, 1, 1), (Crop{1, 1, 0, 0}));  // 0.5 rounds away from zero
    EXPECT_EQ(centre_crop(1920, 1080, 1080, 1920).description(),
              "videocrop left=656 right=656 top=0 bottom=0");
}

TEST(AudioDescriptions, GateThresholdAsLinearAmplitude) {
    // Linear amplitude is 10^(dB/20), printed with six decimals: −6 dB gives 0.501187. Positive dB
    // stays at 1, and −200 dB prints as 0.000000.
    const std::pair<double, const char*> thresholds[] = {
        {-40.0, "0.010000"}, {-60, "0.001000"},  {-20, "0.100000"}, {-6, "0.501187"},
        {0, "1.000000"},     {-200, "0.000000"}, {6, "1.000000"}};
    for (const auto& [db, linear] : thresholds) {
        EXPECT_EQ(
            audio::noise_gate_description(db),
            std::string(
                "audiodynamic mode=expander characteristics=hard-knee ratio=1000 threshold=") +
                linear);
    }
}

TEST(AudioDescriptions, OrderGateThenNormalisation) {
    using edl::AudioDirectives;
    // With neither normalisation (first flag) nor gate (second flag), the chain is empty and the
    // measured gain is ignored.
    EXPECT_TRUE(audio::effect_descriptions(AudioDirectives{false, false, -10}, 3.0).empty());
    EXPECT_EQ(audio::effect_descriptions(AudioDirectives{true, false, -10}, std::nullopt),
              (std::vector<std::string>{"rgvolume", "rglimiter"}));
    // The gate comes first, then the volume, then the limiter. A 27.914 dB gain is 20 dB in
    // rgvolume plus 7.914 dB amplified, 10^(7.914/20) ≈ 2.4871.
    EXPECT_EQ(audio::effect_descriptions(AudioDirectives{true, true, -40}, 27.914),
              (std::vector<std::string>{audio::noise_gate_description(-40),
                                        "rgvolume fallback-gain=20.00 headroom=20.00 ! "
                                        "audioamplify amplification=2.4871 clipping-method=none",
                                        "rglimiter"}));
}

// The measured gain becomes the volume's fallback, never lifting a near
// silence past 40 dB; past rgvolume's 20 dB an amplifier adds the rest.
TEST(AudioDescriptions, MeasuredGainAsTheVolumesFallback) {
    // NaN counts as no measurement. Headroom equals a positive fallback gain and is 0 otherwise.
    // 64.82 dB is capped at 40: 20 in rgvolume and 20 amplified (×10). −80 dB is raised to −60.
    const std::pair<std::optional<double>, const char*> gains[] = {
        {std::nullopt, "rgvolume"},
        {std::numeric_limits<double>::quiet_NaN(), "rgvolume"},
        {0.0, "rgvolume fallback-gain=0.00 headroom=0.00"},
        {-7.5, "rgvolume fallback-gain=-7.50 headroom=0.00"},
        {12.25, "rgvolume fallback-gain=12.25 headroom=12.25"},
        {64.82,
         "rgvolume fallback-gain=20.00 headroom=20.00 ! audioamplify amplification=10.0000 "
         "clipping-method=none"},
        {-80.0, "rgvolume fallback-gain=-60.00 headroom=0.00"},
    };
    for (const auto& [gain, description] : gains) {
        EXPECT_EQ(audio::volume_description(gain), description);
    }
}

}  // namespace
}  // namespace media_engine::timeline
