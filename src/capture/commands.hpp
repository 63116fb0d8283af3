// The capture session's commands and its single way into stopping.
//
// `start_capture` starts the stream, the upload task and the capture thread
// and stores the session; `request_stop` (first call wins) records why it
// stops, tells the service and stops the stream; `supervise` waits for the
// capture thread and the upload, tells the page "capture-ended" and empties
// the slot; `stop_capture` waits for that.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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

// A resource identifier becomes a segment of the service's URLs: a plain
// identifier of at most this many characters.
inline constexpr std::size_t kMaxResourceIdChars = 128;
// The refusal of any other; {} is the identifier, quoted with escapes.
inline constexpr std::string_view kInvalidResourceId =
    "Invalid resource ID {}: a resource ID is 1 to 128 letters, digits, '-', '_' or '.', and "
    "not \".\" or \"..\"";

// The ending of a capture the agent's quitting ended.
inline constexpr std::string_view kAgentQuit = "The agent quit during the capture";
// How long a quit waits for a running capture to stop and its upload to end.
inline constexpr std::chrono::seconds kQuitWait{10};

// The ending of a capture whose first picture never came.
inline constexpr std::string_view kNoPictureFromWindow =
    "No picture arrives from the window: it may be minimised, hidden or on another workspace. "
    "Show it, then start the capture again.";
inline constexpr std::string_view kNoPictureFromDisplay =
    "No picture arrives from the display: it may be off or asleep. Wake it, then start the "
    "capture again.";

// Refuses (kInvalidResourceId) an identifier that is not a plain one.
Result<void> check_resource_id(std::string_view resource_id);

Result<void> start_capture(const shell::AppHandle& app, const std::string& target_id,
                           const std::string& resource_id);
Result<void> stop_capture(const shell::AppHandle& app, std::optional<std::string> reason);

// Stops a running capture for the agent's quit: its ending says so, no
// upload call pauses for a retry, stalled transfers are cut after a moment,
// and nothing waits longer than `wait` (kQuitWait) for the session to end.
void quit_capture(const shell::AppHandle& app, std::chrono::nanoseconds wait = kQuitWait);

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
