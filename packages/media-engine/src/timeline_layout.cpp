/*
 * Turns kept ranges and their transitions into checks and a layout on one timeline, with every
 * time in nanoseconds. edit_refusal vets the ranges, the overlaps their transitions make and the
 * noise-gate threshold before anything is built. plan_clips then lays the ranges end to end,
 * pulling each one back over the transition before it and inserting a black clip for each fade to
 * black. Any sum that could reach the no-time value is refused rather than wrapped. plan_length
 * and clips_around measure a finished plan, and centre_crop sizes the crop that fits a source
 * picture to a target aspect.
 */
#include "media_engine/timeline_layout.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "number_text.hpp"

namespace media_engine::timeline {
namespace {

constexpr std::uint64_t kNanosPerMilli = 1'000'000;
// A fade to black covers half its length on each side of the cut, so 1000 ms gives 500'000'000 ns
// per side.
constexpr std::uint64_t kNanosPerHalfMilli = 500'000;
// With this slack a 10 s source accepts a range ending at 10.5 s but not one ending at 10.6 s.
constexpr std::uint64_t kLengthSlack = 500'000'000;
// Nothing shorter holds a sample a player would show or sound: such a range
// would place an empty clip.
constexpr double kShortestRangeSeconds = 0.001;

// True when `a + b` is not a valid clock time.
bool reaches_none(std::uint64_t a, std::uint64_t b) {
    // Written as a subtraction so the test itself cannot overflow; equality also counts, since the
    // no-time value is not a valid end.
    return b >= kClockTimeNone - a;
}

std::uint64_t pull_back(std::uint64_t cursor, std::uint64_t overlap) {
    // Saturates at zero so an overlap longer than the timeline so far cannot wrap the cursor to a
    // huge position.
    return overlap > cursor ? 0 : cursor - overlap;
}

std::string range_text(const edl::KeptRange& range) {
    return fmt::format("[{}, {}]", seconds_text(range.start_seconds),
                       seconds_text(range.end_seconds));
}

// The last transition given for each kept range (indexes naming no range stay
// in the map and are never looked up).
std::map<std::uint64_t, edl::Transition> transitions_by_range(
    const std::vector<edl::Transition>& transitions) {
    std::map<std::uint64_t, edl::Transition> after;
    for (const auto& t : transitions) after[t.after_keep_index] = t;
    return after;
}

std::optional<std::string> range_refusal(const edl::KeptRange& range,
                                         std::optional<std::uint64_t> source_length) {
    const double start = range.start_seconds;
    const double end = range.end_seconds;
    const std::string named = "Range " + range_text(range);
    // These checks come before any conversion, so NaN or infinity never reaches
    // seconds_to_clock_time, and the first failing check is the one reported.
    if (!std::isfinite(start) || !std::isfinite(end))
        return named + " has a time that is not finite";
    if (start < 0.0) return named + " starts before the beginning of the source";
    if (end < start) return named + " ends before it starts";
    // Example: [2.0, 2.0005] is 0.5 ms long and is refused as empty.
    if (end - start < kShortestRangeSeconds) return named + " is empty";
    if (!source_length) return std::nullopt;
    // Containers and the page measure a length a little differently (codec
    // delay, padding): only a range that ends clearly later is refused.
    const auto inpoint = seconds_to_clock_time(start);
    const auto duration = seconds_to_clock_time(end - start);
    const std::uint64_t limit = *source_length + kLengthSlack;
    // Comparing the duration with limit - inpoint tests whether inpoint + duration > limit without
    // the sum overflowing; a conversion past the clock range is refused the same way.
    if (!inpoint || !duration || *inpoint > limit || *duration > limit - *inpoint) {
        return fmt::format("{} ends past the end of the source, which is {} s long", named,
                           seconds_text(static_cast<double>(*source_length) / 1e9));
    }
    return std::nullopt;
}

// How much of the range before and of the range after a transition covers.
struct Overlap {
    std::uint64_t before = 0;
    std::uint64_t after = 0;
};
Overlap overlap_of(const edl::Transition& t) {
    if (t.kind == edl::TransitionKind::Crossfade) {
        // A crossfade overlaps its full length into both neighbours: 300 ms gives 300'000'000 ns
        // before and after.
        const std::uint64_t d = t.duration_ms * kNanosPerMilli;
        return {d, d};
    }
    const std::uint64_t half = t.duration_ms * kNanosPerHalfMilli;
    return {half, half};
}

std::string transition_text(const edl::Transition& t, const edl::KeptRange& before) {
    return fmt::format("{} of {} ms after range {}",
                       t.kind == edl::TransitionKind::Crossfade ? "Crossfade" : "Fade to black",
                       t.duration_ms, range_text(before));
}

}  // namespace

std::string seconds_text(double seconds) {
    const double magnitude = std::abs(seconds);
    // Zero and magnitudes from a microsecond up to 1e15 are written as plain decimals; anything
    // else, NaN and infinities included, falls to fmt's default form, which may use an exponent.
    if (seconds == 0.0 || (magnitude >= 1e-6 && magnitude < 1e15)) {
        return detail::plain_decimal(seconds);
    }
    return fmt::format("{}", seconds);
}

std::optional<std::string> edit_refusal(const std::vector<edl::KeptRange>& ranges,
                                        const std::vector<edl::Transition>& transitions,
                                        const std::optional<edl::AudioDirectives>& audio,
                                        std::optional<std::uint64_t> source_length) {
    for (const auto& range : ranges) {
        // Ranges are checked before transitions, so a malformed range is reported even when a
        // transition would also be refused.
        if (auto refusal = range_refusal(range, source_length)) return refusal;
    }
    const auto after = transitions_by_range(transitions);
    const auto transition_after = [&](std::size_t i) -> const edl::Transition* {
        auto found = after.find(i);
        return found == after.end() ? nullptr : &found->second;
    };
    // A range may not be covered whole by what overlaps it, nor overlapped
    // from both sides by more than it holds: the editing services refuse
    // such clips with nothing to say why.
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto duration =
            seconds_to_clock_time(ranges[i].end_seconds - ranges[i].start_seconds).value_or(0);
        const edl::Transition* incoming = i > 0 ? transition_after(i - 1) : nullptr;
        const edl::Transition* outgoing = transition_after(i);
        // A fade to black after the last range still adds a black clip, so unlike a crossfade it
        // is checked against that range.
        const bool last = i + 1 == ranges.size();
        // A crossfade after the last range changes nothing.
        if (outgoing && last && outgoing->kind == edl::TransitionKind::Crossfade)
            outgoing = nullptr;
        const std::uint64_t in = incoming ? overlap_of(*incoming).after : 0;
        const std::uint64_t out = outgoing ? overlap_of(*outgoing).before : 0;
        if (in > 0 && in >= duration) {
            return transition_text(*incoming, ranges[i - 1]) + " is longer than range " +
                   range_text(ranges[i]);
        }
        // Example: a 1 s range with a 600 ms crossfade in and a 500 ms crossfade out passes each
        // single test, but 600 + 500 > 1000 ms, so the outgoing one is refused.
        if (out > 0 && (out >= duration || in + out > duration)) {
            return transition_text(*outgoing, ranges[i]) + " is longer than " +
                   (in > 0 ? "what the transition before leaves of that range" : "that range");
        }
    }
    if (audio && audio->noise_gate) {
        const double db = audio->noise_gate_threshold_db;
        // Written as a negated range test so a NaN threshold, which fails both comparisons, is
        // refused too.
        if (!(db >= kGateThresholdFloorDb && db <= kGateThresholdCeilingDb)) {
            return fmt::format("Noise gate threshold of {} dB is outside {} to {} dB",
                               seconds_text(db), seconds_text(kGateThresholdFloorDb),
                               seconds_text(kGateThresholdCeilingDb));
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> seconds_to_clock_time(double seconds) {
    const double nanos = seconds * 1e9;
    // Negative, zero and NaN inputs all give 0 rather than a refusal; positive values truncate
    // toward zero, so 1.5 s gives 1'500'000'000.
    if (!(nanos > 0.0)) return 0;
    // Every double below 2^64 truncates to at most 2^64 − 2048, a valid time.
    if (nanos >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(nanos);
}

ClipPlan plan_clips(const std::vector<edl::KeptRange>& ranges,
                    const std::vector<edl::Transition>& transitions) {
    const auto after = transitions_by_range(transitions);
    const auto transition_after = [&](std::size_t i) -> const edl::Transition* {
        auto found = after.find(i);
        return found == after.end() ? nullptr : &found->second;
    };

    ClipPlan plan;
    // The timeline position where the next clip starts: it moves forward by clip lengths and back
    // by transition overlaps.
    std::uint64_t cursor = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const edl::KeptRange& range = ranges[i];
        if (i > 0) {
            if (const auto* t = transition_after(i - 1)) {
                const std::uint64_t per_ms =
                    t->kind == edl::TransitionKind::Crossfade ? kNanosPerMilli : kNanosPerHalfMilli;
                // Pulling back starts this range inside the previous clip, so the overlap becomes
                // the transition: a 1000 ms crossfade after a 5 s range starts the next range at 4
                // s.
                cursor = pull_back(cursor, t->duration_ms * per_ms);
            }
        }
        const auto inpoint = seconds_to_clock_time(range.start_seconds);
        const auto duration = seconds_to_clock_time(range.end_seconds - range.start_seconds);
        // Both the clip's end on the timeline and its end in the source must stay below the
        // no-time value.
        if (!inpoint || !duration || reaches_none(cursor, *duration) ||
            reaches_none(*inpoint, *duration)) {
            plan.refusal =
                fmt::format("Clip at {} lies beyond the GStreamer clock range", range_text(range));
            // The clips planned so far stay in the plan beside the refusal, so place_clips places
            // them and then fails.
            return plan;
        }
        plan.clips.push_back({PlannedClip::Kind::Source, cursor, *inpoint, *duration, range});
        cursor += *duration;

        const auto* t = transition_after(i);
        // For a 5 s range and a 1000 ms fade to black, the cursor goes back to 4.5 s and the black
        // clip spans 4.5 s to 5.5 s. The next range is then pulled back to 5 s, so the black
        // covers half a second on each side.
        if (t && t->kind == edl::TransitionKind::FadeBlack) {
            cursor = pull_back(cursor, t->duration_ms * kNanosPerHalfMilli);
            const std::uint64_t length = t->duration_ms * kNanosPerMilli;
            if (reaches_none(cursor, length)) {
                plan.refusal =
                    fmt::format("Fade-black clip after {} lies beyond the GStreamer clock range",
                                range_text(range));
                return plan;
            }
            // A black clip has no inpoint and carries the range before it, which names it in
            // messages.
            plan.clips.push_back({PlannedClip::Kind::Black, cursor, 0, length, range});
            cursor += length;
        }
    }
    return plan;
}

std::uint64_t plan_length(const ClipPlan& plan) {
    std::uint64_t end = 0;
    // The largest end rather than the last clip's end, because black clips and pulled-back ranges
    // overlap; an empty plan gives 0.
    for (const auto& clip : plan.clips) end = std::max(end, clip.start + clip.duration);
    return end;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> clips_around(const ClipPlan& plan,
                                                                    std::uint64_t position,
                                                                    std::size_t clips) {
    const std::size_t count = plan.clips.size();
    // Nothing is returned when the window would take in every clip.
    if (count <= clips) return std::nullopt;
    std::size_t at = 0;
    while (at + 1 < count && plan.clips[at].start + plan.clips[at].duration <= position) ++at;
    // The window is centred on at and clamped to the plan: with 10 clips, a window of 4 and at 7,
    // first is min(5, 6) = 5, covering clips 5 to 8; with at 1, first is 0.
    const std::size_t first = at > clips / 2 ? std::min(at - clips / 2, count - clips) : 0;
    std::uint64_t start = kClockTimeNone;
    std::uint64_t stop = 0;
    // Start and stop are a minimum and a maximum rather than the first and last clips' bounds,
    // since clips overlap.
    for (std::size_t i = first; i < first + clips; ++i) {
        start = std::min(start, plan.clips[i].start);
        stop = std::max(stop, plan.clips[i].start + plan.clips[i].duration);
    }
    return std::pair{start, stop};
}

std::string Crop::description() const {
    // A pipeline description of a videocrop element with all four margins in pixels.
    return fmt::format("videocrop left={} right={} top={} bottom={}", left, right, top, bottom);
}

Crop centre_crop(std::uint32_t source_width, std::uint32_t source_height,
                 std::uint32_t target_width, std::uint32_t target_height) {
    const double source_aspect = static_cast<double>(source_width) / source_height;
    const double target_aspect = static_cast<double>(target_width) / target_height;
    // Aspects within 0.01 are left uncropped, so 1920x1080 to 1280x720 gives an empty crop.
    if (std::abs(source_aspect - target_aspect) < 0.01) return {};
    // Rounds to the nearest pixel, maps NaN to 0 and clamps into int's range before converting.
    const auto rounded = [](double pixels) {
        const double r = std::round(pixels);
        if (std::isnan(r)) return 0;
        return static_cast<int>(std::clamp<double>(r, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
    };
    Crop crop;
    if (source_aspect > target_aspect) {
        // A wider source loses equal columns on each side: 1920x1080 to 1080x1920 (aspect 0.5625)
        // gives (1920 − 607.5) / 2 = 656.25, so 656 each side.
        crop.left = crop.right = rounded((source_width - target_aspect * source_height) * 0.5);
    } else {
        // A taller source loses equal rows top and bottom: 1080x1920 to 1920x1080 crops 656 from
        // each.
        crop.top = crop.bottom = rounded((source_height - source_width / target_aspect) * 0.5);
    }
    return crop;
}

}  // namespace media_engine::timeline
