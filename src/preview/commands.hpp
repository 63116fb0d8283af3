// The preview commands: open a preview of an edit decision list on a local
// source file, fetch still frames (lossless WebP, 1280 pixels wide) and
// two-second Ogg/Opus audio snippets at timeline positions, close it.
//
// They run on the preview worker (see PreviewWorker), one after another, so
// the session's GES timelines stay on that one thread and a slow media call
// never holds the main loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "preview/state.hpp"

namespace quinsely::preview {

// The width of every still frame sent to the page.
inline constexpr std::int32_t kFrameWidth = 1280;

// Seconds from the page as timeline nanoseconds: negative, not-a-number,
// infinite and >= 2^64 s give 0; otherwise whole seconds x 1e9 plus the
// fraction rounded to the nearest nanosecond (ties to even), saturating at
// 2^64 - 1.
std::uint64_t position_to_nanos(double seconds);

// Builds the new session before the old one is torn down: a failure leaves
// the open preview as it was.
Result<void> preview_start(PreviewState& state, std::string_view edl_json,
                           const std::string& source_path);
Result<void> preview_stop(PreviewState& state);
// A lossless WebP image of the frame at the position. Gives up, with
// `superseded_seek_error`, once `superseded` turns true.
Result<std::vector<std::uint8_t>> preview_seek(PreviewState& state, double position_seconds,
                                               const std::atomic<bool>* superseded = nullptr);
// The answer to a seek that a newer seek replaced before it finished.
Error superseded_seek_error();
// An Ogg/Opus file of the two seconds around the position.
Result<std::vector<std::uint8_t>> preview_audio(PreviewState& state, double position_seconds);

}  // namespace quinsely::preview
