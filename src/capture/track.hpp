// The two upload tracks of a capture and the segments handed to them. The
// capture thread's segmenters produce `TrackChunk`s and send them on a
// `TrackSender`; the upload task drains the matching `TrackReceiver`.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/channel.hpp"

namespace quinsely::capture {

enum class Track { Video, Audio };

// "video" / "audio": the name in service bodies.
constexpr std::string_view wire_name(Track track) {
    return track == Track::Video ? "video" : "audio";
}

// "Video" / "Audio": the name in labels and messages.
constexpr std::string_view text_name(Track track) {
    return track == Track::Video ? "Video" : "Audio";
}

using Bytes = std::vector<std::uint8_t>;

// One whole segment of a track: its init segment or one media segment.
struct TrackChunk {
    Bytes data;
    bool is_init = false;
};

// Sending never blocks; it fails (returns false) once the track has ended.
using TrackSender = runtime::Sender<TrackChunk>;
using TrackReceiver = runtime::Receiver<TrackChunk>;

}  // namespace quinsely::capture
