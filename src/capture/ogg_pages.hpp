// The audio track's segmenter: the Ogg stream's header pages become one init
// segment, every later page one media segment. It does not parse the pages; the
// muxer's header flag says which pages are headers.
#pragma once

#include <vector>

#include "capture/track.hpp"

namespace quinsely::capture {

class OggPages {
  public:
    // Chunks to send on the audio track, in order (0, 1 or 2 of them).
    std::vector<TrackChunk> route(Bytes page, bool is_header);

  private:
    Bytes headers_;
    bool flushed_ = false;
};

}  // namespace quinsely::capture
