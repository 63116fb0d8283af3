// Edit timelines built on real media made at test time.
#include <ges/ges.h>
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "media_engine/init.hpp"
#include "media_engine/timeline.hpp"
#include "support/media_fixture.hpp"
#include "support/source_media.hpp"

namespace media_engine::timeline {
namespace {

using edl::EditDecisionList;
using edl::EditOp;
using edl::Transition;
using edl::TransitionKind;
using quinsely::testing::TestMediaSpec;
// Positions, inpoints and durations read back from the editing services are nanosecond counts, and
// this is one second of them.
constexpr std::uint64_t kSecond = 1'000'000'000;
// One millisecond in nanoseconds, so 12'500 * kMs reads as 12.5 s.
constexpr std::uint64_t kMs = 1'000'000;

// Builds a list for resource "r" at version 1. An empty transition vector leaves the optional
// transitions unset rather than present and empty. Audio is passed through as given, so nullopt
// means no audio directives at all.
EditDecisionList list_of(std::vector<EditOp> ops, std::vector<Transition> transitions = {},
                         std::optional<edl::AudioDirectives> audio = std::nullopt) {
    EditDecisionList list;
    list.version = 1;
    list.resource_id = "r";
    list.ops = std::move(ops);
    if (!transitions.empty()) list.transitions = std::move(transitions);
    list.audio = audio;
    return list;
}

// A Keep operation over [start, end] in seconds of the source.
EditOp keep(double start, double end) {
    return {EditOp::Type::Keep, start, end};
}

// A comparable snapshot of one placed clip, so a whole timeline can be checked with one EXPECT_EQ
// against a literal vector. Start and duration are timeline nanoseconds, and inpoint is the offset
// into the source in nanoseconds.
struct ClipView {
    std::string kind;  // "source", "black", "transition"
    std::uint64_t start = 0;
    std::uint64_t inpoint = 0;
    std::uint64_t duration = 0;

    // The defaulted equality compares all four fields.
    bool operator==(const ClipView&) const = default;
};

// Googletest finds this through argument-dependent lookup, so a failing comparison prints each
// clip as its kind and times instead of raw bytes.
void PrintTo(const ClipView& c, std::ostream* out) {
    *out << c.kind << " start=" << c.start << " inpoint=" << c.inpoint
         << " duration=" << c.duration;
}

// Gathers clips from every layer, one layer after another, so callers see black and transition
// clips on whichever layer they were placed. The lists returned by the GES getters are handed to
// adopt_object_list, and each clip pointer is copied into the result.
std::vector<GObjectPtr<GESClip>> all_clips(GESTimeline* timeline) {
    std::vector<GObjectPtr<GESClip>> clips;
    for (const auto& layer : adopt_object_list<GESLayer>(ges_timeline_get_layers(timeline))) {
        for (auto& clip : adopt_object_list<GESClip>(ges_layer_get_clips(layer.get())))
            clips.push_back(clip);
    }
    return clips;
}

// Maps a clip's GES type to the labels used in ClipView. Any other type becomes "other", which no
// expectation here contains, so an unexpected clip makes the comparison fail.
std::string kind_of(GESClip* clip) {
    if (GES_IS_URI_CLIP(clip)) return "source";
    if (GES_IS_TEST_CLIP(clip)) return "black";
    if (GES_IS_TRANSITION_CLIP(clip)) return "transition";
    return "other";
}

// Source and black clips in timeline order (transitions are checked apart).
std::vector<ClipView> placed_clips(GESTimeline* timeline) {
    std::vector<ClipView> views;
    for (const auto& clip : all_clips(timeline)) {
        auto* element = GES_TIMELINE_ELEMENT(clip.get());
        const std::string kind = kind_of(clip.get());
        // Transition clips are left out here and compared through transition_spans instead.
        if (kind == "transition") continue;
        views.push_back({kind, ges_timeline_element_get_start(element),
                         ges_timeline_element_get_inpoint(element),
                         ges_timeline_element_get_duration(element)});
    }
    // Clips arrive layer by layer, so they are sorted by start. The stable sort keeps the layer
    // order for clips that start at the same time.
    std::stable_sort(views.begin(), views.end(),
                     [](const auto& a, const auto& b) { return a.start < b.start; });
    return views;
}

// Collects each transition clip as a (start, duration) pair in nanoseconds.
std::vector<std::pair<std::uint64_t, std::uint64_t>> transition_spans(GESTimeline* timeline) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (const auto& clip : all_clips(timeline)) {
        if (!GES_IS_TRANSITION_CLIP(clip.get())) continue;
        auto* element = GES_TIMELINE_ELEMENT(clip.get());
        spans.emplace_back(ges_timeline_element_get_start(element),
                           ges_timeline_element_get_duration(element));
    }
    // Sorting first makes equal spans adjacent, so unique collapses several transition clips
    // covering the same overlap into one entry, and the expectations list each overlap once.
    std::sort(spans.begin(), spans.end());
    spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
    return spans;
}

// The element descriptions of a clip's effects, in the order they were added.
std::vector<std::string> effects_of(GESClip* clip) {
    std::vector<std::string> descriptions;
    for (const auto& effect : adopt_object_list<GESTrackElement>(ges_clip_get_top_effects(clip))) {
        gchar* description = nullptr;
        // g_object_get hands back a newly allocated copy of a string property, which is why it is
        // freed once copied into the vector.
        g_object_get(effect.get(), "bin-description", &description, nullptr);
        // A missing description is kept as an empty string so later effects keep their positions
        // in the vector.
        descriptions.emplace_back(description ? description : "");
        g_free(description);
    }
    return descriptions;
}

// Declared ahead because tests above its definition call it.
std::string video_restriction_caps(GESTimeline* timeline);

// The fixture shares one generated source among all its tests. NoiseGateTest and NormaliseTest
// derive from it to reuse its setup and the helpers around it.
class EditTimelineTest : public ::testing::Test {
  protected:
    // Runs once before the suite: it initialises the media engine, then generates a 20 s source at
    // 10 frames per second whose path every test reuses.
    static void SetUpTestSuite() {
        ASSERT_TRUE(init());
        TestMediaSpec spec;
        spec.seconds = 20;
        spec.fps = 10;
        source_ = quinsely::testing::test_media(spec).string();
    }

