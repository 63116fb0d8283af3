/*
 * Starts and stops the platform capture stream of one resolved target. start configures the stream
 * from the target's size, registers one CaptureHandler per output feeding a single frame channel,
 * runs the blocking start on the runtime's pool and returns the capture with the channel's
 * receiving end. A StreamEndedHandler shared by the delegate's callbacks turns a stream error or a
 * closed window into a stop request spawned on the runtime.
 */
#include "capture/screen/stream.hpp"

#include <optional>
#include <string>

#include "capture/commands.hpp"
#include "capture/screen/stream_handler.hpp"
#include "capture/screen/window.hpp"
#include "logging/log.hpp"
#include "permissions/names.hpp"
#include "permissions/permissions.hpp"
#include "util/geometry.hpp"
#include "util/json.hpp"

namespace quinsely::capture::screen {

namespace {

// The log target keeps the name the log's readers filter on (the agent's first platform).
constexpr std::string_view kTarget = "quinsely_desktop::capture::macos::stream";

using platform::StreamOutputType;

// Only logs: a missing grant does not keep the capture from starting.
void warn_missing_permissions(const platform::Permissions& system) {
    for (const auto& grant : permissions::status(system)) {
        if (grant.granted) continue;
        QLOG_WARN(kTarget, "{} not granted: the capture will lack what it carries",
                  permissions::debug_name(grant.permission));
    }
}

// Turns the stream's own ending into a stop request. Runs on the stream's
// delegate thread, so it only checks the window list and hands the stop to a
// runtime task: stopping waits for that very thread to go idle.
class StreamEndedHandler {
  public:
    StreamEndedHandler(shell::AppHandle app, const ResolvedTarget& target,
                       std::shared_ptr<platform::Desktop> desktop)
        : app_(std::move(app)),
          is_window_(target.kind == CaptureTargetKind::Window),
          id_(target.id),
          screen_(std::move(desktop)) {}

    void operator()(std::optional<std::string> error_text) const {
        std::optional<Ending> ending;
        // A window that no longer exists is reported as closed even when an error text came with
        // the ending.
        if (is_window_ && !screen_.window_exists(id_)) {
            ending = Ending::window_closed();
        } else if (error_text) {
            ending = Ending::failed(std::move(*error_text));
        } else if (is_window_) {
            // Hidden (unmapped, minimised): the recording holds its last
            // picture, and the page says so while it lasts.
            QLOG_INFO(kTarget, "The captured window {} is hidden", id_);
            (void)app_.emit("capture-window-hidden", util::PageJson());
        }
        // A hidden window, or a display stream that becomes inactive without an error, produces no
        // ending, so the capture goes on.
        if (!ending) return;
        app_.runtime().spawn(
            [app = app_, ending = std::move(*ending)] { request_stop(app, ending); },
            "quinsely-capture-ended");
    }

    // The page shows what the capture goes on without.
    void warn(const std::string& text) const {
        (void)app_.emit("capture-warning", util::PageJson(text));
    }

