/*
 * Drives DetectionEngine with scripted scan passes and a manual clock, then checks the events it
 * emits, its current state, its log lines, its default meeting ids and the JSON form of a capture.
 * The fixture shares a ManualClock with the engine, supplies an id generator yielding m1, m2 and
 * so on, and records every event the engine hands to the callback. seen() reduces that record to
 * comparable Seen values. Each evaluate call is one scan pass, so tests advance the clock between
 * calls to model the time between scans.
 */
#include "detector/engine.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_desktop.hpp"
#include "logging/install.hpp"
#include "util/json.hpp"

namespace quinsely::detector {
namespace {

using namespace std::chrono_literals;
using testing::meeting;
using testing::window;

// An event reduced to what the transitions decide.
struct Seen {
    std::string kind;
    std::string meeting_id;
    std::string platform;  // empty for Cleared
    std::string title;     // empty for Cleared

    // Defaulted equality and the stream operator let gtest compare vectors of Seen and print
    // readable values when they differ.
    friend bool operator==(const Seen&, const Seen&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Seen& s) {
        return out << s.kind << "(" << s.meeting_id << ", " << s.platform << ", " << s.title << ")";
    }
};

// Any event that is neither Detected nor Updated is read as Cleared; std::get throws if the
// variant holds something else.
Seen reduce(const DetectionEvent& event) {
    if (const auto* d = std::get_if<Detected>(&event)) {
        return {"Detected", d->capture.resource_id, d->capture.platform, d->capture.window.title};
    }
    if (const auto* u = std::get_if<Updated>(&event)) {
        return {"Updated", u->capture.resource_id, u->capture.platform, u->capture.window.title};
    }
    return {"Cleared", std::get<Cleared>(event).meeting_id, "", ""};
}

class EngineTest : public ::testing::Test {
  protected:
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    int ids = 0;
    // Members are initialised in declaration order, so clock and ids already exist when the engine
    // captures them. The generator increments before formatting, so the first meeting is m1.
    DetectionEngine engine{{clock, [this] { return "m" + std::to_string(++ids); }}};
    std::vector<DetectionEvent> events;
    DetectionEngine::Callback record = [this](const DetectionEvent& e) { events.push_back(e); };