    // Creates a timeline over the shared source. Without a target frame size, the timeline keeps
    // the source's picture size.
    static MediaResult<EditTimeline> build(const EditDecisionList& list,
                                           std::optional<FrameSize> target = {}) {
        return EditTimeline::create(list, source_, target);
    }

    // An inline static member needs no out-of-class definition; it holds the generated file's path
    // for the whole suite.
    static inline std::string source_;
};

// Keeps are placed in order of start, so [0, 4] comes before [12.5, 20] and the Remove op places
// nothing. The 1000 ms crossfade pulls the second clip back by 1 s, from 4 s to 3 s. The timeline
// therefore lasts 3 + 7.5 = 10.5 s.
TEST_F(EditTimelineTest, CrossfadeWorkedExample) {
    auto t = build(list_of({keep(12.5, 20), {EditOp::Type::Remove, 0, 12.5}, keep(0, 4)},
                           {{0, TransitionKind::Crossfade, 1000}}));
    ASSERT_TRUE(t) << t.error().text();
    // The timeline reports the path it was built from and has no preview pipeline straight after
    // creation.
    EXPECT_EQ(t->source_path(), source_);
    EXPECT_FALSE(t->preview_pipeline());
    EXPECT_EQ(placed_clips(t->timeline()),
              (std::vector<ClipView>{{"source", 0, 0, 4 * kSecond},
                                     {"source", 3 * kSecond, 12'500 * kMs, 7'500 * kMs}}));
    EXPECT_EQ(ges_timeline_get_duration(t->timeline()), 10'500 * kMs);
    // The overlap became a transition of the editing services.
    EXPECT_EQ(transition_spans(t->timeline()),
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3 * kSecond, kSecond}}));
}

// The fade places a 1 s black clip centred on the cut at 4 s, from 3.5 s to 4.5 s, while the
// second range still starts at 4 s. The black clip overlaps each neighbour by 500 ms, which gives
// two transitions, and the timeline lasts 4 + 7.5 = 11.5 s.
TEST_F(EditTimelineTest, FadeToBlackWorkedExample) {
    auto t = build(list_of({keep(0, 4), keep(12.5, 20)}, {{0, TransitionKind::FadeBlack, 1000}}));
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(placed_clips(t->timeline()),
              (std::vector<ClipView>{{"source", 0, 0, 4 * kSecond},
                                     {"black", 3'500 * kMs, 0, kSecond},
                                     {"source", 4 * kSecond, 12'500 * kMs, 7'500 * kMs}}));
    EXPECT_EQ(ges_timeline_get_duration(t->timeline()), 11'500 * kMs);
    // Every test clip in the timeline must draw the black pattern.
    for (const auto& clip : all_clips(t->timeline())) {
        if (GES_IS_TEST_CLIP(clip.get())) {
            EXPECT_EQ(ges_test_clip_get_vpattern(GES_TEST_CLIP(clip.get())),
                      GES_VIDEO_TEST_PATTERN_BLACK);
        }
    }
    EXPECT_EQ(transition_spans(t->timeline()),
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3'500 * kMs, 500 * kMs},
                                                                    {4 * kSecond, 500 * kMs}}));
}

