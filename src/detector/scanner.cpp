/*
 * Finds meetings on the desktop and reports changes from a background thread. scan reads windows
 * only for applications the registry knows by bundle id or as browsers, and keeps at most one
 * matching window per application. MeetingScanner::start repeats a caller-supplied pass on a
 * jthread and compares each pass's keys with the previous pass's. The object and its thread share
 * only the running flag, which the thread clears as it ends.
 */
#include "detector/scanner.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "detector/browsers.hpp"
#include "logging/log.hpp"
#include "platform/read_stop.hpp"

namespace quinsely::detector {
namespace {

constexpr std::string_view kTarget = "quinsely_desktop::detector::scanner";

// Meeting links often carry a passcode in their query ("?pwd=..."): the log
// gets the URL without query and fragment.
std::string without_query(std::string_view url) {
    const auto cut = url.find_first_of("?#");
    if (cut == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, cut)) + "?...";
}

std::string describe(const std::vector<MeetingKey>& keys) {
    std::string out = "[";
    for (const auto& key : keys) {
        if (out.size() > 1) out += ", ";
        // Doubled braces are literal braces in fmt, and {:?} writes a quoted, escaped string. This
        // gives entries such as MeetingKey { platform: "zoom", title: "Zoom Meeting", url: None }.
        out += fmt::format("MeetingKey {{ platform: {:?}, title: {:?}, url: {} }}", key.platform,
                           key.title,
                           key.url ? fmt::format("Some({:?})", without_query(*key.url)) : "None");
    }
    return out + "]";
}

std::vector<MeetingKey> keys_of(const std::vector<ScannedMeeting>& meetings) {
    std::vector<MeetingKey> keys;
    keys.reserve(meetings.size());
    for (const auto& meeting : meetings) keys.push_back(key_of(meeting));
    return keys;
}

}  // namespace

MeetingKey key_of(const ScannedMeeting& meeting) {
    return {meeting.platform, meeting.window.title, meeting.window.url};
}

std::vector<ScannedMeeting> scan(WindowScanner& scanner, const AppRegistry& registry) {
    std::vector<ScannedMeeting> meetings;
    for (const RunningApp& app : scanner.running_apps()) {
        const bool candidate =
            registry.by_bundle_id(app.bundle_id.value_or(std::string())) != nullptr ||
            registry.is_browser(app.name, app.bundle_id);
        if (!candidate) continue;

        std::optional<ScannedMeeting> kept;
        for (WindowInfo& window : scanner.app_windows(app)) {
            auto match = registry.match_window(app.name, app.bundle_id, window.title, window.url);
            if (!match) continue;
            // The longest title tends to be the most specific window of the
            // meeting; among equals the first stays.
            if (kept && window.title.size() <= kept->window.title.size()) continue;
            kept = ScannedMeeting{std::move(match->id), std::move(match->name), std::move(window)};
        }
        if (kept) meetings.push_back(std::move(*kept));
    }
    return meetings;
}

struct MeetingScanner::Shared {
    std::atomic<bool> running{true};
};

MeetingScanner::MeetingScanner(std::jthread thread, std::shared_ptr<Shared> shared)
    : thread_(std::move(thread)), shared_(std::move(shared)) {}

MeetingScanner MeetingScanner::start(ScanOnce scan_once, PassHandler handler,
                                     std::shared_ptr<runtime::Clock> clock,
                                     std::function<bool()> again) {
    auto shared = std::make_shared<Shared>();
    // The lambda holds its own reference to Shared, so the flag it writes outlives a moved-from or
    // destroyed MeetingScanner.
    auto body = [scan_once = std::move(scan_once), handler = std::move(handler),
                 clock = std::move(clock), again = std::move(again), shared](std::stop_token stop) {
        // Stopping the scanner also ends the reads of the pass under way.
        const platform::ReadStopScope reads(stop);
        try {
            QLOG_INFO(kTarget, "MeetingScanner started (1Hz poll)");
            std::vector<MeetingKey> previous;
            bool look_again = false;
            while (!stop.stop_requested()) {
                const auto meetings = scan_once();
                auto keys = keys_of(meetings);
                // An unchanged set still reaches the handler while look_again holds. The log line
                // and previous change only when the keys differ.
                if (keys != previous || look_again) {
                    if (keys != previous) {
                        QLOG_DEBUG(kTarget, "Meeting set changed: {}", describe(keys));
                        previous = std::move(keys);
                    }
                    handler(meetings);
                    // An empty again function counts as false, and again is asked only after a
                    // pass the handler received.
                    look_again = again && again();
                }
                // The stop token cuts the sleep short, so a stop request is seen without waiting
                // out the full second.
                clock->sleep_for(kPace, stop);
            }
            QLOG_INFO(kTarget, "MeetingScanner stopped");
        } catch (const std::exception& e) {
            QLOG_ERROR(kTarget, "MeetingScanner failed: {}", e.what());
        } catch (...) {
            QLOG_ERROR(kTarget, "MeetingScanner failed");
        }
        // Reached after a normal stop and after a caught failure alike, so running() turns false
        // either way.
        shared->running = false;
    };
    // Constructing std::jthread reports a failed thread start as std::system_error, which is
    // turned into the documented runtime_error.
    try {
        return MeetingScanner(std::jthread(std::move(body)), std::move(shared));
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn thread");
    }
}

// Otherwise the jthread member's own destructor requests stop and joins, waiting for the pass
// under way. A moved-from scanner has no thread, so nothing happens.
MeetingScanner::~MeetingScanner() {
    // Dropped from inside its own pass handler: the thread ends by itself
    // after this pass, and cannot wait for itself.
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
        thread_.request_stop();
        thread_.detach();
    }
}

bool MeetingScanner::running() const {
    return shared_ && shared_->running;
}

}  // namespace quinsely::detector
