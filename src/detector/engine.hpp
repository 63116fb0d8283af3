// The detection engine: follows one meeting at a time across scan passes and
// reports it as detected, updated or cleared. A meeting ends only once it has
// been missing for a short grace, so one pass that cannot read a window does
// not end it (and start it again under a new identifier).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "detector/detected_capture.hpp"
#include "detector/scanner.hpp"
#include "runtime/clock.hpp"

namespace quinsely::detector {

// The "client" of every record: the kind of client that detected the meeting.
inline constexpr std::string_view kClientKind = "desktop";

struct Detected {
    DetectedCapture capture;
};
struct Updated {
    DetectedCapture capture;
};
struct Cleared {
    std::string meeting_id;
};
using DetectionEvent = std::variant<Detected, Updated, Cleared>;

struct EngineOptions {
    // "detectedAt" reads its wall time; the scanner paces itself on it.
    std::shared_ptr<runtime::Clock> clock = runtime::real_clock();
    // Makes the identifier of a newly detected meeting; empty: util::new_uuid_v7.
    std::function<std::string()> new_meeting_id;
};

class DetectionEngine {
  public:
    using Callback = std::function<void(const DetectionEvent&)>;
    using IdSource = std::function<std::string()>;

    using Options = EngineOptions;

    explicit DetectionEngine(Options options = {});

    // A missing meeting ends after this many passes without it and this much
    // time since the last pass that saw it, both.
    static constexpr int kGracePasses = 2;
    static constexpr auto kGraceTime = std::chrono::seconds(3);

    // Starts the scanner thread with a fresh engine that evaluates every pass
    // whose meetings changed (and every pass while a meeting is followed) and
    // reports to `callback`, on the scanner thread. The engine and the
    // callback live as long as that thread.
    static MeetingScanner start(ScanOnce scan_once, Callback callback, Options options = {});

    // With no current meeting, follows the first meeting of the pass. The
    // current meeting is found again in a pass by its platform (the same
    // process preferred); a change of its window is an update under the same
    // identifier. When it is missing for the grace it is cleared, and the
    // pass's first meeting, if any, is detected as a new meeting with a new
    // identifier (so a meeting never changes platform). Calls `callback`
    // after the engine's own state is updated: once, or twice for a meeting
    // cleared and another detected in the same pass.
    void evaluate(const std::vector<ScannedMeeting>& meetings, const Callback& callback);

    // True while the current meeting is missing and not yet cleared: the
    // passes that follow must be evaluated even when they change nothing.
    bool waiting_out_grace() const { return missing_.has_value(); }

    DetectedCapture build_capture(const ScannedMeeting& meeting, std::string meeting_id) const;

    struct Current {
        std::string meeting_id;
        ScannedMeeting meeting;  // as last reported
    };
    const std::optional<Current>& current() const { return current_; }

  private:
    struct Missing {
        runtime::Clock::Instant since;  // the last pass that saw it
        int passes = 0;
    };
    const ScannedMeeting* find_current(const std::vector<ScannedMeeting>& meetings) const;
    void detect(const ScannedMeeting& meeting, const Callback& callback);

    std::shared_ptr<runtime::Clock> clock_;
    IdSource new_meeting_id_;
    std::optional<Current> current_;
    runtime::Clock::Instant last_seen_{};  // the last pass that saw the current meeting
    std::optional<Missing> missing_;
};

}  // namespace quinsely::detector
