/*
 * Starts, stops and supervises the single capture session that CaptureState holds at a time, and
 * relays preview images to a subscribed page. `start_capture` reserves the slot, starts the screen
 * capture, spawns the upload and the GStreamer thread, stores the Running session and gives the
 * thread to a supervisor task. `request_stop` takes the screen capture out of the session, records
 * the ending, winds the upload down and posts "/live/stop". The supervisor then joins the thread
 * and the upload, removes the session, emits "capture-ended" and sends `done`, which
 * `stop_capture` and `quit_capture` wait on, the latter with a deadline.
 */
#include "capture/commands.hpp"

#include <algorithm>
#include <utility>

#include "app/state.hpp"
#include "capture/gstreamer/thread.hpp"
#include "capture/picture_watch.hpp"
#include "capture/screen/targets.hpp"
#include "capture/uploader.hpp"
#include "error/lock.hpp"
#include "logging/log.hpp"

namespace quinsely::capture {

namespace {

constexpr std::string_view kTarget = "quinsely_desktop::capture::commands";

// Releases the start reservation unless the session got stored.
class StartReservation {
  public:
    // Built right after reserve_slot succeeds, so any early return from start_capture clears
    // `starting` and the next start is not refused.
    explicit StartReservation(CaptureState& state) : state_(&state) {}
    StartReservation(const StartReservation&) = delete;
    StartReservation& operator=(const StartReservation&) = delete;
    ~StartReservation() {
        if (!state_) return;
        auto slot = state_->running().lock();
        slot->starting.reset();
    }
    // Called under the running lock, after `starting` has been cleared there and before the
    // session is stored, so the destructor does nothing afterwards.
    void fulfilled() { state_ = nullptr; }

