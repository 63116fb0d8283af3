// The video track's segmenter: cuts the fragmented MP4 byte stream into the
// init segment (everything before the first fragment) and one chunk per
// fragment. It looks only at the header flag and the box type of each buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "capture/track.hpp"

namespace quinsely::capture {

class Mp4Splitter {
  public:
    // Collects one muxer buffer. A header buffer that starts a "moof" box
    // closes the segment collected so far, which is returned.
    std::optional<TrackChunk> push(std::span<const std::uint8_t> bytes, bool is_header);

    // The segment collected so far, if any (the last one, at the end).
    std::optional<TrackChunk> flush();

  private:
    std::optional<TrackChunk> take_pending();

    Bytes pending_;
    bool started_ = false;  // a fragment start was seen: no init segment follows
};

}  // namespace quinsely::capture
