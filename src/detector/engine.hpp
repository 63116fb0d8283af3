// The detection engine: follows one meeting at a time across scan passes and
// reports it as detected, updated or cleared.
#pragma once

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

    // Starts the scanner thread with a fresh engine that evaluates every pass
    // whose meetings changed and reports to `callback`, on the scanner thread.
    // The engine and the callback live as long as that thread.
    static MeetingScanner start(ScanOnce scan_once, Callback callback, Options options = {});

    // Follows the first meeting of the pass; calls `callback` at most once,
    // after the engine's own state is updated. A meeting keeps its identifier
    // while every evaluated pass has some meeting, whatever changes.
    void evaluate(const std::vector<ScannedMeeting>& meetings, const Callback& callback);

    DetectedCapture build_capture(const ScannedMeeting& meeting, std::string meeting_id) const;

    struct Current {
        std::string meeting_id;
        ScannedMeeting meeting;  // as last reported
    };
    const std::optional<Current>& current() const { return current_; }

  private:
    std::shared_ptr<runtime::Clock> clock_;
    IdSource new_meeting_id_;
    std::optional<Current> current_;
};

}  // namespace quinsely::detector
