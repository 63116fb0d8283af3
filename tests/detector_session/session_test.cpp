/*
 * Tests MonitoringSession end to end. A simulated desktop, described as JSON written to a file,
 * feeds a session app together with a live-event service and a live-resource slot. The app runs a
 * scanner thread and a polling thread that both sleep on a manual clock. settle waits until both
 * threads sleep and their total sleep matches the ticks so far. tick moves the clock one second,
 * so each tick is one scan pass plus one polling step. The tests follow detection, metadata
 * updates, clearing after a grace, participant reports, shutdown order in the logs, the inputs a
 * poll context needs, and the default sender's route.
 */
#include "detector/session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>

#include "api/resource_api_client.hpp"
#include "app/state.hpp"
#include "config/web_app_url.hpp"
#include "lib/run.hpp"
#include "logging/install.hpp"
#include "platform/simulated/simulated_desktop.hpp"
#include "support/agent_app.hpp"
#include "support/desktop_file.hpp"
#include "support/headless_app.hpp"
#include "support/live_service.hpp"
#include "support/secrets.hpp"
#include "support/session_app.hpp"
#include "support/wait.hpp"

namespace quinsely::detector {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quinsely::testing::DesktopFile;
using quinsely::testing::LiveRoute;
using quinsely::testing::LiveService;

constexpr const char* kToken = "tok-7f3a9c-secret";
const std::string kMeetUrl = "https://meet.google.com/abc-defg-hij";

using quinsely::testing::wait_until;

// Every window gets the same 800 by 600 frame at the origin, so the frame never decides an
// outcome.
json frame() {
    return {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}};
}

json text(std::string role, std::string title) {
    return {{"role", std::move(role)}, {"title", std::move(title)}};
}

// zoom.us (pid 501) and Google Chrome (pid 777) run; which meetings they show
// is up to the test.
json desktop(bool zoom_meeting, std::string zoom_title = "Zoom Meeting",
             json zoom_people = json::array(), bool meet_tab = false) {
    // Windows are listed only for the meetings asked for, while both applications are always
    // listed.
    json windows = json::array();
    if (zoom_meeting) {
        // zoom_people becomes the children of an AXGroup described as "Participants", so tests
        // choose the names by what they pass.
        windows.push_back({{"id", 101},
                           {"title", zoom_title},
                           {"ownerPid", 501},
                           {"frame", frame()},
                           {"accessibility",
                            {{{"role", "AXGroup"},
                              {"description", "Participants"},
                              {"children", zoom_people}}}}});
    }
    json chrome = {{"pid", 777},
                   {"name", "Google Chrome"},
                   {"bundleId", "com.google.Chrome"},
                   {"accessibility", json::array()}};
    // A browser meeting adds a window owned by pid 777, sets the front tab URL, and gives the
    // browser an AXWindow whose AXWebArea holds a name button and a "Mute" cell.
    if (meet_tab) {
        windows.push_back({{"id", 102},
                           {"title", "Weekly sync - Google Meet"},
                           {"ownerPid", 777},
                           {"frame", frame()}});
        chrome["frontTabUrl"] = kMeetUrl;
        chrome["accessibility"] = {
            {{"role", "AXWindow"},
             {"title", "Weekly sync - Google Meet"},
             {"children",
              {{{"role", "AXWebArea"},
                {"children", {text("AXButton", "Ada Lovelace"), text("AXCell", "Mute")}}}}}}};
    }
    return {{"apps", {{{"pid", 501}, {"name", "zoom.us"}, {"bundleId", "us.zoom.xos"}}, chrome}},
            {"windows", windows}};
}

using quinsely::testing::LiveResource;
using quinsely::testing::participants_of;
using quinsely::testing::sender_to;
using quinsely::testing::SessionApp;

class Session : public ::testing::Test {
  protected:
    // Both threads sleep on this clock, so no time passes unless the test advances it.
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>(false);
    int ticks = 0;

    // Waits until both threads sleep, all steps of the time so far done.
    void settle() {
        ASSERT_TRUE(wait_until([&] {
            // Each tick adds 1 s of sleep per thread. After 3 ticks, slept must total 6 s with
            // both threads waiting; anything less means a step of the current second is still
            // running.
            return clock->waiting() == 2 && clock->slept() == ticks * 2s;
        })) << "waiting "
            << clock->waiting() << ", slept " << clock->slept().count();
    }
    // One second passes: one scan pass and one polling step.
    void tick() {
        // ticks grows before the advance so that settle expects the new total.
        ++ticks;
        clock->advance(1s);
        settle();
    }
};

