// Reads what a fragmented MP4 says about its samples: the tracks of the init
// segment (moov) and, per movie fragment (moof), each track run's sample
// durations and key frames. Enough to check how a stream was cut, without a
// demuxer in between.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quinsely::testing {

struct Mp4Track {
    std::uint32_t id = 0;
    std::string handler;  // "vide", "soun"
    std::uint32_t timescale = 0;
    std::uint32_t default_duration = 0;  // from the movie extends box (trex)
    std::uint32_t default_flags = 0;
};

// The tracks the init segment declares; an empty list when it has no moov.
std::vector<Mp4Track> mp4_tracks(std::span<const std::uint8_t> init);

struct Mp4Run {
    std::uint32_t track_id = 0;
    std::vector<std::uint32_t> durations;  // per sample, in the track's timescale
    std::vector<bool> key;                 // per sample: a sync sample
    double seconds(const Mp4Track& track) const;
};

// The track runs of every moof in `bytes` (whole top-level boxes). Fields the
// boxes leave out fall back to the track's defaults. A box that does not fit
// its parent ends the reading and fails the running test.
std::vector<Mp4Run> mp4_fragment_runs(std::span<const std::uint8_t> bytes,
                                      const std::vector<Mp4Track>& tracks);

// The track of that id; fails the running test and returns an empty track
// when there is none.
const Mp4Track& mp4_track(const std::vector<Mp4Track>& tracks, std::uint32_t id);

}  // namespace quinsely::testing
