// Mends and completes the init segment of the fragmented MP4 recording. The
// muxer writes its init segment before any sample exists, so it cannot know
// the recording's length; GStreamer 1.22's mp4mux also writes the Opus
// settings box in the wrong byte order. Both are fixed on the bytes, without
// changing their size, so fragments that follow keep their offsets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "capture/track.hpp"

namespace quinsely::capture {

// Rewrites the Opus settings box ("dOps") of every Opus track with its
// pre-skip, input sample rate and output gain big-endian, when they were
// written little-endian (told apart by the sample rate, which reads as an
// impossible value in the wrong order). A box already in order is left alone.
// True when something was changed.
bool fix_opus_settings(std::span<std::uint8_t> init);

// Writes `duration` (in the movie's timescale) into the movie header ("mvhd")
// and the movie extends header ("mehd"). False when the init segment holds
// neither or the value does not fit a version-0 field.
bool set_movie_duration(std::span<std::uint8_t> init, std::uint64_t duration);

// The movie's timescale (ticks per second) from "mvhd"; none without one.
std::optional<std::uint32_t> movie_timescale(std::span<const std::uint8_t> init);

// Follows a fragmented MP4 recording segment by segment: repairs its init
// segment when it passes, and learns from every fragment where each track
// ends, so that the init segment can be sent again stating the length.
class Mp4InitSegment {
  public:
    // Sees each segment in stream order; an init segment is mended in place.
    void observe(TrackChunk& chunk);

    // The init segment with the recording's length written in, once an init
    // segment and at least one fragment have passed.
    std::optional<TrackChunk> with_length() const;

    // The length of the fragments seen so far, in seconds.
    double seconds() const;

  private:
    struct TrackTime {
        std::uint32_t timescale = 0;
        std::uint32_t default_duration = 0;  // from the movie extends box
        std::uint64_t end = 0;               // in the track's timescale
    };

    void read_tracks(std::span<const std::uint8_t> init);
    void read_fragment(std::span<const std::uint8_t> fragment);
    std::uint64_t length_in(std::uint32_t timescale) const;

    std::optional<Bytes> init_;
    std::map<std::uint32_t, TrackTime> tracks_;  // by track id
    bool seen_fragment_ = false;
};

}  // namespace quinsely::capture