TEST_F(Session, FollowsMeetingsOnTheDesktopAndReportsNewParticipantsOfALiveCapture) {
    if (!DesktopFile::stand_in_built()) GTEST_SKIP() << "tools/osascript is not built";
    auto logs = log::install_capture(log::Level::Info);
    DesktopFile file(desktop(false));
    LiveService service({.token = kToken});
    LiveResource live;
    int ids = 0;
    // Identifiers are handed out as meeting-1, meeting-2 in detection order, which the expected
    // records rely on.
    SessionApp agent({.clock = clock,
                      .desktop = file.desktop(),
                      .new_meeting_id = [&] { return "meeting-" + std::to_string(++ids); },
                      .live_resource_id = live.query(),
                      .send_live_event = sender_to(service)});
    // One name carries a role suffix in a static text and the other a state suffix in a button
    // description. The report below expects both suffixes stripped.
    const json zoom_people = {text("AXStaticText", "Jane Doe (Host)"),
                              {{"role", "AXButton"}, {"description", "John Smith, muted"}}};

    quinsely::testing::run_with_driver(*agent.app, *agent.shell, [&] {
        ASSERT_TRUE(agent.shell->wait_ready());
        // Before any meeting is shown, both threads settle at zero sleep and no capture event
        // exists.
        settle();
        EXPECT_TRUE(agent.capture_events().empty());

        // A meeting window appears.
        file.write(desktop(true, "Zoom Meeting", zoom_people));
        // detectedAt below is 1700000001000: the clock's start plus the one tick just taken.
        tick();
        const std::string zoom_record =
            R"({"name":"Zoom","platform":"zoom","client":"desktop","window":{"app":"zoom.us",)"
            R"("title":"Zoom Meeting","pid":501,"bundleId":"us.zoom.xos"},"detectedAt":1700000001000,)"
            R"("resourceId":"meeting-1","title":"Zoom Meeting"})";
        auto events = agent.capture_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, "capture-detected");
        EXPECT_EQ(events[0].payload_json, zoom_record);
        ASSERT_TRUE(wait_until([&] { return agent.shell->notifications().size() == 1; }));
        const auto note = agent.shell->notifications()[0];
        EXPECT_EQ(note.title, "Meeting Detected");
        EXPECT_EQ(note.body, "Zoom");
        EXPECT_EQ(note.action_type_id, "meeting-capture");
        EXPECT_EQ(note.extra, (std::map<std::string, std::string>{{"resourceId", "meeting-1"}}));
        EXPECT_EQ(agent.detected_meeting(), zoom_record);
        // Detection alone sends no live event; participants are reported only once a capture
        // resource is set.
        EXPECT_EQ(service.count(LiveRoute::Event), 0u) << "no capture runs";

        // A capture starts: the names are read at the next step.
        ASSERT_FALSE(
            agent.shell->invoke("set_auth_token", json{{"token", kToken}}.dump()).get().is_error());
        live.set("res-1");
        // The polling step of this second tick reads at once, so its event is stamped
        // 1700000002000.
        tick();
        ASSERT_TRUE(service.wait_until([&] { return service.count(LiveRoute::Event) == 1; }));
        auto calls = service.calls(LiveRoute::Event);
        EXPECT_EQ(calls[0].resource_id, "res-1");
        EXPECT_EQ(calls[0].authorization, std::string("Bearer ") + kToken);
        EXPECT_EQ(participants_of(calls[0]), (std::vector<std::string>{"Jane Doe", "John Smith"}));
        const auto body = json::parse(calls[0].body);
        EXPECT_EQ(body["type"], "participantsUpdate");
        EXPECT_EQ(body["resourceId"], "res-1");
        EXPECT_EQ(body["timestamp"], 1'700'000'002'000u);

        // The title changes and someone joins: an update without a
        // notification, and the newcomer alone 10 s after the last reading.
        auto more_people = zoom_people;
        more_people.push_back(text("AXCell", "Ada Lovelace"));
        file.write(desktop(true, "Zoom Webinar", more_people));
        // A title change under the same meeting sends capture-detected again with the same
        // meeting-1 id and the new title.
        tick();
        events = agent.capture_events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].event, "capture-detected");
        EXPECT_EQ(json::parse(events[1].payload_json)["resourceId"], "meeting-1");
        EXPECT_EQ(json::parse(events[1].payload_json)["title"], "Zoom Webinar");
        // The last reading was at 2 s. This loop brings the clock to 11 s, which is 9 s after that
        // reading, so nothing is sent yet. The next tick at 12 s makes 10 s, and only the newcomer
        // is reported.
        for (int i = 0; i < 8; ++i) tick();
        EXPECT_EQ(service.count(LiveRoute::Event), 1u) << "9 s after the last reading";
        tick();
        ASSERT_TRUE(service.wait_until([&] { return service.count(LiveRoute::Event) == 2; }));
        EXPECT_EQ(participants_of(service.calls(LiveRoute::Event)[1]),
                  std::vector<std::string>{"Ada Lovelace"});
        // Posting an empty task and waiting on it lets everything already posted to the loop run
        // first, so the notification count is final.
        agent.shell->run_in_loop([] {}).get();  // the loop has run what was posted to it
        EXPECT_EQ(agent.shell->notifications().size(), 1u) << "updates raise no notification";

        // The meeting ends: after the grace (three seconds since the last
        // pass that saw it), the slot is empty when the page hears of it.
        file.write(desktop(false));
        // The last pass that saw the meeting ran at 12 s. Passes at 13 s and 14 s stay within the
        // three-second grace, and the pass at 15 s clears it.
        for (int i = 0; i < 2; ++i) tick();
        EXPECT_EQ(agent.capture_events().size(), 2u) << "still within the grace";
        tick();
        events = agent.capture_events();
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[2].event, "capture-cleared");
        EXPECT_EQ(events[2].payload_json, "null");
        // An empty slot reads back as the JSON text "null".
        EXPECT_EQ(agent.detected_meeting(), "null");

        // A browser meeting under the same capture: a new identifier, a
        // notification, and every name reported anew.
        file.write(desktop(false, "", json::array(), true));
        // detectedAt 1700000016000 follows from 16 ticks. The browser meeting is a new detection,
        // so it takes meeting-2.
        tick();
        events = agent.capture_events();
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(
            events[3].payload_json,
            R"({"name":"Google Meet","platform":"google-meet","client":"desktop","window":)"
            R"({"app":"Google Chrome","title":"Weekly sync - Google Meet","pid":777,)"
            R"("bundleId":"com.google.Chrome"},"detectedAt":1700000016000,"resourceId":"meeting-2",)"
            R"("title":"Weekly sync - Google Meet","url":"https://meet.google.com/abc-defg-hij"})");
        ASSERT_TRUE(wait_until([&] { return agent.shell->notifications().size() == 2; }));
        EXPECT_EQ(agent.shell->notifications()[1].body, "Google Meet");
        // The polling step of the detecting second may or may not have run after the scan saw the
        // browser meeting. One more tick is added only if that report has not arrived.
        if (service.count(LiveRoute::Event) == 2) tick();
        ASSERT_TRUE(service.wait_until([&] { return service.count(LiveRoute::Event) == 3; }));
        EXPECT_EQ(participants_of(service.calls(LiveRoute::Event)[2]),
                  std::vector<std::string>{"Ada Lovelace"});
    });

    // The loop has ended and released the session: both threads have stopped.
    std::vector<std::string> lifecycle;
    // Only the three lifecycle messages are kept, in the order they were logged.
    for (const auto& record : logs.records()) {
        if (record.message == "MonitoringSession shutting down" ||
            record.message == "Participant polling stopped" ||
            record.message == "MeetingScanner stopped")
            lifecycle.push_back(record.message);
    }
    // The polling thread may notice the stop before the session logs it; the
    // scanner stops only after the polling thread.
    std::erase(lifecycle, "MonitoringSession shutting down");
    EXPECT_TRUE(logs.mentions("MonitoringSession shutting down"));
    EXPECT_EQ(lifecycle,
              (std::vector<std::string>{"Participant polling stopped", "MeetingScanner stopped"}));
    EXPECT_TRUE(logs.mentions("Meeting Started: Zoom (meeting-1)"));
    EXPECT_TRUE(logs.mentions("Meeting metadata updated: meeting-1"));
    EXPECT_TRUE(
        logs.mentions("New participants detected (2) for res-1: [\"Jane Doe\", \"John Smith\"]"));
    quinsely::testing::expect_no_secret(logs, kToken);
    log::uninstall_logging();
}

