// The capture session's commands and its single way into stopping.
//
// `start_capture` starts the stream, the upload task and the capture thread
// and stores the session; `request_stop` (first call wins) records why it
// stops, tells the service and stops the stream; `supervise` waits for the
// capture thread and the upload, tells the page "capture-ended" and empties
// the slot; `stop_capture` waits for that.
#pragma once

#include <optional>
#include <string>

#include "capture/state.hpp"
#include "capture/track.hpp"
#include "error/error.hpp"
#include "shell/app.hpp"

namespace quinsely::capture {

inline constexpr std::size_t kMaxStopReasonChars = 500;
inline constexpr std::string_view kCaptureThreadStopped = "The capture thread stopped unexpectedly";

// Refusal texts of `start_capture`.
inline constexpr std::string_view kStillUploading =
    "The last capture is still uploading. Try again in a moment.";
inline constexpr std::string_view kNoAuthToken = "No auth token: the capture has nowhere to upload";
// {} is the resource identifier.
inline constexpr std::string_view kRecordingFinished =
    "The recording {} is already finished: start a new recording to capture again";

// The ending of a capture whose first picture never came.
inline constexpr std::string_view kNoPictureFromWindow =
    "No picture arrives from the window: it may be minimised, hidden or on another workspace. "
    "Show it, then start the capture again.";
inline constexpr std::string_view kNoPictureFromDisplay =
    "No picture arrives from the display: it may be off or asleep. Wake it, then start the "
    "capture again.";

Result<void> start_capture(const shell::AppHandle& app, const std::string& target_id,
                           const std::string& resource_id);
Result<void> stop_capture(const shell::AppHandle& app, std::optional<std::string> reason);

// The first request of a live session wins; later ones, and requests while
// idle or on a poisoned slot, do nothing. Callable from any thread that is not
// one of the stream's own.
void request_stop(const shell::AppHandle& app, Ending ending);

// The body of "/live/stop": {"reason": first 500 characters} for a failure,
// the empty object otherwise.
util::ServiceJson stop_body(const Ending& ending);

// Forwards one preview image to the subscribed channel, if any; never waits
// for the page.
void send_preview_frame(const shell::AppHandle& app, Bytes image);
void subscribe_preview(const shell::AppHandle& app, shell::Channel channel);
void unsubscribe_preview(const shell::AppHandle& app);

}  // namespace quinsely::capture
