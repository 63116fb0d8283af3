/*
 * Runs meeting detection and participant reporting for the application. start builds a participant
 * reader over the desktop's accessibility tree and a detection engine whose events go to
 * handle_event. handle_event tells the page, queues a notification on the main thread and writes
 * AppState's detected_capture slot. One polling thread owns the scanner: each second it gathers
 * the slot, live resource and token through read_poll_context, and ParticipantPolling decides
 * whether to read names. Destroying the session stops that thread, and its exit resets the
 * scanner.
 */
#include "detector/session.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "api/resource_api_client.hpp"
#include "app/state.hpp"
#include "capture/state.hpp"
#include "detector/accessibility/metadata.hpp"
#include "detector/accessibility/participants.hpp"
#include "logging/log.hpp"
#include "platform/accessibility.hpp"
#include "platform/read_stop.hpp"
#include "shell/extension.hpp"
#include "util/json.hpp"

namespace quinsely::detector {
namespace {

constexpr std::string_view kTarget = "quinsely_desktop::detector::session";

constexpr std::string_view kDetectedEvent = "capture-detected";
constexpr std::string_view kClearedEvent = "capture-cleared";

shell::Notification meeting_notification(const DetectedCapture& capture) {
    shell::Notification notification;
    notification.title = "Meeting Detected";
    notification.body = capture.name;
    notification.action_type_id = "meeting-capture";
    notification.extra["resourceId"] = capture.resource_id;
    return notification;
}

// A poisoned slot is left as it is and the update is dropped without an error.
void store_meeting(AppState& state, std::optional<DetectedCapture> capture) {
    auto slot = state.detected_capture.lock();
    if (slot.poisoned()) return;
    *slot = std::move(capture);
}

// A failed emit is ignored, so detection carries on.
void emit_capture(const shell::AppHandle& app, const DetectedCapture& capture) {
    // The page reads the record's keys in declared order.
    (void)app.emit_json(kDetectedEvent, util::compact(to_page_json(capture)));
}

// Joins the event lambdas into one visitor for std::visit. C++20 aggregate deduction lets
// Overloaded{...} build it without a deduction guide.
template <class... Arms>
struct Overloaded : Arms... {
    using Arms::operator()...;
};

}  // namespace

// --- participant polling ------------------------------------------------------

ParticipantPolling::ParticipantPolling(std::shared_ptr<runtime::Clock> clock,
                                       ParticipantReader read, LiveEventSender send)
    : clock_(std::move(clock)), read_(std::move(read)), send_(std::move(send)) {}

void ParticipantPolling::poll_participants(const PollContext& context, PollState& state) const {
    // A new resource drops the known names and the last reading time. It is therefore read at
    // once, and all its names count as new.
    if (state.resource_id != context.resource_id) {
        state.known.clear();
        state.last_poll.reset();
        state.resource_id = context.resource_id;
    }
    const auto now = clock_->now();
    // Example: a fresh state reads at once. If that reading finds nothing, the next comes 2 s
    // later. Once any name is known, the gap becomes 10 s.
    const auto wait = state.found_nothing
                          ? std::chrono::duration_cast<runtime::Clock::Duration>(kFirstNamesRetry)
                          : std::chrono::duration_cast<runtime::Clock::Duration>(kInterval);
    if (state.last_poll && now - *state.last_poll < wait) return;
    state.last_poll = now;
    // The time is stamped before the pid check, so a meeting without a process is tried again only
    // after the wait, not every second.
    if (!context.pid) return;

    std::vector<std::string> fresh;
    for (auto& name : read_(*context.pid, context.strategy)) {
        // insert succeeds only for names not yet known, which also drops repeats within one
        // reading.
        if (state.known.insert(name).second) fresh.push_back(std::move(name));
    }
    // Follows known rather than this reading, so once a name has been seen the 10 s pace holds
    // even when later readings come back empty.
    state.found_nothing = state.known.empty();
    if (fresh.empty()) return;

    QLOG_INFO(kTarget, "New participants detected ({}) for {}: {}", fresh.size(),
              context.resource_id, fresh);
    util::ServiceJson body = util::ServiceJson::object();
    body["participants"] = std::move(fresh);
    body["resourceId"] = context.resource_id;
    // now() paces the readings, while the record's timestamp comes from the wall clock as Unix
    // milliseconds.
    body["timestamp"] = runtime::unix_millis(clock_->wall_now());
    body["type"] = "participantsUpdate";
    send_(context.token, context.resource_id, body);
}

// --- the session --------------------------------------------------------------

std::optional<std::string> capture_live_resource_id(const shell::AppHandle& app) {
    return app.state<capture::CaptureState>().live_resource_id();
}

std::shared_ptr<MonitoringSession> MonitoringSession::start(const shell::AppHandle& app,
                                                            Options options) {
    auto clock = options.clock ? options.clock : runtime::real_clock();
    auto desktop = options.desktop ? options.desktop : platform::system_desktop();
    auto live_resource_id = options.live_resource_id ? std::move(options.live_resource_id)
                                                     : LiveResourceQuery(&capture_live_resource_id);
    auto send = options.send_live_event ? std::move(options.send_live_event)
                                        : LiveEventSender(&send_live_event_to_service);
    // Stopping the polling thread also ends a participant read under way.
    auto reading = std::make_shared<std::stop_source>();
    ParticipantPolling polling(
        clock,
        [desktop, clock, reading](std::int32_t pid, ParticipantStrategy strategy) {
            return accessibility::extract_participants(
                pid, strategy, platform::Accessibility(desktop),
                accessibility::ReadBudget(clock, reading->get_token()));
        },
        std::move(send));

    auto window_scanner = std::make_shared<accessibility::DesktopWindowScanner>(desktop);
    auto scanner =
        DetectionEngine::start([window_scanner] { return scan(*window_scanner); },
                               [app](const DetectionEvent& event) { handle_event(event, app); },
                               EngineOptions{clock, std::move(options.new_meeting_id)});

    // Moving the scanner into the thread's lambda ties the detection's life to this thread rather
    // than to the session object.
    auto body = [app, clock, live_resource_id = std::move(live_resource_id),
                 polling = std::move(polling), reading,
                 scanner = std::optional<MeetingScanner>(std::move(scanner))](
                    std::stop_token stop) mutable {
        const std::stop_callback stop_reading(stop, [reading] { reading->request_stop(); });
        // A read waiting on another application ends with the thread.
        const platform::ReadStopScope reads(stop);
        PollState state;
        try {
            while (!stop.stop_requested()) {
                if (auto context = read_poll_context(app, live_resource_id)) {
                    polling.poll_participants(*context, state);
                } else {
                    // With no context the state is cleared, so the next context starts with an
                    // immediate reading.
                    state = PollState{};
                }
                clock->sleep_for(kPollPace, stop);
            }
            QLOG_INFO(kTarget, "Participant polling stopped");
        } catch (const std::exception& failure) {
            QLOG_ERROR(kTarget, "Participant polling failed: {}", failure.what());
        } catch (...) {
            QLOG_ERROR(kTarget, "Participant polling failed");
        }
        state = PollState{};
        // Stops the scanner thread too: the detection lives as long as this thread.
        scanner.reset();
    };

    // The constructor is private and std::make_shared cannot reach it, so the pointer is built
    // with new.
    std::shared_ptr<MonitoringSession> session(new MonitoringSession());
    try {
        session->polling_ = std::jthread(std::move(body));
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn thread");
    }
    return session;
}

// After request_stop, the jthread member's destructor joins, waiting for the step under way.
MonitoringSession::~MonitoringSession() {
    polling_.request_stop();
    QLOG_INFO(kTarget, "MonitoringSession shutting down");
    // Dropped on its own polling thread: it ends by itself and cannot wait for itself.
    if (polling_.joinable() && polling_.get_id() == std::this_thread::get_id()) polling_.detach();
}

void MonitoringSession::handle_event(const DetectionEvent& event, const shell::AppHandle& app) {
    auto& state = app.state<AppState>();
    std::visit(
        Overloaded{
            [&](const Detected& detected) {
                const auto& capture = detected.capture;
                QLOG_INFO(kTarget, "Meeting Started: {} ({})", capture.name, capture.resource_id);
                emit_capture(app, capture);
                // Without the extension this throws out of the callback before the notification is
                // queued or the slot is written.
                if (!app.extension<shell::NotificationExtension>()) {
                    throw std::logic_error("the notification extension is not registered");
                }
                // Shown from the main thread without waiting for it, so the
                // scanner thread never waits on the main thread (which may be
                // the one stopping it).
                app.run_on_main([app, notification = meeting_notification(capture)] {
                    (void)app.notify(notification);
                });
                store_meeting(state, capture);
            },
            [&](const Updated& updated) {
                QLOG_INFO(kTarget, "Meeting metadata updated: {}", updated.capture.resource_id);
                emit_capture(app, updated.capture);
                store_meeting(state, updated.capture);
            },
            [&](const Cleared& cleared) {
                QLOG_INFO(kTarget, "Meeting ended: {}", cleared.meeting_id);
                // Once the slot is empty, read_poll_context returns none, and the next polling
                // step resets the poll state.
                store_meeting(state, std::nullopt);
                (void)app.emit_json(kClearedEvent, "null");
            },
        },
        event);
}

std::optional<PollContext> MonitoringSession::read_poll_context(
    const shell::AppHandle& app, const LiveResourceQuery& live_resource_id) {
    auto& state = app.state<AppState>();
    auto resource_id = live_resource_id(app);
    if (!resource_id) return std::nullopt;

    PollContext context;
    {
        auto slot = state.detected_capture.lock();
        // A poisoned slot reads as no meeting.
        if (slot.poisoned() || !slot->has_value()) return std::nullopt;
        const auto& meeting = **slot;
        context.strategy = strategy_for(meeting.platform, meeting.window.app);
        context.pid = meeting.window.pid;
    }
    auto token = state.auth_token();
    if (!token) return std::nullopt;
    context.resource_id = std::move(*resource_id);
    context.token = std::move(*token);
    return context;
}

void send_live_event_to_service(const std::string& token, const std::string& resource_id,
                                const nlohmann::json& body) {
    // Builds a new client for each event from this call's token and resource id.
    api::ResourceApiClient(token, resource_id).spawn_live_event(body);
}

}  // namespace quinsely::detector
