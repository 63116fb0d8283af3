// The capture session: the one capture the agent runs at a time, why it
// stops, and the page's preview channel. Managed by the shell as
// `CaptureState`; other subsystems ask it only `live_resource_id` and `is_idle`.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "api/resource_api_client.hpp"
#include "capture/screen/stream.hpp"
#include "platform/desktop.hpp"
#include "runtime/clock.hpp"
#include "runtime/guarded.hpp"
#include "runtime/watch.hpp"
#include "shell/app.hpp"
#include "util/json.hpp"

namespace quinsely::capture {

// `text` as a quoted string literal with its control characters escaped.
std::string debug_quoted(std::string_view text);

// Why a session stops.
class Ending {
  public:
    enum class Kind { Stopped, WindowClosed, Failed };

    static Ending stopped() { return Ending(Kind::Stopped, {}); }
    static Ending window_closed() { return Ending(Kind::WindowClosed, {}); }
    // A failure, or a reason the page gave; the text reaches the service and the page.
    static Ending failed(std::string text) { return Ending(Kind::Failed, std::move(text)); }

    Kind kind() const { return kind_; }
    // The text of `Failed`; none for the others.
    std::optional<std::string> text() const;
    // "Stopped", "WindowClosed" or `Failed("…")` with the text quoted and escaped.
    std::string debug() const;

    friend bool operator==(const Ending&, const Ending&) = default;

  private:
    Ending(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// What the service hears in "/live/stop" of a session whose window went away.
inline constexpr std::string_view kWindowClosedStopReason = "The captured window was closed";

// The payload of "capture-ended": "resourceId", then "error" for a failure
// only, or "reason" "window-closed" when the captured window went away (so the
// page tells that end from a plain stop).
util::PageJson ended_payload(const std::string& resource_id, const Ending& ending);

// The first reason a track of a session's upload gave up; noted from the
// upload's threads, also before the session is stored.
class UploadFailure {
  public:
    void note(const std::string& text) {
        std::lock_guard lock(mutex_);
        if (!text_) text_ = text;
    }
    std::optional<std::string> first() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
};

// One capture session.
struct Running {
    std::string resource_id;
    // Taken out by the first stop request.
    std::optional<screen::ScreenCapture> capture;
    std::optional<Ending> ending;
    api::ResourceApiClient api;
    // Turns true once the session has ended and its upload drained.
    runtime::WatchReceiver<bool> done;
    // Requested with the first stop: from then on no upload call of the
    // session pauses for a retry.
    std::stop_source winding_down{};
    // Why the upload did not finish, when a track gave up.
    std::shared_ptr<UploadFailure> upload_failure = std::make_shared<UploadFailure>();
};

// Where a capture's platform calls and service calls go; the defaults are the
// system's desktop and the resolved web app URL.
struct CaptureEnvironment {
    // None: the system's desktop, looked up at the first capture (so that
    // choosing its backend is logged, after start-up installs the log).
    std::shared_ptr<platform::Desktop> desktop;
    std::optional<api::ClientSettings> client;
    // Times the wait for a capture's first picture.
    std::shared_ptr<runtime::Clock> clock = runtime::real_clock();
};

class CaptureState {
  public:
    // The session slot. `starting` holds the resource identifier of a start
    // that passed its checks and has not stored its session yet, so that two
    // overlapping starts never replace one another's session.
    struct Slot {
        std::optional<Running> running;
        std::optional<std::string> starting;
        // Resources whose upload began in this run. Each upload ends with the
        // service's final call, after which the resource's recording is
        // finished: another start into it would overwrite its segments.
        std::set<std::string> finished;
    };

    explicit CaptureState(CaptureEnvironment environment = {})
        : environment_(std::move(environment)) {}

    // The resource identifier of a live session (not yet asked to stop).
    std::optional<std::string> live_resource_id();
    // True when no session is stored or starting; a poisoned slot reads as busy.
    bool is_idle();

    runtime::Guarded<Slot>& running() { return running_; }
    // Requested when the agent quits: the uploads of every session cut their
    // stalled transfers after a moment.
    std::stop_source& quitting() { return quitting_; }
    runtime::Guarded<std::optional<shell::Channel>>& preview_channel() { return preview_channel_; }
    const CaptureEnvironment& environment() const { return environment_; }
    std::shared_ptr<platform::Desktop> desktop() const {
        return environment_.desktop ? environment_.desktop : platform::system_desktop();
    }

  private:
    runtime::Guarded<Slot> running_;
    runtime::Guarded<std::optional<shell::Channel>> preview_channel_;
    CaptureEnvironment environment_;
    std::stop_source quitting_;
};

}  // namespace quinsely::capture
