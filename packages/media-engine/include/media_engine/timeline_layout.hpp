// Where the clips of an edit go on the timeline, and how a picture is
// reframed: the arithmetic of the edit timeline, free of GStreamer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/edl.hpp"

namespace media_engine::timeline {

// GStreamer's "no time" value; never a position on a timeline.
inline constexpr std::uint64_t kClockTimeNone = UINT64_MAX;

// Seconds to nanoseconds: multiplied in double precision, then truncated
// (1.005 s → 1,004,999,999 ns); negative values give 0. None when the result
// would not be a valid clock time (2^64 − 1 ns or more).
std::optional<std::uint64_t> seconds_to_clock_time(double seconds);

struct PlannedClip {
    enum class Kind { Source, Black };
    Kind kind = Kind::Source;
    std::uint64_t start = 0;     // timeline position, ns
    std::uint64_t inpoint = 0;   // position in the source, ns (Source only)
    std::uint64_t duration = 0;  // ns
    // Source: its kept range. Black: the kept range the fade follows.
    edl::KeptRange range;

    bool operator==(const PlannedClip&) const = default;
};

struct ClipPlan {
    std::vector<PlannedClip> clips;  // in placement order
    // Set when a clip would reach the end of the clock range; that clip and
    // every later one are left out, and the construction must fail with this
    // reason once the clips before it have been placed.
    std::optional<std::string> refusal;
};

// Kept ranges one after the other from 0: a crossfade of d ms after range i
// starts range i + 1 d ms earlier (never before 0); a fade to black lays a
// black clip of d ms centred on the cut. The last transition given for an
// index wins; indexes naming no range, and a crossfade after the last range,
// change nothing.
ClipPlan plan_clips(const std::vector<edl::KeptRange>& ranges,
                    const std::vector<edl::Transition>& transitions);

// Why the kept ranges, their transitions and the audio treatment cannot be
// played, checked before anything is built: every range needs
// 0 <= start < end with finite times, at least 1 ms long, ending within `source_length` (ns,
// give or take half a second) when the source's length is known; a
// transition may not overlap more of a range than the range holds; the noise
// gate's threshold lies between the floor and the ceiling (anything above
// 0 dB gates everything). None when the edit can be played.
inline constexpr double kGateThresholdFloorDb = -200.0;
inline constexpr double kGateThresholdCeilingDb = 200.0;
std::optional<std::string> edit_refusal(const std::vector<edl::KeptRange>& ranges,
                                        const std::vector<edl::Transition>& transitions,
                                        const std::optional<edl::AudioDirectives>& audio,
                                        std::optional<std::uint64_t> source_length);

// A time in seconds as refusal texts write it: plain decimals, or the
// shortest exponent form for magnitudes a reader cannot count (1e308,
// -1e-300).
std::string seconds_text(double seconds);

// Where the planned clips end: the length of the whole edit, ns.
std::uint64_t plan_length(const ClipPlan& plan);

// The stretch covered by about `clips` planned clips around `position` (all
// of them when there are no more than that): a timeline of the clips that
// overlap it plays every position inside exactly as the whole edit does.
// None when the stretch is the whole edit.
std::optional<std::pair<std::uint64_t, std::uint64_t>> clips_around(const ClipPlan& plan,
                                                                    std::uint64_t position,
                                                                    std::size_t clips);

// The centre crop that gives a source picture the target's aspect ratio, in
// pixels per side (rounded half away from zero). All zero when the ratios
// differ by less than 0.01.
struct Crop {
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;

    bool empty() const { return left == 0 && right == 0 && top == 0 && bottom == 0; }
    // "videocrop left={} right={} top={} bottom={}"
    std::string description() const;
    bool operator==(const Crop&) const = default;
};
Crop centre_crop(std::uint32_t source_width, std::uint32_t source_height,
                 std::uint32_t target_width, std::uint32_t target_height);

}  // namespace media_engine::timeline