  private:
    shell::AppHandle app_;
    bool is_window_;
    std::uint32_t id_;
    platform::ScreenContent screen_;
};

// All three callbacks share one handler, so each sees the same target and app handle; an error
// arrives as its text, inactivity as no text.
platform::StreamDelegate stream_delegate(std::shared_ptr<const StreamEndedHandler> ended) {
    platform::StreamDelegate delegate;
    delegate.did_stop_with_error = [ended](const Error& error) { (*ended)(error.text()); };
    delegate.did_become_inactive = [ended] { (*ended)(std::nullopt); };
    delegate.did_warn = [ended](const std::string& text) { ended->warn(text); };
    return delegate;
}

// Each output gets its own CaptureHandler with its own copy of the sender and budget value and the
// shared figures; the closure keeps the handler alive as long as the closure itself lives.
Result<void> add_handler(platform::CaptureStream& stream, StreamOutputType type, const char* kind,
                         const runtime::Sender<CaptureFrame>& tx, const VideoBudget& budget,
                         const std::shared_ptr<CaptureFigures>& figures) {
    auto handler = std::make_shared<CaptureHandler>(tx, kind, budget, figures);
    return stream.add_output(type, [handler](platform::SampleBuffer buffer, StreamOutputType t) {
        handler->did_output_sample_buffer(std::move(buffer), t);
    });
}

}  // namespace

// Scales the size through fit_to_width against kCaptureMaxWidth, then asks for a minimum frame
// interval of 1/30 second and for system audio plus microphone at 48000 Hz in two channels.
platform::StreamConfiguration stream_configuration(std::uint32_t width, std::uint32_t height) {
    const auto size = util::fit_to_width(width, height, kCaptureMaxWidth);
    platform::StreamConfiguration config;
    config.width = size.width;
    config.height = size.height;
    config.max_width = kCaptureMaxWidth;
    config.minimum_frame_interval = {1, 30};
    config.captures_audio = true;
    config.captures_microphone = true;
    config.sample_rate = 48000;
    config.channel_count = 2;
    return config;
}

Result<ScreenCapture::Started> ScreenCapture::start(const ResolvedTarget& target,
                                                    shell::AppHandle app,
                                                    std::shared_ptr<platform::Desktop> desktop) {
    QLOG_INFO(kTarget, "Starting capture");
    warn_missing_permissions(platform::Permissions(desktop));

    QLOG_INFO(kTarget, "Capturing {}x{}", target.width, target.height);
    const auto config = stream_configuration(target.width, target.height);
    QLOG_INFO(kTarget, "Capture configured at {}x{}", config.width, config.height);

    // Created before the stream so the handlers registered below can each hold a sender.
    auto [tx, rx] = runtime::channel<CaptureFrame>();
    VideoBudget budget;
    auto figures = std::make_shared<CaptureFigures>();

    // Shared with the delegate's callbacks, which may outlive this function.
    auto ended = std::make_shared<const StreamEndedHandler>(app, target, desktop);
    auto created =
        platform::CaptureStream::create(target.filter, config, stream_delegate(ended), desktop);
    if (!created) {
        return std::unexpected(Error::context("Failed to create capture stream", created.error()));
    }
    auto stream = std::make_unique<platform::CaptureStream>(std::move(*created));

    // Failing to register the screen or system audio output aborts the start; the stream built so
    // far is dropped on return.
    if (auto added = add_handler(*stream, StreamOutputType::Screen, "SCREEN", tx, budget, figures);
        !added) {
        return std::unexpected(Error::context("Failed to register screen output", added.error()));
    }
    if (auto added = add_handler(*stream, StreamOutputType::Audio, "AUDIO", tx, budget, figures);
        !added) {
        return std::unexpected(Error::context("Failed to register audio output", added.error()));
    }
    // The microphone output alone may be refused: the capture then goes on without microphone
    // audio.
    if (auto added = add_handler(*stream, StreamOutputType::Microphone, "MIC", tx, budget, figures);
        !added) {
        QLOG_WARN(
            kTarget,
            "Mic output handler was REJECTED by SCStream ({}), mic audio will not be captured",
            added.error().text());
    } else {
        QLOG_INFO(kTarget, "Mic output handler registered successfully");
    }
    // Only the handlers keep the channel open from here on.
    { auto release = std::move(tx); }

    // The join below keeps `stream` alive for the blocking task.
    auto started =
        app.runtime()
            .spawn_blocking([raw = stream.get()] { return raw->start(); }, "quinsely-capture-start")
            .join();
    // The outer result is the blocking task's own outcome, the inner one the stream's start.
    if (!started) {
        return std::unexpected(
            Error::context("Capture start task failed", Error::message(started.error().text())));
    }
    if (!*started) {
        return std::unexpected(Error::context("Failed to start capture", started->error()));
    }

    // Brought to the front only once the stream has started, and only when the target names an
    // owning process.
    if (target.owner_pid) activate_app(*target.owner_pid, platform::Workspace(desktop));

    // The stream may deliver a size other than the configured one; the capture's width and height
    // report the stream's own size.
    const auto size = stream->picture_size();
    if (size.width != config.width || size.height != config.height) {
        QLOG_INFO(kTarget, "Capturing at the stream's own size, {}x{}", size.width, size.height);
    }
    QLOG_INFO(kTarget, "Screen capture started");
    return Started{ScreenCapture(std::move(stream), std::move(figures)), std::move(rx)};
}

// Takes the capture by value, so the caller gives it up; the stream is stopped before it is
// released.
void ScreenCapture::stop(ScreenCapture capture) {
    if (auto stopped = capture.stream_->stop(); !stopped) {
        QLOG_WARN(kTarget, "Error stopping capture: {}", stopped.error().text());
    }
    QLOG_INFO(kTarget, "Screen capture stopped");
    capture.stream_.reset();
}

}  // namespace quinsely::capture::screen
