/*
 * Turns each scan pass's meeting list into Detected, Updated or Cleared events for at most one
 * followed meeting. start connects a shared engine to a MeetingScanner whose pass callback runs
 * evaluate. evaluate keeps current_, last_seen_ and missing_, and makes records through detect and
 * build_capture.
 */
#include "detector/engine.hpp"

#include "logging/log.hpp"
#include "util/uuid.hpp"

namespace quinsely::detector {
namespace {

constexpr std::string_view kTarget = "quinsely_desktop::detector::engine";

}  // namespace

// A null clock falls back to the real clock, and an empty id source falls back to
// util::new_uuid_v7.
DetectionEngine::DetectionEngine(Options options)
    : clock_(options.clock ? std::move(options.clock) : runtime::real_clock()),
      new_meeting_id_(options.new_meeting_id ? std::move(options.new_meeting_id)
                                             : IdSource(&util::new_uuid_v7)) {}

MeetingScanner DetectionEngine::start(ScanOnce scan_once, Callback callback, Options options) {
    // The clock is copied out before `options` is moved into the engine, because the scanner paces
    // itself on it too.
    auto clock = options.clock ? options.clock : runtime::real_clock();
    auto engine = std::make_shared<DetectionEngine>(std::move(options));
    return MeetingScanner::start(
        std::move(scan_once),
        [engine, callback = std::move(callback)](const std::vector<ScannedMeeting>& meetings) {
            engine->evaluate(meetings, callback);
        },
        // Every pass is evaluated while a meeting is followed, so its grace
        // counts from the last pass that saw it.
        std::move(clock), [engine] { return engine->current().has_value(); });
}

const ScannedMeeting* DetectionEngine::find_current(
    const std::vector<ScannedMeeting>& meetings) const {
    const ScannedMeeting* found = nullptr;
    for (const auto& meeting : meetings) {
        // Only meetings on the followed platform qualify. One in the same process returns at once;
        // otherwise the first same-platform meeting is kept as the fallback.
        if (meeting.platform != current_->meeting.platform) continue;
        if (meeting.window.pid == current_->meeting.window.pid) return &meeting;
        if (!found) found = &meeting;
    }
    return found;
}

void DetectionEngine::detect(const ScannedMeeting& meeting, const Callback& callback) {
    std::string meeting_id = new_meeting_id_();
    auto capture = build_capture(meeting, meeting_id);
    QLOG_INFO(kTarget, "Meeting detected: {} ({})", capture.name, meeting_id);
    // State is set before the callback runs, so current() already reports the new meeting during
    // it.
    current_ = Current{std::move(meeting_id), meeting};
    last_seen_ = clock_->now();
    callback(Detected{std::move(capture)});
}

void DetectionEngine::evaluate(const std::vector<ScannedMeeting>& meetings,
                               const Callback& callback) {
    if (!current_) {
        if (!meetings.empty()) detect(meetings.front(), callback);
        return;
    }
    if (const ScannedMeeting* same = find_current(meetings)) {
        missing_.reset();
        last_seen_ = clock_->now();
        if (current_->meeting == *same) return;
        auto capture = build_capture(*same, current_->meeting_id);
        QLOG_INFO(kTarget, "Meeting metadata changed: {}", current_->meeting_id);
        current_->meeting = *same;
        callback(Updated{std::move(capture)});
        return;
    }
    const auto now = clock_->now();
    // The grace counts from the last pass that saw the meeting, not from this first pass without
    // it.
    if (!missing_) missing_ = Missing{last_seen_, 0};
    ++missing_->passes;
    // Both limits must be reached. With one pass per second and the meeting last seen at t=0: t=1
    // gives 1 pass; t=2 gives 2 passes but only 2 s; t=3 gives 3 passes and 3 s, so the meeting is
    // cleared then.
    if (missing_->passes < kGracePasses || now - missing_->since < kGraceTime) return;

    // The identifier is moved out before current_ is reset, so Cleared can still carry it.
    std::string meeting_id = std::move(current_->meeting_id);
    QLOG_INFO(kTarget, "Meeting ended: {}", meeting_id);
    current_.reset();
    missing_.reset();
    callback(Cleared{std::move(meeting_id)});
    if (!meetings.empty()) detect(meetings.front(), callback);
}

DetectedCapture DetectionEngine::build_capture(const ScannedMeeting& meeting,
                                               std::string meeting_id) const {
    DetectedCapture capture;
    capture.name = meeting.name;
    capture.platform = meeting.platform;
    capture.client = std::string(kClientKind);
    capture.window = meeting.window;
    capture.detected_at = runtime::unix_millis(clock_->wall_now());
    capture.resource_id = std::move(meeting_id);
    capture.title = meeting.window.title;
    capture.url = meeting.window.url;
    return capture;
}

}  // namespace quinsely::detector