  private:
    CaptureState* state_;
};

// Checks that no session runs or starts, and reserves the slot.
Result<void> reserve_slot(CaptureState& state, const std::string& resource_id) {
    auto slot = lock_or_error(state.running());
    if (!slot) return std::unexpected(slot.error());
    auto& held = **slot;
    // A live session is reported first; a session that has an ending but is still stored is
    // waiting for its upload, reported with kStillUploading.
    if (held.running && !held.running->ending) {
        return std::unexpected(
            Error::message(fmt::format("Already capturing into {}", held.running->resource_id)));
    }
    if (held.running) return std::unexpected(Error::message(std::string(kStillUploading)));
    if (held.starting) {
        return std::unexpected(
            Error::message(fmt::format("Already capturing into {}", *held.starting)));
    }
    // A resource whose upload has already started once (see mark_finished) is refused, so a second
    // capture never writes into it.
    if (held.finished.contains(resource_id)) {
        return std::unexpected(
            Error::message(fmt::format(fmt::runtime(kRecordingFinished), resource_id)));
    }
    // While the id sits in `starting`, any concurrent start fails with "Already capturing into"
    // until the reservation ends.
    held.starting = resource_id;
    return {};
}

// From the upload's start on, the resource ends with the service's final call,
// whatever becomes of this start.
void mark_finished(CaptureState& state, const std::string& resource_id) {
    // A poisoned lock skips the mark without an error.
    auto slot = state.running().lock();
    if (!slot.poisoned()) slot->finished.insert(resource_id);
}

api::ResourceApiClient session_client(const CaptureState& state, std::string token,
                                      std::string resource_id) {
    // Settings supplied by the environment, when present, replace the defaults of the client.
    if (const auto& settings = state.environment().client) {
        return api::ResourceApiClient(std::move(token), std::move(resource_id), *settings);
    }
    return api::ResourceApiClient(std::move(token), std::move(resource_id));
}

gstreamer::CaptureApp capture_app(const shell::AppHandle& app,
                                  std::function<void()> first_picture) {
    gstreamer::CaptureApp out;
    out.first_picture = std::move(first_picture);
    out.emit = [app](std::string_view event, std::string payload) {
        (void)app.emit_json(event, payload);
    };
    out.send_preview = [app](Bytes image) { send_preview_frame(app, std::move(image)); };
    // The preview images cost a scaling and a WebP encoding per picture: only
    // while a page is subscribed.
    out.preview_wanted = [app] {
        // Read for each picture; a poisoned lock counts as no subscriber.
        auto channel = app.state<CaptureState>().preview_channel().lock();
        return !channel.poisoned() && channel->has_value();
    };
    return out;
}

std::string_view no_picture_text(CaptureTargetKind kind) {
    return kind == CaptureTargetKind::Window ? kNoPictureFromWindow : kNoPictureFromDisplay;
}

// A panic in the thread's task, an error it returned and a clean return give
// failed(kCaptureThreadStopped), failed(its text) and stopped.
Ending thread_ending(std::expected<Result<void>, runtime::TaskPanicked> outcome) {
    if (!outcome) return Ending::failed(std::string(kCaptureThreadStopped));
    if (!*outcome) return Ending::failed(outcome->error().text());
    return Ending::stopped();
}

void supervise(shell::AppHandle app, gstreamer::CaptureThread capture_thread,
               PictureWatch picture_watch, runtime::JoinHandle<void> upload,
               runtime::WatchSender<bool> done) {
    // The supervisor is a task of its own: waiting here blocks nothing else.
    auto outcome = capture_thread.join();
    // Once the thread has ended the watch has nothing left to watch; ended
    // here, it can never stop a later session.
    picture_watch.cancel();
    // Does nothing when the session was already stopped, so an earlier ending is kept; otherwise
    // the thread's outcome becomes the ending.
    request_stop(app, thread_ending(std::move(outcome)));

    // Joined after the stop request has wound the upload down, so the session is removed only once
    // its upload has ended.
    if (auto uploaded = upload.join(); !uploaded) {
        QLOG_ERROR(kTarget, "Upload task failed: {}", uploaded.error().text());
    }

    std::optional<Running> session;
    {
        // The session is moved out under the lock and destroyed outside it after the event, so the
        // slot is already empty when "capture-ended" reaches the page.
        auto slot = app.state<CaptureState>().running().lock();
        if (!slot.poisoned() && slot->running) {
            session.emplace(std::move(*slot->running));
            slot->running.reset();
        }
    }
    if (session) {
        // A session removed without a recorded ending is reported as stopped.
        const auto ending = session->ending.value_or(Ending::stopped());
        if (const auto failure = session->upload_failure->first()) {
            QLOG_INFO(kTarget, "Capture ended for {}: {}; its upload did not finish: {}",
                      session->resource_id, ending.debug(), *failure);
        } else {
            QLOG_INFO(kTarget, "Capture ended for {}: {}; its upload finished",
                      session->resource_id, ending.debug());
        }
        (void)app.emit("capture-ended", ended_payload(session->resource_id, ending));
        session.reset();
    }
    // Sent last, so a waiter in stop_capture or quit_capture resumes only after the slot is empty
    // and the event has been emitted.
    done.send(true);
}

// The first `max_chars` Unicode scalar values of valid UTF-8 `text`.
std::string first_chars(const std::string& text, std::size_t max_chars) {
    // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx) and cuts before the lead byte
    // of character max_chars+1; e.g. "héllo" with 2 has leads at 0, 1 and 3, so it returns the
    // first 3 bytes, "hé".
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts_char && chars++ == max_chars) return text.substr(0, i);
    }
    return text;
}

}  // namespace

util::ServiceJson stop_body(const Ending& ending) {
    util::ServiceJson body = util::ServiceJson::object();
    if (auto text = ending.text()) body["reason"] = first_chars(*text, kMaxStopReasonChars);
    // A WindowClosed ending replaces any reason text with the fixed reason; an ending with neither
    // gives an empty object.
    if (ending.kind() == Ending::Kind::WindowClosed) body["reason"] = kWindowClosedStopReason;
    return body;
}

