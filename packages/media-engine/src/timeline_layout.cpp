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
constexpr std::uint64_t kNanosPerHalfMilli = 500'000;

// True when `a + b` is not a valid clock time.
bool reaches_none(std::uint64_t a, std::uint64_t b) {
    return b >= kClockTimeNone - a;
}

std::uint64_t pull_back(std::uint64_t cursor, std::uint64_t overlap) {
    return overlap > cursor ? 0 : cursor - overlap;
}

std::string range_text(const edl::KeptRange& range) {
    return fmt::format("[{}, {}]", detail::plain_decimal(range.start_seconds),
                       detail::plain_decimal(range.end_seconds));
}

}  // namespace

std::optional<std::uint64_t> seconds_to_clock_time(double seconds) {
    const double nanos = seconds * 1e9;
    if (!(nanos > 0.0)) return 0;
    // Every double below 2^64 truncates to at most 2^64 − 2048, a valid time.
    if (nanos >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(nanos);
}

ClipPlan plan_clips(const std::vector<edl::KeptRange>& ranges,
                    const std::vector<edl::Transition>& transitions) {
    std::map<std::uint64_t, edl::Transition> after;
    for (const auto& t : transitions) after[t.after_keep_index] = t;
    const auto transition_after = [&](std::size_t i) -> const edl::Transition* {
        auto found = after.find(i);
        return found == after.end() ? nullptr : &found->second;
    };

    ClipPlan plan;
    std::uint64_t cursor = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const edl::KeptRange& range = ranges[i];
        if (i > 0) {
            if (const auto* t = transition_after(i - 1)) {
                const std::uint64_t per_ms =
                    t->kind == edl::TransitionKind::Crossfade ? kNanosPerMilli : kNanosPerHalfMilli;
                cursor = pull_back(cursor, t->duration_ms * per_ms);
            }
        }
        const auto inpoint = seconds_to_clock_time(range.start_seconds);
        const auto duration = seconds_to_clock_time(range.end_seconds - range.start_seconds);
        if (!inpoint || !duration || reaches_none(cursor, *duration) ||
            reaches_none(*inpoint, *duration)) {
            plan.refusal =
                fmt::format("Clip at {} lies beyond the GStreamer clock range", range_text(range));
            return plan;
        }
        plan.clips.push_back({PlannedClip::Kind::Source, cursor, *inpoint, *duration, range});
        cursor += *duration;

        const auto* t = transition_after(i);
        if (t && t->kind == edl::TransitionKind::FadeBlack) {
            cursor = pull_back(cursor, t->duration_ms * kNanosPerHalfMilli);
            const std::uint64_t length = t->duration_ms * kNanosPerMilli;
            if (reaches_none(cursor, length)) {
                plan.refusal =
                    fmt::format("Fade-black clip after {} lies beyond the GStreamer clock range",
                                range_text(range));
                return plan;
            }
            plan.clips.push_back({PlannedClip::Kind::Black, cursor, 0, length, range});
            cursor += length;
        }
    }
    return plan;
}

std::string Crop::description() const {
    return fmt::format("videocrop left={} right={} top={} bottom={}", left, right, top, bottom);
}

Crop centre_crop(std::uint32_t source_width, std::uint32_t source_height,
                 std::uint32_t target_width, std::uint32_t target_height) {
    const double source_aspect = static_cast<double>(source_width) / source_height;
    const double target_aspect = static_cast<double>(target_width) / target_height;
    if (std::abs(source_aspect - target_aspect) < 0.01) return {};
    const auto rounded = [](double pixels) {
        const double r = std::round(pixels);
        if (std::isnan(r)) return 0;
        return static_cast<int>(std::clamp<double>(r, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
    };
    Crop crop;
    if (source_aspect > target_aspect) {
        crop.left = crop.right = rounded((source_width - target_aspect * source_height) * 0.5);
    } else {
        crop.top = crop.bottom = rounded((source_height - source_width / target_aspect) * 0.5);
    }
    return crop;
}

}  // namespace media_engine::timeline