TEST_F(Session, DroppingTheSessionStopsBothThreadsWithoutWaitingForTime) {
    auto logs = log::install_capture(log::Level::Info);
    quinsely::testing::AgentApp agent;
    agent.build();
    // A simulated desktop with nothing on it; the clock is never advanced in this test.
    auto session = MonitoringSession::start(
        agent.app->handle(),
        {.clock = clock, .desktop = std::make_shared<platform::SimulatedDesktop>()});
    settle();
    const auto before = std::chrono::steady_clock::now();
    session.reset();  // the virtual second never passes: only the stop ends the sleeps
    // Wall time bounds the stop. If the stop had to wait for the virtual second, this would never
    // return.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_TRUE(logs.mentions("Participant polling stopped"));
    EXPECT_TRUE(logs.mentions("MeetingScanner stopped"));
    log::uninstall_logging();
}

TEST(ReadPollContext, NeedsALiveCaptureADetectedMeetingAndAToken) {
    quinsely::testing::AgentApp agent;
    agent.build();
    const auto app = agent.app->handle();
    // The app state holds the detected-capture and token slots that read_poll_context reads.
    auto& state = app.state<AppState>();
    std::optional<std::string> live;
    const LiveResourceQuery query = [&](const shell::AppHandle&) { return live; };

    DetectedCapture meeting;
    meeting.platform = "google-meet";
    meeting.window = {"Google Chrome", "Weekly sync", 777, "com.google.Chrome", kMeetUrl};
    const auto set_meeting = [&](std::optional<DetectedCapture> value) {
        *state.detected_capture.lock() = std::move(value);
    };

    // With no live resource there is no context, whatever else is set.
    EXPECT_FALSE(MonitoringSession::read_poll_context(app, query));
    live = "res-1";
    EXPECT_FALSE(MonitoringSession::read_poll_context(app, query)) << "no meeting";
    set_meeting(meeting);
    EXPECT_FALSE(MonitoringSession::read_poll_context(app, query)) << "no token";
    *state.token.lock() = kToken;
    auto context = MonitoringSession::read_poll_context(app, query);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->resource_id, "res-1");
    EXPECT_EQ(context->token, kToken);
    // The pid comes from the detected window, and the google-meet platform maps to the Browser
    // strategy.
    EXPECT_EQ(context->pid, 777);
    EXPECT_EQ(context->strategy, ParticipantStrategy::Browser);

    // A slack meeting maps to SlackProfiles and still gets a context, here without a pid.
    meeting.platform = "slack";
    meeting.window.pid.reset();
    set_meeting(meeting);
    context = MonitoringSession::read_poll_context(app, query);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->strategy, ParticipantStrategy::SlackProfiles);
    EXPECT_EQ(context->pid, std::nullopt);

    // With the real query instead of the scripted one, no resource is found, so there is no
    // context even with a meeting and a token set.
    EXPECT_FALSE(MonitoringSession::read_poll_context(app, &capture_live_resource_id))
        << "no capture session runs in this build";
    // A poisoned slot yields no context instead of failing the call.
    state.detected_capture.poison();
    EXPECT_FALSE(MonitoringSession::read_poll_context(app, query)) << "a poisoned slot";
}

TEST(LiveEvents, TheDefaultSenderPostsToTheServiceOfTheWebAppUrl) {
    LiveService service({.token = kToken});
    ::unsetenv("QUINSELY_URL");
    ASSERT_TRUE(config::init_web_app_url(service.base_url() + "/"));
    send_live_event_to_service(kToken, "res-9",
                               json{{"type", "participantsUpdate"}, {"participants", {"Ada"}}});
    ASSERT_TRUE(service.wait_until([&] { return service.count(LiveRoute::Event) == 1; }));
    const auto call = service.calls(LiveRoute::Event)[0];
    EXPECT_EQ(call.resource_id, "res-9");
    EXPECT_EQ(call.authorization, std::string("Bearer ") + kToken);
    // The keys appear sorted, as nlohmann::json's default object type orders them.
    EXPECT_EQ(call.body, R"({"participants":["Ada"],"type":"participantsUpdate"})");
}

}  // namespace
}  // namespace quinsely::detector
