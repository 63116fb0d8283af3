// Running a prepared GStreamer pipeline to its end on the calling thread, with
// progress reports, an optional cancel flag and a stall watch that gives up
// when the playback position stops moving.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "media_engine/error.hpp"
#include "runtime/clock.hpp"

typedef struct _GstElement GstElement;

namespace media_engine::pipeline {

using quinsely::runtime::Clock;

// Fraction of the duration played so far, 0.0 to 1.0.
using Progress = std::function<void(double fraction)>;
// Set by another thread to ask a drive to stop; only read by the drive.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

// How long the bus is watched for a message before the position is polled.
inline constexpr std::chrono::milliseconds kBusPoll{500};

// Watches the playback position of one drive.
class StallWatch {
  public:
    StallWatch(Clock::Duration timeout, const Clock& clock);

    // Notes a changed position (any change, backwards too). When the position
    // has stood still for longer than the timeout, sets the pipeline to the
    // null state and returns MediaError::Stalled for `path`.
    MediaResult<void> check(GstElement* pipeline, const std::string& path);

    std::optional<std::uint64_t> last_position() const { return last_position_; }

  private:
    const Clock& clock_;
    Clock::Duration timeout_;
    std::optional<std::uint64_t> last_position_;
    Clock::Instant last_change_;
};

// Plays the pipeline until the end of stream, an error message, a
// cancellation or a stall. Whatever the outcome, a pipeline that was asked to
// play is in the null state when this returns; the caller still owns it.
// `progress` runs on this thread, only on polls that found the bus quiet.
MediaResult<void> drive(GstElement* pipeline, const std::string& path, const Progress& progress,
                        const CancelFlag& cancel, Clock::Duration stall_timeout,
                        const Clock& clock = *quinsely::runtime::real_clock());

// `drive` without progress reports and without a cancel flag.
MediaResult<void> play_until_eos(GstElement* pipeline, const std::string& path,
                                 Clock::Duration stall_timeout,
                                 const Clock& clock = *quinsely::runtime::real_clock());

}  // namespace media_engine::pipeline