// Seconds become nanoseconds by truncation. 1.005 is held as a double just under 1.005, so its
// inpoint is 1'004'999'999 ns. The first clip's duration likewise falls one nanosecond short of
// 0.2 s, and the second clip starts exactly where that truncated duration ends.
TEST_F(EditTimelineTest, TruncatedTimes) {
    auto t = build(list_of({keep(0.1, 0.3), keep(1.005, 2)}));
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(placed_clips(t->timeline()),
              (std::vector<ClipView>{{"source", 0, 100'000'000, 199'999'999},
                                     {"source", 199'999'999, 1'004'999'999, 995'000'000}}));
}

TEST_F(EditTimelineTest, TransitionsAfterTheLastRange) {
    // A fade after the last range still places its black clip: 2000 ms centred on the range's end
    // at 4 s runs from 3 s to 5 s, past the source clip. The transition after index 7 names no
    // range and adds nothing.
    auto faded = build(list_of(
        {keep(2, 6)}, {{0, TransitionKind::FadeBlack, 2000}, {7, TransitionKind::Crossfade, 1}}));
    ASSERT_TRUE(faded) << faded.error().text();
    EXPECT_EQ(placed_clips(faded->timeline()),
              (std::vector<ClipView>{{"source", 0, 2 * kSecond, 4 * kSecond},
                                     {"black", 3 * kSecond, 0, 2 * kSecond}}));

    // A crossfade after the last range has no following clip to blend into, so only the source
    // clip is placed.
    auto crossfaded = build(list_of({keep(2, 6)}, {{0, TransitionKind::Crossfade, 2000}}));
    ASSERT_TRUE(crossfaded) << crossfaded.error().text();
    EXPECT_EQ(placed_clips(crossfaded->timeline()),
              (std::vector<ClipView>{{"source", 0, 2 * kSecond, 4 * kSecond}}));
}

// Lists that cannot be played are refused before anything is built, with a
// text naming the range or transition and what is wrong with it.
TEST_F(EditTimelineTest, UnplayableListsAreRefusedWithTheirRange) {
    // Some reasons show how times are judged. A range shorter than a nanosecond counts as empty. A
    // denormal start prints as 0. An end of 2e10 s is measured against the source's length. In the
    // two-sided case, the 1200 ms crossfade before [5, 7] leaves 0.8 s of that 2 s range, less
    // than the 1000 ms crossfade after it.
    const struct {
        const char* name;
        EditDecisionList list;
        // The text expected after the "Pipeline failed for <path>: " prefix; a reason ending in
        // "which is " is only the start of the real message.
        std::string reason;
    } cases[] = {
        {"negative start", list_of({keep(-1, 1)}),
         "Range [-1, 1] starts before the beginning of the source"},
        {"reversed", list_of({keep(0, 1), keep(5, 3)}), "Range [5, 3] ends before it starts"},
        {"empty", list_of({keep(5, 5)}), "Range [5, 5] is empty"},
        {"shorter than a nanosecond", list_of({keep(1, 1.0000000001)}),
         "Range [1, 1.0000000001] is empty"},
        {"denormal times", list_of({keep(5e-324, 1e-10)}), "Range [0, 1e-10] is empty"},
        {"barely negative", list_of({keep(-1e-300, 1)}),
         "Range [-1e-300, 1] starts before the beginning of the source"},
        {"not finite", list_of({keep(0, std::numeric_limits<double>::infinity())}),
         "Range [0, inf] has a time that is not finite"},
        {"starts past the source", list_of({keep(0, 1), keep(50, 60)}),
         "Range [50, 60] ends past the end of the source, which is "},
        {"beyond the clock range", list_of({keep(0, 1), keep(0, 2e10)}),
         "Range [0, 20000000000] ends past the end of the source, which is "},
        {"crossfade covering the next range",
         list_of({keep(0, 6), keep(5, 7)}, {{0, TransitionKind::Crossfade, 2000}}),
         "Crossfade of 2000 ms after range [0, 6] is longer than range [5, 7]"},
        {"crossfade longer than the range before",
         list_of({keep(0, 1), keep(5, 7)}, {{0, TransitionKind::Crossfade, 5000}}),
         "Crossfade of 5000 ms after range [0, 1] is longer than that range"},
        {"fade to black longer than the range before",
         list_of({keep(0, 1), keep(5, 7)}, {{0, TransitionKind::FadeBlack, 4000}}),
         "Fade to black of 4000 ms after range [0, 1] is longer than that range"},
        {"overlaps from both sides",
         list_of({keep(0, 4), keep(5, 7), keep(8, 12)},
                 {{0, TransitionKind::Crossfade, 1200}, {1, TransitionKind::Crossfade, 1000}}),
         "Crossfade of 1000 ms after range [5, 7] is longer than what the transition before "
         "leaves of that range"},
        {"gate threshold above full scale",
         list_of({keep(0, 1)}, {}, edl::AudioDirectives{false, true, 1.8e19}),
         "Noise gate threshold of 1.8e+19 dB is outside -200 to 200 dB"},
    };
    // Each list must be refused, and the refusal text must match the expectation built below.
    for (const auto& c : cases) {
        auto t = build(c.list);
        ASSERT_FALSE(t) << c.name;
        const std::string text = "Pipeline failed for " + source_ + ": " + c.reason;
        // These reasons go on with a measured length whose exact digits are not fixed here, so the
        // text is checked at both ends only.
        if (c.reason.ends_with("which is ")) {
            // The demuxer's figure for the 20 s source.
            EXPECT_TRUE(t.error().text().starts_with(text + "20")) << t.error().text();
            EXPECT_TRUE(t.error().text().ends_with(" s long")) << t.error().text();
        } else {
            // All other reasons must match the whole text exactly.
            EXPECT_EQ(t.error().text(), text) << c.name;
        }
    }
    // A gate threshold that the gate is not asked for does nothing, so it is not checked.
    EXPECT_TRUE(build(list_of({keep(0, 1)}, {}, edl::AudioDirectives{false, false, 1.8e19})));
    // Transitions that fit exactly are played.
    EXPECT_TRUE(build(
        list_of({keep(0, 4), keep(5, 7), keep(8, 12)},
                {{0, TransitionKind::Crossfade, 1000}, {1, TransitionKind::Crossfade, 1000}})));
}

// Without a target frame size the timeline keeps the source's own picture.
TEST_F(EditTimelineTest, PlaysAtTheSourcesSizeAndRate) {
    // The caps carry the generated source's 320 × 240 size and 10/1 rate, including a framerate
    // field that the caps for a target size in the reframing test do not have.
    auto t = build(list_of({keep(0, 2)}));
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(video_restriction_caps(t->timeline()),
              "video/x-raw, width=(int)320, height=(int)240, framerate=(fraction)10/1");
}

TEST_F(EditTimelineTest, EffectsOnlyOnSourceClipsInOrder) {
    // Each of the three source clips gets, in this order, the gate as an audiodynamic expander,
    // the volume, the limiter and the crop. The −40 dB threshold becomes 10^(−40/20) = 0.01.
    // Squaring 320 × 240 into 1080 × 1080 crops 40 pixels from each side, leaving 240 × 240. Black
    // and transition clips get no effects.
    auto t =
        build(list_of({keep(0, 2), keep(5, 7), keep(10, 12)}, {{1, TransitionKind::FadeBlack, 500}},
                      edl::AudioDirectives{true, true, -40}),
              FrameSize{1080, 1080});
    ASSERT_TRUE(t) << t.error().text();
    int sources = 0;
    for (const auto& clip : all_clips(t->timeline())) {
        if (GES_IS_URI_CLIP(clip.get())) {
            ++sources;
            auto effects = effects_of(clip.get());
            // The volume carries the gain measured on the source's tone.
            ASSERT_EQ(effects.size(), 4u);
            // The fallback gain depends on a measurement, so only its prefix is checked, and the
            // entry is then replaced by the bare name for the whole-vector comparison.
            EXPECT_TRUE(effects[1].starts_with("rgvolume fallback-gain=")) << effects[1];
            effects[1] = "rgvolume";
            EXPECT_EQ(effects,
                      (std::vector<std::string>{
                          "audiodynamic mode=expander characteristics=hard-knee "
                          "ratio=1000 threshold=0.010000",
                          "rgvolume", "rglimiter", "videocrop left=40 right=40 top=0 bottom=0"}));
        } else {
            EXPECT_TRUE(effects_of(clip.get()).empty()) << kind_of(clip.get());
        }
    }
    // There is one source clip per kept range.
    EXPECT_EQ(sources, 3);
}

TEST_F(EditTimelineTest, NoEffectsWhenNothingIsAsked) {
    // With neither normalising nor gating asked for, no clip gets any effect and the −10 dB
    // threshold is ignored.
    auto t = build(list_of({keep(0, 2)}, {}, edl::AudioDirectives{false, false, -10}));
    ASSERT_TRUE(t) << t.error().text();
    for (const auto& clip : all_clips(t->timeline())) EXPECT_TRUE(effects_of(clip.get()).empty());
}

// Returns the restriction caps of the first video track as text, or "no video track", which no
// expectation matches.
std::string video_restriction_caps(GESTimeline* timeline) {
    for (const auto& track : adopt_object_list<GESTrack>(ges_timeline_get_tracks(timeline))) {
        if (track->type != GES_TRACK_TYPE_VIDEO) continue;
        // This GES getter returns a reference of its own, released once the text is taken; the
        // const_cast is needed only because the pointer is held as const here.
        const GstCaps* caps = ges_track_get_restriction_caps(track.get());
        // gst_caps_to_string allocates the text, which is freed after being copied into the
        // std::string.
        gchar* text = gst_caps_to_string(caps);
        std::string result = text;
        g_free(text);
        gst_caps_unref(const_cast<GstCaps*>(caps));
        return result;
    }
    return "no video track";
}

TEST_F(EditTimelineTest, ReframingSetsCapsAndCropsWhenAspectsDiffer) {
    // A target size fixes width and height in the caps; the crop that 1080 × 1080 needs is checked
    // in the effects test.
    auto square = build(list_of({keep(0, 2)}), FrameSize{1080, 1080});
    ASSERT_TRUE(square) << square.error().text();
    EXPECT_EQ(video_restriction_caps(square->timeline()),
              "video/x-raw, width=(int)1080, height=(int)1080");

    // 320 × 240 to 640 × 480 keeps the aspect ratio: caps but no crop.
    auto same_aspect = build(list_of({keep(0, 2)}), FrameSize{640, 480});
    ASSERT_TRUE(same_aspect) << same_aspect.error().text();
    EXPECT_EQ(video_restriction_caps(same_aspect->timeline()),
              "video/x-raw, width=(int)640, height=(int)480");
    for (const auto& clip : all_clips(same_aspect->timeline()))
        EXPECT_TRUE(effects_of(clip.get()).empty());

    // 4:3 to 16:9 crops top and bottom.
    auto wide = build(list_of({keep(0, 2)}), FrameSize{1920, 1080});
    ASSERT_TRUE(wide) << wide.error().text();
    // Keeping the full 320 width, a 16:9 picture is 320 × 9 / 16 = 180 high, so 240 − 180 = 60
    // rows go, 30 from each edge.
    for (const auto& clip : all_clips(wide->timeline())) {
        EXPECT_EQ(effects_of(clip.get()),
                  std::vector<std::string>{"videocrop left=0 right=0 top=30 bottom=30"});
    }

    // A zero dimension is refused, and the reason names both the source size and the target.
    auto empty_frame = build(list_of({keep(0, 2)}), FrameSize{0, 1080});
    ASSERT_FALSE(empty_frame);
    EXPECT_EQ(empty_frame.error().reason(), "Cannot reframe 320x240 to 0x1080");
}

// An audio-only source has no picture to reframe, so asking for a target size is refused.
TEST_F(EditTimelineTest, ReframingNeedsAVideoStream) {
    TestMediaSpec audio_only;
    audio_only.with_video = false;
    const std::string path = quinsely::testing::test_media(audio_only).string();
    auto t = EditTimeline::create(list_of({keep(0, 1)}), path, FrameSize{640, 480});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(),
              "Pipeline failed for " + path + ": No video stream found for reframing");
}

// An MP4 container is read as well; keep(0.5, 1.5) places 1 s of source starting 500 ms in.
TEST_F(EditTimelineTest, ReadsMp4Sources) {
    TestMediaSpec mp4;
    mp4.container = TestMediaSpec::Container::Mp4;
    auto t = EditTimeline::create(list_of({keep(0.5, 1.5)}),
                                  quinsely::testing::test_media(mp4).string());
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(placed_clips(t->timeline()),
              (std::vector<ClipView>{{"source", 0, 500 * kMs, kSecond}}));
}

TEST_F(EditTimelineTest, Failures) {
    // No kept range is refused before the path is looked at.
    auto nothing_kept =
        EditTimeline::create(list_of({{EditOp::Type::Remove, 0, 1}}), "/no/such/clip.mkv");
    ASSERT_FALSE(nothing_kept);
    EXPECT_EQ(nothing_kept.error().text(),
              "Pipeline failed for /no/such/clip.mkv: EDL has no keep operations");

    // A path that does not exist is reported as an invalid path, not a pipeline failure, with the
    // operating system's error text appended.
    auto missing = EditTimeline::create(list_of({keep(0, 1)}), "/no/such/clip.mkv");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "Invalid path /no/such/clip.mkv: Cannot resolve path: No such file or directory (os "
              "error 2)");

    // A text file with a media extension gets past the path check and fails only when the editing
    // services load it as an asset, so the error kind is Pipeline.
    const auto not_media = quinsely::testing::scratch_path("notes.mkv");
    std::ofstream(not_media) << "not a media file";
    auto unreadable = EditTimeline::create(list_of({keep(0, 1)}), not_media.string());
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), MediaError::Kind::Pipeline);
    EXPECT_TRUE(unreadable.error().reason().starts_with("Failed to load source asset: "))
        << unreadable.error().text();
}

}  // namespace
}  // namespace media_engine::timeline

