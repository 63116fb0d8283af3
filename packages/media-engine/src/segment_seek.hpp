// Starting a render at a timeline position without the encoders and the
// muxer ever seeing data from before it.
//
// A seek on a prerolled render pipeline reaches the muxer: MP4 and Matroska
// muxers that have begun a file do not survive the flush (the file comes out
// unreadable, or the seek is refused and the whole timeline is written).
// Instead, the data leaving each GES track is held back until the timeline's
// own compositions have been seeked, and only what follows that seek's flush
// goes on to the encoders.
#pragma once

#include <ges/ges.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "media_engine/gobject_ptr.hpp"
#include "runtime/clock.hpp"

namespace media_engine::detail {

struct SegmentGate;

class SegmentSeek {
  public:
    // Holds back every track's output from now on; call before the pipeline
    // leaves the null state.
    explicit SegmentSeek(GESTimeline* timeline);
    // Lets go of held-back data (dropping it) and removes the holds.
    ~SegmentSeek();
    SegmentSeek(const SegmentSeek&) = delete;
    SegmentSeek& operator=(const SegmentSeek&) = delete;

    enum class Outcome { Done, Refused, Stalled };

    // Once every track has started (its segment or its first data reached
    // the hold), seeks the timeline's compositions to [start, stop]
    // (flushing, accurate) and waits for every track to flush. Each wait
    // lasts as long as something still reaches the holds: it gives up
    // (Stalled) only when nothing has for `stall_timeout` on `clock`, so a
    // slow machine makes the seek slower, not a failure. Refused when a track
    // refused the seek.
    Outcome seek(std::uint64_t start, std::uint64_t stop,
                 quinsely::runtime::Clock::Duration stall_timeout,
                 const quinsely::runtime::Clock& clock);

  private:
    struct Hold {
        GObjectPtr<GstPad> pad;
        unsigned long probe = 0;
    };

    std::shared_ptr<SegmentGate> gate_;
    std::vector<Hold> holds_;
};

}  // namespace media_engine::detail
