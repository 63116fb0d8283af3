// The one abstract desktop the platform interfaces (screen content, capture
// streams, workspace, Accessibility, permissions, URL opener, script answers)
// stand on. A process chooses one backend at start (`system_desktop`); each
// backend lives in a folder of its own (simulated/, linux/) and nothing above
// this interface knows which one runs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "platform/ax_types.hpp"
#include "platform/desktop_model.hpp"
#include "platform/screen_types.hpp"
#include "platform/stream_types.hpp"
#include "util/geometry.hpp"

namespace quinsely::platform {

// Names the JSON file that describes the simulated desktop; set, it also
// chooses the simulated backend.
inline constexpr std::string_view kSimulatedDesktopVariable = "QUINSELY_SIMULATED_DESKTOP";
// "wayland", "x11" (or "linux") or "simulated": the backend when no simulated
// desktop file is named.
inline constexpr std::string_view kPlatformVariable = "QUINSELY_PLATFORM";

struct RunningApplication {
    std::int32_t pid = 0;
    // Either may be missing, as the system allows.
    std::optional<std::string> name;
    std::optional<std::string> bundle_id;
    bool active = false;
    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

// A question the detector puts about another application's front window or
// front tab. A desktop that answers through AppleScript runs `applescript`;
// others answer from the other fields.
struct ScriptQuestion {
    enum class Kind { FrontWindowTitle, FrontTabUrl };
    Kind kind = Kind::FrontWindowTitle;
    std::int32_t pid = 0;
    std::string app_name;
    std::optional<std::string> bundle_id;
    std::string applescript;
};

// What a running stream source feeds. Every call may come from any thread.
class StreamSink {
  public:
    virtual ~StreamSink() = default;
    // Whether the stream has a handler for the output.
    virtual bool has_output(StreamOutputType type) const = 0;
    // Hands one buffer to the output's handler (dropped once the stream ended).
    virtual void deliver(StreamOutputType type, SampleBuffer buffer) = 0;
    // The platform ends the stream; the delegate hears why.
    virtual void end_with_error(Error error) = 0;
    virtual void report_inactive() = 0;
    // The stream goes on without something it was asked for.
    virtual void report_warning(std::string text) = 0;
    // Stopped once the stream ends, whatever the reason.
    virtual std::stop_token ending() const = 0;
};

// A backend's producer of one stream's buffers.
class StreamSource {
  public:
    virtual ~StreamSource() = default;
    // Before start: refuses an output the platform cannot give.
    virtual Result<void> accept_output(StreamOutputType type) = 0;
    // Begins delivering into `sink` for the outputs it has. Blocks until the
    // platform has answered; fails when it refuses.
    virtual Result<void> start(std::shared_ptr<StreamSink> sink) = 0;
    // Ends delivery: no call into the sink happens once it has returned. Also
    // called on a source that never started or failed to.
    virtual void stop() = 0;
    // Once started: the size of its pictures where it is not the configured
    // one (a window whose size only its stream tells).
    virtual std::optional<util::Size> picture_size() const { return std::nullopt; }
};

class Desktop : public std::enable_shared_from_this<Desktop> {
  public:
    virtual ~Desktop() = default;
    // "simulated", "linux" (X11) or "wayland", for the log.
    virtual std::string_view backend_name() const = 0;

    // ---- screen content ----
    // Fails with `kScreenRecordingNotGranted` without screen recording.
    virtual Result<ShareableContent> shareable_content() = 0;
    // The window list still holds the window (on screen or not).
    virtual bool window_exists(std::uint32_t window_id) = 0;
    // The filter's content scaled to width × height (both already checked to
    // lie within 1…`kMaxPictureSide`).
    virtual Result<Image> screenshot(const ContentFilter& filter, std::uint32_t width,
                                     std::uint32_t height) = 0;
    // A source for a stream of the filter's content (configuration already checked).
    virtual std::unique_ptr<StreamSource> stream_source(
        const ContentFilter& filter, const StreamConfiguration& configuration) = 0;

    // ---- workspace ----
    // In the system's order, unfiltered.
    virtual std::vector<RunningApplication> running_applications() = 0;
    // Makes the application the active one; false when no process has that pid.
    virtual bool activate(std::int32_t pid) = 0;

    // ---- Accessibility ----
    virtual std::expected<std::vector<std::string>, AxError> ax_attribute_names(
        const AxElement& element) = 0;
    virtual std::expected<AxValue, AxError> ax_attribute(const AxElement& element,
                                                         std::string_view name) = 0;

    // ---- script answers ----
    // The raw answer; fails when none can be had.
    virtual Result<std::string> answer(const ScriptQuestion& question) = 0;

    // ---- permissions ----
    virtual MicrophoneAuthorization microphone_authorization() = 0;
    // Returns at once; `completion` runs later on another thread.
    virtual void request_microphone_access(std::function<void(bool granted)> completion) = 0;
    virtual bool screen_recording_granted() = 0;
    virtual void request_screen_recording() = 0;
    virtual bool accessibility_trusted(bool prompt) = 0;

    // ---- the agent's own window ----
    // The agent's window as the system's dialogs name their parent
    // ("wayland:<exported handle>", "x11:<hex XID>"; empty: none), so the
    // screen-sharing picker opens over it. Desktops without such dialogs
    // ignore it. Any thread.
    virtual void set_parent_window(std::string handle) { (void)handle; }

    // ---- URL opener ----
    // A refusal is the system's I/O error: "{description} (os error {code})".
    virtual Result<void> open_url(const std::string& url) = 0;
};

// Which backend a process uses, from its environment and whether an X display
// answers (asked only when the variables leave it open). A Wayland session
// (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland) takes the Wayland backend
// even where an X display (Xwayland) answers: that one shows X11 clients only.
enum class PlatformChoice { Simulated, Linux, Wayland };
struct ChosenPlatform {
    PlatformChoice choice;
    std::string reason;  // for the log
};
ChosenPlatform choose_platform(
    const std::function<std::optional<std::string>(std::string_view)>& env,
    const std::function<bool()>& display_reachable);

// The desktop of this process, chosen and made on first use (the choice is
// logged once): the simulated desktop of the file named by
// `QUINSELY_SIMULATED_DESKTOP` (watched for changes) or the built-in one, the
// Wayland desktop of the session's compositor, or the Linux desktop of the X
// display.
std::shared_ptr<Desktop> system_desktop();

}  // namespace quinsely::platform