    std::vector<Seen> seen() const {
        std::vector<Seen> out;
        for (const auto& e : events) out.push_back(reduce(e));
        return out;
    }
};

const ScannedMeeting kZoom =
    meeting("zoom", "Zoom", window("zoom.us", "Zoom Meeting", {}, "us.zoom.xos", 42));
const ScannedMeeting kMeet =
    meeting("google-meet", "Google Meet",
            window("Google Chrome", "Meet - abc", "https://meet.google.com/abc-defg-hij",
                   "com.google.Chrome", 9));

TEST_F(EngineTest, Transitions) {
    auto retitled = kZoom;
    retitled.window.title = "Zoom Meeting - Ana sharing";
    auto other_pid = kZoom;
    other_pid.window.pid = 43;
    struct Step {
        const char* what;
        std::vector<ScannedMeeting> pass;
        std::vector<Seen> events;               // what this pass reports
        std::chrono::milliseconds before = 1s;  // time since the previous pass
    };
    // Each step advances the clock by before, runs one pass, and checks all events so far. While a
    // meeting is tracked, other platforms' meetings are ignored, and a window of the same platform
    // stays the same meeting: a new title or a new process gives Updated with the same id. The
    // meeting is cleared only after it is missing from at least two passes and 3 s of clock time.
    // A meeting waiting in that same pass is then detected, after the Cleared, with a fresh id.
    const std::vector<Step> steps{
        {"nothing yet", {}, {}},
        {"new meeting", {kZoom}, {{"Detected", "m1", "zoom", "Zoom Meeting"}}},
        {"same meeting", {kZoom}, {}},
        {"title changed", {retitled}, {{"Updated", "m1", "zoom", "Zoom Meeting - Ana sharing"}}},
        {"another platform's meeting is not followed", {kMeet, retitled}, {}},
        {"the same process is preferred", {other_pid, retitled}, {}},
        {"process changed", {other_pid}, {{"Updated", "m1", "zoom", "Zoom Meeting"}}},
        {"one pass without it", {}, {}},
        {"back before the grace is over", {other_pid}, {}},
        {"missing again", {kMeet}, {}},
        {"two passes but not yet 3 s", {kMeet}, {}, 1s},
        {"3 s and two passes: cleared, the other platform's meeting is new",
         {kMeet},
         {{"Cleared", "m1", "", ""}, {"Detected", "m2", "google-meet", "Meet - abc"}},
         2s},
        {"gone: one pass is not the grace, however late", {}, {}, 5s},
        {"a second pass 3 s later is", {}, {{"Cleared", "m2", "", ""}}, 5s},
        {"still nothing", {}, {}},
        {"next meeting gets a new id", {kZoom}, {{"Detected", "m3", "zoom", "Zoom Meeting"}}},
    };
    std::vector<Seen> expected;
    for (const auto& step : steps) {
        clock->advance(step.before);
        engine.evaluate(step.pass, record);
        expected.insert(expected.end(), step.events.begin(), step.events.end());
        ASSERT_EQ(seen(), expected) << step.what;
    }
    // The last step leaves the third meeting tracked, holding the scanned meeting exactly as
    // passed in.
    ASSERT_TRUE(engine.current());
    EXPECT_EQ(engine.current()->meeting_id, "m3");
    EXPECT_EQ(engine.current()->meeting, kZoom);
}

TEST_F(EngineTest, WaitsOutTheGraceOnlyWhileTheMeetingIsMissing) {
    // waiting_out_grace is true only between the first pass that misses the tracked meeting and
    // its clear. A pass that finds the meeting again ends the wait, and with no meeting tracked
    // the value is false.
    EXPECT_FALSE(engine.waiting_out_grace());
    engine.evaluate({kZoom}, record);
    EXPECT_FALSE(engine.waiting_out_grace());
    engine.evaluate({}, record);
    EXPECT_TRUE(engine.waiting_out_grace());
    engine.evaluate({kZoom}, record);
    EXPECT_FALSE(engine.waiting_out_grace());
    engine.evaluate({}, record);
    // Advancing by exactly kGraceTime between two missing passes is enough to clear the meeting.
    clock->advance(DetectionEngine::kGraceTime);
    engine.evaluate({}, record);
    EXPECT_FALSE(engine.waiting_out_grace());
    EXPECT_FALSE(engine.current());
}

TEST_F(EngineTest, UpdateCarriesTheNewWindowAndANewDetectionTime) {
    engine.evaluate({kMeet}, record);
    // The update carries the clock time 2500 ms later, while the resource id stays the first one.
    // 1'700'000'000'000 is the manual clock's starting wall time in milliseconds.
    clock->advance(2500ms);
    auto moved = kMeet;
    moved.window.title = "Meet - abc (presenting)";
    moved.window.url = "https://meet.google.com/abc-defg-hij?pli=1";
    engine.evaluate({moved}, record);
    ASSERT_EQ(events.size(), 2u);
    const auto& first = std::get<Detected>(events[0]).capture;
    const auto& second = std::get<Updated>(events[1]).capture;
    EXPECT_EQ(first.detected_at, 1'700'000'000'000u);
    EXPECT_EQ(second.detected_at, 1'700'000'002'500u);
    EXPECT_EQ(second.window, moved.window);
    EXPECT_EQ(second.title, moved.window.title);
    EXPECT_EQ(second.url, moved.window.url);
    EXPECT_EQ(second.resource_id, first.resource_id);
}

TEST_F(EngineTest, StateIsUpdatedBeforeTheCallbackRuns) {
    std::optional<std::string> seen_id;
    // The callback reads engine.current(), so the engine's state must already name the new meeting
    // during Detected and be empty during Cleared.
    engine.evaluate({kZoom}, [&](const DetectionEvent&) {
        seen_id = engine.current() ? std::optional(engine.current()->meeting_id) : std::nullopt;
    });
    EXPECT_EQ(seen_id, "m1");
    engine.evaluate({}, record);
    clock->advance(DetectionEngine::kGraceTime);
    engine.evaluate({},
                    [&](const DetectionEvent&) { seen_id = engine.current() ? "still" : "gone"; });
    EXPECT_EQ(seen_id, "gone");
}

TEST_F(EngineTest, LogsTheTransitions) {
    auto capture = log::install_capture(log::Level::Info);
    engine.evaluate({kZoom}, record);
    auto retitled = kZoom;
    retitled.window.title = "Zoom Webinar";
    engine.evaluate({retitled}, record);
    engine.evaluate({}, record);
    clock->advance(DetectionEngine::kGraceTime);
    engine.evaluate({}, record);
    std::vector<std::string> messages;
    for (const auto& r : capture.records_at(log::Level::Info)) {
        // Only records from the engine's target are kept, so log lines from other components do
        // not change the list.
        if (r.target == "quinsely_desktop::detector::engine") messages.push_back(r.message);
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{"Meeting detected: Zoom (m1)",
                                        "Meeting metadata changed: m1", "Meeting ended: m1"}));
    log::uninstall_logging();
}

TEST(DetectionEngineDefaults, MeetingIdentifiersAreTimeOrderedUuids) {
    auto clock = std::make_shared<runtime::ManualClock>();
    // With an empty id generator the engine makes its own ids.
    DetectionEngine engine({clock, {}});
    std::vector<std::string> ids;
    auto record = [&](const DetectionEvent& e) {
        if (const auto* d = std::get_if<Detected>(&e)) ids.push_back(d->capture.resource_id);
    };
    for (int i = 0; i < 3; ++i) {
        engine.evaluate({kZoom}, record);
        engine.evaluate({}, record);
        clock->advance(DetectionEngine::kGraceTime);
        engine.evaluate({}, record);  // cleared once the grace is over
    }
    ASSERT_EQ(ids.size(), 3u);
    for (const auto& id : ids) {
        ASSERT_EQ(id.size(), 36u) << id;
        // A 7 at index 14 and one of 8, 9, a or b at index 19 mark a version-7 UUID, which starts
        // with a timestamp. Because the clock moves forward by kGraceTime each round, later ids
        // sort higher.
        EXPECT_EQ(id[14], '7') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    }
    EXPECT_LT(ids[0], ids[1]);
    EXPECT_LT(ids[1], ids[2]);
}

TEST_F(EngineTest, CaptureJsonKeepsDeclaredOrderAndLeavesOutAbsentFields) {
    // build_capture stamps the clock's wall time. The JSON keeps the declared field order and
    // leaves out url when the window has none.
    const auto native = engine.build_capture(kZoom, "m1");
    EXPECT_EQ(
        util::compact(to_page_json(native)),
        R"({"name":"Zoom","platform":"zoom","client":"desktop",)"
        R"("window":{"app":"zoom.us","title":"Zoom Meeting","pid":42,"bundleId":"us.zoom.xos"},)"
        R"("detectedAt":1700000000000,"resourceId":"m1","title":"Zoom Meeting"})");

    // Resetting pid and bundle_id removes those keys from window, while url now appears last.
    auto bare = kMeet;
    bare.window.pid.reset();
    bare.window.bundle_id.reset();
    const auto browser = engine.build_capture(bare, "m2");
    EXPECT_EQ(util::compact(to_page_json(browser)),
              R"({"name":"Google Meet","platform":"google-meet","client":"desktop",)"
              R"("window":{"app":"Google Chrome","title":"Meet - abc"},)"
              R"("detectedAt":1700000000000,"resourceId":"m2","title":"Meet - abc",)"
              R"("url":"https://meet.google.com/abc-defg-hij"})");
}

TEST(DetectionEngineClock, DetectionTimeIsZeroBeforeTheEpoch) {
    // A wall time 5 ms before the epoch yields 0 rather than a negative value wrapped into the
    // unsigned field.
    auto clock = std::make_shared<runtime::ManualClock>(
        true, runtime::Clock::WallTime(-std::chrono::milliseconds(5)));
    DetectionEngine engine({clock, [] { return std::string("m"); }});
    EXPECT_EQ(engine.build_capture(kZoom, "m").detected_at, 0u);
}

}  // namespace
}  // namespace quinsely::detector