Result<void> check_resource_id(std::string_view resource_id) {
    // Empty ids, ids longer than kMaxResourceIdChars, "." or "..", and ids with any byte outside
    // ASCII letters, digits, "-", "_" and "." are refused; every accepted id passes
    // encode_path_segment unchanged.
    const bool plain = !resource_id.empty() && resource_id.size() <= kMaxResourceIdChars &&
                       resource_id != "." && resource_id != ".." &&
                       std::ranges::all_of(resource_id, [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
                       });
    if (plain) return {};
    return fail(fmt::format(fmt::runtime(kInvalidResourceId), debug_quoted(resource_id)));
}

Result<void> start_capture(const shell::AppHandle& app, const std::string& target_id,
                           const std::string& resource_id) {
    // The identifier becomes part of the service's URLs: refused before it is
    // logged or used.
    if (auto checked = check_resource_id(resource_id); !checked) return checked;
    QLOG_INFO(kTarget, "Starting capture of {} into {}", target_id, resource_id);
    auto& state = app.state<CaptureState>();
    if (auto reserved = reserve_slot(state, resource_id); !reserved) return reserved;
    // Declared only after the reservation succeeded, so a refused start never clears another
    // start's reservation.
    StartReservation reservation(state);

    // Checked after reserving, so a missing token releases the reservation through the guard.
    auto token = app.state<AppState>().auth_token();
    if (!token) return std::unexpected(Error::message(std::string(kNoAuthToken)));

    const auto desktop = state.desktop();
    auto target = screen::resolve_capture_target(target_id, platform::ScreenContent(desktop));
    if (!target) return std::unexpected(target.error());

    auto started = screen::ScreenCapture::start(*target, app, desktop);
    if (!started) return std::unexpected(started.error());
    auto& [capture, frames] = *started;

    std::stop_source winding_down;
    // The session keeps winding_down for request_stop to trigger; the quitting token makes the
    // client's transfers use the hurried stall limit once the agent quits.
    auto api = session_client(state, std::move(*token), resource_id)
                   .winding_down_with({winding_down.get_token(), state.quitting().get_token()});
    auto upload_failure = std::make_shared<UploadFailure>();
    // Notes the upload failure and stops the session; before the session is stored request_stop
    // finds nothing, which the check before the return covers.
    OnFailure on_failure = [app, upload_failure](const std::string& text) {
        upload_failure->note(text);
        request_stop(app, Ending::failed(text));
    };
    auto upload = spawn_upload(api, std::move(on_failure));
    // Marked right after the upload is spawned, so even a start that fails below leaves the id
    // refused by reserve_slot.
    mark_finished(state, resource_id);

    // A failure from here on leaves the upload task to end on its own: its
    // channels close with the senders dropped here.
    PictureWatch picture_watch(state.environment().clock, PictureWatch::kDefaultTimeout);
    auto capture_thread = gstreamer::spawn_gstreamer_capture_thread(
        std::move(frames), capture_app(app, picture_watch.arrival()), std::move(upload.video),
        std::move(upload.audio), {capture.width(), capture.height(), capture.figures()});
    if (!capture_thread) return std::unexpected(capture_thread.error());

    // `done` starts false; the supervisor sends true once it has removed the session.
    auto [done_tx, done_rx] = runtime::watch(false);
    {
        // One lock clears the reservation and stores the session together, so no other start can
        // slip in between.
        auto slot = lock_or_error(state.running());
        if (!slot) return std::unexpected(slot.error());
        (*slot)->starting.reset();
        reservation.fulfilled();
        (*slot)->running.emplace(Running{resource_id, std::move(capture), std::nullopt,
                                         std::move(api), std::move(done_rx),
                                         std::move(winding_down), upload_failure});
    }

    (void)app.emit("capture-started", resource_id);
    // Started once the session is stored, so its stop request finds it.
    picture_watch.start([app, text = no_picture_text(target->kind)] {
        request_stop(app, Ending::failed(std::string(text)));
    });
    // The supervisor task owns the thread, the picture watch, the upload handle and the `done`
    // sender.
    app.runtime().spawn(
        [app, thread = std::move(*capture_thread), watch = std::move(picture_watch),
         task = std::move(upload.task), done = std::move(done_tx)]() mutable {
            supervise(app, std::move(thread), std::move(watch), std::move(task), std::move(done));
        },
        "quinsely-capture-supervisor");
    // A track that gave up before the session was stored found nothing to stop.
    if (auto early = upload_failure->first()) request_stop(app, Ending::failed(*early));
    return {};
}