namespace media_engine::timeline {
namespace {

// The largest sample magnitude and the RMS level (full scale = 1.0) of a
// timeline's sound; a negative peak when it cannot play.
struct SoundLevel {
    double peak = -1;
    double rms = 0;
    // Converts RMS to decibels of full scale. The 1e-12 floor keeps log10 away from zero, so
    // silence reads as 20 × log10(1e-12) = −240 dB, and an RMS of 0.5 reads about −6 dB.
    double rms_db() const { return 20 * std::log10(std::max(rms, 1e-12)); }
};

// Plays the timeline's sound as fast as it decodes and measures it.
SoundLevel sound_level(GESTimeline* timeline) {
    auto pipeline = GObjectPtr<GESPipeline>::adopt(ges_pipeline_new());
    // Failing to attach the timeline returns the default level, whose peak is −1.
    if (!ges_pipeline_set_timeline(pipeline.get(), timeline)) return {};
    // The appsink receives sound as interleaved 32-bit little-endian floats, the layout the loop
    // below reads. The picture goes to a fakesink and is discarded.
    auto audio_sink = GObjectPtr<GstElement>::adopt(gst_element_factory_make("appsink", nullptr));
    auto video_sink = GObjectPtr<GstElement>::adopt(gst_element_factory_make("fakesink", nullptr));
    auto caps = MiniObjectPtr<GstCaps>::adopt(
        gst_caps_from_string("audio/x-raw,format=F32LE,layout=interleaved"));
    // With sync off, both sinks take data as soon as it arrives, so measuring does not run in real
    // time.
    g_object_set(audio_sink.get(), "sync", FALSE, "caps", caps.get(), nullptr);
    g_object_set(video_sink.get(), "sync", FALSE, nullptr);
    ges_pipeline_preview_set_audio_sink(pipeline.get(), audio_sink.get());
    ges_pipeline_preview_set_video_sink(pipeline.get(), video_sink.get());
    auto* element = GST_ELEMENT(pipeline.get());
    if (gst_element_set_state(element, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return {};
    // The sink hands out nothing before it has started.
    gst_element_get_state(element, nullptr, nullptr, 10 * GST_SECOND);
    double peak = 0;
    double squares = 0;
    std::size_t samples = 0;
    // Pulls until the sink yields no sample within 10 s, as happens at the end of the stream; each
    // sample is adopted by MiniObjectPtr.
    while (auto sample = MiniObjectPtr<GstSample>::adopt(
               gst_app_sink_try_pull_sample(GST_APP_SINK(audio_sink.get()), 10 * GST_SECOND))) {
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        // Samples without a readable buffer are skipped and add nothing to the counts.
        if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) continue;
        const auto* values = reinterpret_cast<const float*>(map.data);
        // Channels are interleaved, so each float is one channel's sample, and all channels feed
        // the same peak and sum.
        for (std::size_t i = 0; i < map.size / sizeof(float); ++i) {
            peak = std::max(peak, double(std::fabs(values[i])));
            squares += double(values[i]) * values[i];
        }
        samples += map.size / sizeof(float);
        gst_buffer_unmap(buffer, &map);
    }
    // The pipeline is stopped before any result is returned.
    gst_element_set_state(element, GST_STATE_NULL);
    // A run that read no samples is reported like a failure, with peak −1.
    if (samples == 0) return {};
    // RMS is the square root of the mean square over every sample read; a steady sine of amplitude
    // 0.707 gives about 0.5.
    return {peak, std::sqrt(squares / double(samples))};
}

double audio_peak(GESTimeline* timeline) {
    return sound_level(timeline).peak;
}

// Generates its own sources instead of the shared one: each is a 1 s tone at the given amplitude
// with a small 64 × 48 picture.
class NoiseGateTest : public EditTimelineTest {
  protected:
    static std::string tone(double volume) {
        TestMediaSpec spec;
        spec.seconds = 1;
        spec.width = 64;
        spec.height = 48;
        spec.audio_volume = volume;
        return quinsely::testing::test_media(spec).string();
    }
    static double peak_through(const std::string& source,
                               std::optional<edl::AudioDirectives> audio) {
        // Keeps the whole second and returns its peak, or −1 when the timeline cannot be created.
        // EXPECT_TRUE records that failure without stopping, so the caller's comparison fails as
        // well.
        auto t = EditTimeline::create(list_of({keep(0, 1)}, {}, audio), source);
        EXPECT_TRUE(t) << t.error().text();
        return t ? audio_peak(t->timeline()) : -1;
    }
};

TEST_F(NoiseGateTest, SilencesATonePeakingBelowTheThresholdAndPassesALoudOne) {
    const edl::AudioDirectives gate{false, true, -40.0};  // 0.01 full scale
    const std::string quiet = tone(0.005);                // about -46 dB
    const std::string loud = tone(0.3);                   // about -10 dB

    const double quiet_open = peak_through(quiet, std::nullopt);
    ASSERT_GT(quiet_open, 0.003);  // the quiet tone is really there without the gate
    // Gated, the quiet tone's peak drops to effectively zero.
    EXPECT_LT(peak_through(quiet, gate), 1e-6);

    const double loud_gated = peak_through(loud, gate);
    EXPECT_GT(loud_gated, 0.25);
    // The gate lets the loud tone through nearly unchanged, within 0.01 of its ungated peak.
    EXPECT_NEAR(loud_gated, peak_through(loud, std::nullopt), 0.01);

    // A threshold above full scale gates everything.
    EXPECT_LT(peak_through(loud, edl::AudioDirectives{false, true, 6.0}), 1e-6);
}

// Normalisation brings the edited sound to the ReplayGain reference loudness,
// which for a steady tone is about -17.5 dBFS RMS (the analysis weights
// frequencies as the ear does: 440 Hz reads a little quieter than 1 kHz).
constexpr double kToneTargetDb = -17.5;

// Measures a kept range, 0.2 s to 1.8 s by default, with normalising on or off. The gate is off,
// so its −40 dB threshold is not used.
class NormaliseTest : public EditTimelineTest {
  protected:
    static SoundLevel level_through(const std::string& source, bool normalise,
                                    EditOp kept = keep(0.2, 1.8)) {
        auto t = EditTimeline::create(
            list_of({kept}, {}, edl::AudioDirectives{normalise, false, -40}), source);
        EXPECT_TRUE(t) << t.error().text();
        return t ? sound_level(t->timeline()) : SoundLevel{};
    }
};

TEST_F(NormaliseTest, RaisesAQuietSourceAndLowersALoudOneToTheTarget) {
    // RMS 0.0077 (-42 dBFS), as a quiet microphone records; and -6 dBFS RMS.
    const struct {
        const char* name;
        double amplitude;
    } tones[] = {{"quiet", 0.0109}, {"loud", 0.707}};
    for (const auto& tone : tones) {
        SCOPED_TRACE(tone.name);
        TestMediaSpec spec;
        spec.seconds = 2;
        spec.width = 64;
        spec.height = 48;
        spec.audio_volume = tone.amplitude;
        const std::string source = quinsely::testing::test_media(spec).string();
        const SoundLevel before = level_through(source, false);
        ASSERT_GT(before.peak, 0) << "the source plays";
        const SoundLevel after = level_through(source, true);
        // Both tones must end within 2 dB of the target whatever their starting level; the failure
        // message shows the level before for comparison.
        EXPECT_NEAR(after.rms_db(), kToneTargetDb, 2.0) << "before: " << before.rms_db();
        // After gain, the peak must stay under full scale.
        EXPECT_LT(after.peak, 1.0);
    }
}

// Short clicks near full scale over a quiet tone read as quiet: the gain
// lifts the clicks far past full scale, and the limiter keeps every peak
// under it.
TEST_F(NormaliseTest, TheLimiterKeepsRaisedPeaksUnderFullScale) {
    // Writes a 4 s source of 400 buffers of 480 samples at 48 kHz: a quiet 0.01 tone mixed with
    // ticks at 0.95. write_media must return an empty string here.
    const auto source = quinsely::testing::scratch_path("clicks.mkv");
    ASSERT_EQ(quinsely::testing::write_media(
                  source,
                  "matroskamux name=mux audiomixer name=mix ! audioconvert ! opusenc ! queue "
                  "! mux. audiotestsrc volume=0.01 num-buffers=400 samplesperbuffer=480 "
                  "! audio/x-raw,rate=48000,channels=2 ! mix. audiotestsrc wave=ticks "
                  "volume=0.95 tick-interval=4000000000 num-buffers=400 samplesperbuffer=480 "
                  "! audio/x-raw,rate=48000,channels=2 ! mix."),
              "");
    // Keeping 0 to 3.9 s stays inside the 4 s file.
    const SoundLevel before = level_through(source.string(), false, keep(0, 3.9));
    ASSERT_GT(before.peak, 0.5);
    const SoundLevel after = level_through(source.string(), true, keep(0, 3.9));
    // Normalising must raise the RMS by more than half, while the limiter holds the peak at or
    // below full scale.
    EXPECT_GT(after.rms, before.rms * 1.5) << "raised";
    EXPECT_LE(after.peak, 1.0);
}

// A source that says how loud it is (ReplayGain tags) is played by its tags,
// not by the measure.
TEST_F(NormaliseTest, ASourceWithReplayGainTagsIsPlayedByThem) {
    // Writes a 2 s Vorbis source in Ogg, 200 buffers of 480 samples at 48 kHz, that carries a
    // track gain tag of −6 dB.
    const auto source = quinsely::testing::scratch_path("tagged.ogg");
    ASSERT_EQ(quinsely::testing::write_media(
                  source,
                  "oggmux name=mux audiotestsrc volume=0.0109 num-buffers=200 "
                  "samplesperbuffer=480 ! audio/x-raw,rate=48000,channels=2 "
                  "! taginject tags=\"replaygain-track-gain=-6.0\" ! audioconvert ! vorbisenc "
                  "! queue ! mux."),
              "");
    const SoundLevel before = level_through(source.string(), false);
    ASSERT_GT(before.peak, 0);
    const SoundLevel after = level_through(source.string(), true);
    // The tone has the same quiet amplitude as in the measured test, which normalising lifted
    // towards kToneTargetDb; here the sound instead drops by the tag's 6 dB, within 1 dB.
    EXPECT_NEAR(after.rms_db(), before.rms_db() - 6.0, 1.0);
}

// A source without sound has no loudness to measure: its clips get the plain
// volume, at once.
TEST_F(NormaliseTest, ASourceWithoutSoundIsNotMeasured) {
    TestMediaSpec silent;
    silent.with_audio = false;
    auto t = EditTimeline::create(list_of({keep(0, 1)}, {}, edl::AudioDirectives{true, false, -40}),
                                  quinsely::testing::test_media(silent).string());
    ASSERT_TRUE(t) << t.error().text();
    // With no audio stream, each clip gets the volume with no fallback-gain setting, then the
    // limiter, and no gate because the gate is off.
    for (const auto& clip : all_clips(t->timeline())) {
        EXPECT_EQ(effects_of(clip.get()), (std::vector<std::string>{"rgvolume", "rglimiter"}));
    }
}

}  // namespace
}  // namespace media_engine::timeline
