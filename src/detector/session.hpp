// The meeting detection as the application sees it: started once at setup and
// kept as managed state. Detection events go to the page, raise a desktop
// notification for each new meeting and fill `AppState`'s meeting slot; while
// a live capture runs, a meeting is detected and a token is set, newly seen
// participants of the meeting are reported to the service.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "detector/engine.hpp"
#include "detector/participants.hpp"
#include "platform/desktop.hpp"
#include "runtime/clock.hpp"
#include "shell/app.hpp"

namespace quinsely::detector {

// What one polling step needs; read afresh before each step.
struct PollContext {
    std::string resource_id;  // the service's resource of the live capture
    std::string token;
    std::optional<std::int32_t> pid;  // the meeting window's process
    ParticipantStrategy strategy = ParticipantStrategy::Native;
};

// Kept by the polling thread between steps.
struct PollState {
    std::optional<std::string> resource_id;  // the resource `known` belongs to
    std::optional<runtime::Clock::Instant> last_poll;
    std::set<std::string> known;  // every name already reported for the resource
    // The readings so far found no name at all (a page may still be building).
    bool found_nothing = false;
};

// Reads the participant names shown by a process.
using ParticipantReader =
    std::function<std::vector<std::string>(std::int32_t pid, ParticipantStrategy strategy)>;
// Sends one live event for the resource; returns without waiting for it.
using LiveEventSender = std::function<void(const std::string& token, const std::string& resource_id,
                                           const nlohmann::json& body)>;
// The resource of the live capture, if one runs.
using LiveResourceQuery = std::function<std::optional<std::string>(const shell::AppHandle&)>;

// Reads the names at most every 10 seconds and reports the new ones. Until a
// reading of the resource has found a name, it reads again after 2 seconds: a
// meeting page opened before the agent builds its tree only once asked.
class ParticipantPolling {
  public:
    static constexpr auto kInterval = std::chrono::seconds(10);
    static constexpr auto kFirstNamesRetry = std::chrono::seconds(2);

    ParticipantPolling(std::shared_ptr<runtime::Clock> clock, ParticipantReader read,
                       LiveEventSender send);

    // A new resource forgets what was known and reads at once; otherwise
    // nothing happens until 10 s after the last reading. Names not reported
    // before go out in one "participantsUpdate" live event.
    void poll_participants(const PollContext& context, PollState& state) const;

  private:
    std::shared_ptr<runtime::Clock> clock_;
    ParticipantReader read_;
    LiveEventSender send_;
};

class MonitoringSession {
  public:
    struct Options {
        // Pauses of both threads, the 10 s cadence and the records' times.
        std::shared_ptr<runtime::Clock> clock = runtime::real_clock();
        // The desktop scanned and read for participants; none: the system's.
        std::shared_ptr<platform::Desktop> desktop;
        // Makes meeting identifiers; none: UUID v7.
        std::function<std::string()> new_meeting_id;
        // None: `CaptureState::live_resource_id`.
        LiveResourceQuery live_resource_id;
        // None: the service's "/live/event" for the resource, with the token.
        LiveEventSender send_live_event;
    };

    static constexpr auto kPollPace = std::chrono::seconds(1);

    // Starts the scanner thread and the participant-polling thread. Throws
    // std::runtime_error("failed to spawn thread") when a thread cannot start.
    static std::shared_ptr<MonitoringSession> start(const shell::AppHandle& app, Options options);
    static std::shared_ptr<MonitoringSession> start(const shell::AppHandle& app) {
        return start(app, Options{});
    }

    // Stops the polling thread, which then stops the scanner thread; waits for
    // both to finish the step they are in.
    ~MonitoringSession();
    MonitoringSession(const MonitoringSession&) = delete;
    MonitoringSession& operator=(const MonitoringSession&) = delete;

    // The detection engine's callback (on the scanner thread): tells the page,
    // notifies on a new meeting and keeps the meeting slot current.
    static void handle_event(const DetectionEvent& event, const shell::AppHandle& app);
    // None unless a live capture runs, a meeting is detected and a token is set.
    static std::optional<PollContext> read_poll_context(const shell::AppHandle& app,
                                                        const LiveResourceQuery& live_resource_id);

  private:
    MonitoringSession() = default;
    std::jthread polling_;
};

// `CaptureState::live_resource_id` of the application.
std::optional<std::string> capture_live_resource_id(const shell::AppHandle& app);
// The service's "/live/event" of the resource, sent by a detached task.
void send_live_event_to_service(const std::string& token, const std::string& resource_id,
                                const nlohmann::json& body);

}  // namespace quinsely::detector