void request_stop(const shell::AppHandle& app, Ending ending) {
    auto& state = app.state<CaptureState>();
    std::optional<screen::ScreenCapture> capture;
    std::optional<api::ResourceApiClient> api;
    {
        auto slot = state.running().lock();
        // Only the first call for a session acts: it takes the capture out, so later calls from a
        // failing track, the picture watch or the supervisor return here.
        if (slot.poisoned() || !slot->running || !slot->running->capture) return;
        auto& session = *slot->running;
        capture = std::exchange(session.capture, std::nullopt);
        session.ending = ending;
        // A copy of the client, so the stop POST can run outside the lock and after the session is
        // gone.
        api = session.api;
        // A stop never waits on an upload retry: what cannot be sent now is given up.
        session.winding_down.request_stop();
    }
    QLOG_INFO(kTarget, "Stopping capture: {}", ending.debug());
    // The copy carries the session's Winding, whose no_retry was just requested, so this call does
    // not pause for retries.
    api->spawn_post("/live/stop", stop_body(ending));
    screen::ScreenCapture::stop(std::move(*capture));
}

Result<void> stop_capture(const shell::AppHandle& app, std::optional<std::string> reason) {
    std::optional<runtime::WatchReceiver<bool>> done;
    {
        auto slot = lock_or_error(app.state<CaptureState>().running());
        if (!slot) return std::unexpected(slot.error());
        // No session: nothing to stop or wait for. With a reason the ending is a failure carrying
        // it.
        if (!(*slot)->running) return {};
        done.emplace((*slot)->running->done);
    }
    request_stop(app, reason ? Ending::failed(std::move(*reason)) : Ending::stopped());
    // Waits until the supervisor sends true; a false from changed() ends the wait early.
    while (!done->borrow_and_update()) {
        if (!done->changed()) break;
    }
    return {};
}

void quit_capture(const shell::AppHandle& app, std::chrono::nanoseconds wait) {
    auto& state = app.state<CaptureState>();
    // Requested first, so the current session's client, through its hurry token, and later
    // sessions use the hurried stall limit.
    state.quitting().request_stop();
    std::optional<runtime::WatchReceiver<bool>> done;
    {
        auto slot = state.running().lock();
        if (slot.poisoned() || !slot->running) return;
        done.emplace(slot->running->done);
    }
    request_stop(app, Ending::failed(std::string(kAgentQuit)));
    // Measured on steady_clock, not the environment's clock, so the wait is bounded in real time.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done->borrow_and_update()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero() || !done->changed_for(left)) {
            // Warns only when the upload is still running: `done` is unset and its sender still
            // alive.
            if (!done->borrow_and_update() && done->sender_alive()) {
                QLOG_WARN(kTarget, "Quitting before the capture's upload ended");
            }
            return;
        }
    }
}

void send_preview_frame(const shell::AppHandle& app, Bytes image) {
    std::optional<shell::Channel> channel;
    {
        auto slot = app.state<CaptureState>().preview_channel().lock();
        // No page subscribed, or a poisoned lock: the image is dropped.
        if (slot.poisoned() || !*slot) return;
        channel = **slot;
    }
    // Sent outside the lock: the thread that feeds the encoder asks it, per
    // picture, whether anyone wants previews, and must not wait on a send.
    (void)channel->send(image);
}

void subscribe_preview(const shell::AppHandle& app, shell::Channel channel) {
    auto slot = app.state<CaptureState>().preview_channel().lock();
    if (slot.poisoned()) return;
    *slot = std::move(channel);
}

void unsubscribe_preview(const shell::AppHandle& app) {
    auto slot = app.state<CaptureState>().preview_channel().lock();
    if (slot.poisoned()) return;
    // preview_wanted then reads false, so the capture thread stops producing previews.
    slot->reset();
}

}  // namespace quinsely::capture
