// Scanning the desktop for meetings: one pass over the running applications
// and their windows, and the thread that repeats it about once a second.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "detector/detected_capture.hpp"
#include "detector/platform.hpp"
#include "runtime/clock.hpp"

namespace quinsely::detector {

struct RunningApp {
    std::string name;  // empty when the system gives none
    std::optional<std::string> bundle_id;
    std::int32_t pid = 0;
};

// The operating system's view of other applications. Implementations never
// fail upwards: an application whose windows cannot be read has none.
class WindowScanner {
  public:
    virtual ~WindowScanner() = default;
    virtual std::vector<RunningApp> running_apps() = 0;
    // The application's windows in window order; for a browser the front
    // window carries the front tab's URL.
    virtual std::vector<WindowInfo> app_windows(const RunningApp& app) = 0;
};

// One meeting found in one pass.
struct ScannedMeeting {
    std::string platform;  // the platform's "id"
    std::string name;      // the platform's display name
    WindowInfo window;

    friend bool operator==(const ScannedMeeting&, const ScannedMeeting&) = default;
};

// What decides whether a pass changed anything worth reporting.
struct MeetingKey {
    std::string platform;
    std::string title;
    std::optional<std::string> url;

    friend bool operator==(const MeetingKey&, const MeetingKey&) = default;
};

MeetingKey key_of(const ScannedMeeting& meeting);

// One pass: at most one meeting per application (its matching window with the
// longest title; the first among equals), in running-application order. Only
// registered native applications and browsers are read at all.
std::vector<ScannedMeeting> scan(WindowScanner& scanner, const AppRegistry& registry = {});

// One pass of whatever scans; the thread below calls it once per second.
using ScanOnce = std::function<std::vector<ScannedMeeting>()>;

// The scanner thread. It runs a pass at once, then after each pass sleeps one
// second on the given clock; the pass handler runs (on that thread) only when
// the pass's key list differs from the previous pass's, or while `again`
// (asked on that thread after each handled pass) holds. Destroying the scanner
// stops the thread, interrupting its sleep, and waits for the pass under way.
// A pass or handler that throws ends the thread (logged at Error).
class MeetingScanner {
  public:
    using PassHandler = std::function<void(const std::vector<ScannedMeeting>&)>;

    static constexpr auto kPace = std::chrono::seconds(1);

    // Throws std::runtime_error("failed to spawn thread") when no thread can be started.
    static MeetingScanner start(ScanOnce scan_once, PassHandler handler,
                                std::shared_ptr<runtime::Clock> clock = runtime::real_clock(),
                                std::function<bool()> again = {});

    MeetingScanner(MeetingScanner&&) noexcept = default;
    MeetingScanner& operator=(MeetingScanner&&) noexcept = default;
    ~MeetingScanner();

    // True until the thread has ended (stopped, or ended by a failure).
    bool running() const;

  private:
    struct Shared;
    MeetingScanner(std::jthread thread, std::shared_ptr<Shared> shared);

    std::jthread thread_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace quinsely::detector
