// Meeting detection inside the agent as users run it: the GTK shell with its
// main loop and its own accessible window, on a real X desktop with Chromium
// and a native client, events seen by the agent's page.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "app/state.hpp"
#include "detector/session.hpp"
#include "detector_linux/fixtures.hpp"
#include "platform/desktop.hpp"
#include "support/chromium.hpp"
#include "support/gtk_session_app.hpp"
#include "support/live_service.hpp"
#include "support/page_server.hpp"
#include "support/process.hpp"
#include "support/scaled_clock.hpp"
#include "support/session_app.hpp"
#include "support/wait.hpp"

namespace quinsely::detector {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quinsely::testing::Chromium;
using quinsely::testing::GtkSessionApp;
using quinsely::testing::LiveResource;
using quinsely::testing::LiveRoute;
using quinsely::testing::LiveService;
using quinsely::testing::PageEvent;
using quinsely::testing::wait_until;

constexpr const char* kToken = "tok-gtk-agent-4f1d-secret";
constexpr const char* kMeeting = "https://meet.google.com/abc-defg-hij";
const std::vector<std::string> kNames{"Ada Lovelace", "Grace Hopper (Host)"};

std::size_t count_of(const std::vector<PageEvent>& events, const std::string& name) {
    return std::ranges::count_if(events, [&](const PageEvent& e) { return e.event == name; });
}

std::string describe(const std::vector<PageEvent>& events) {
    std::ostringstream out;
    for (const auto& e : events) out << e.event << " " << e.payload_json << "\n";
    return out.str();
}

class AgentDetection : public ::testing::Test {
  protected:
    void SetUp() override {
        quinsely::testing::shared_desktop();
        ASSERT_EQ(platform::system_desktop()->backend_name(), "linux");
    }

    // A meeting page on meet.google.com (mapped to a local server) in Chromium.
    void start_chromium(const quinsely::testing::MeetingPageExtras& extras = {}) {
        server.page("/abc-defg-hij",
                    quinsely::testing::meeting_page("Weekly sync", kNames, extras));
        chromium = std::make_unique<Chromium>(
            quinsely::testing::shared_desktop(), kMeeting,
            "MAP meet.google.com 127.0.0.1:" + std::to_string(server.port()));
    }
    // The page is loaded (it says so itself; nothing has read its tree).
    void wait_for_page() {
        ASSERT_EQ(server.wait_report("loaded", 60s), "Weekly sync") << "the page never loaded";
    }

    MonitoringSession::Options options(std::shared_ptr<runtime::Clock> clock) {
        return {.clock = std::move(clock),
                .live_resource_id = live.query(),
                .send_live_event = quinsely::testing::sender_to(service)};
    }

    static void set_token(const shell::AppHandle& app) {
        auto token = app.state<AppState>().token.lock();
        ASSERT_FALSE(token.poisoned());
        *token = kToken;
    }

    quinsely::testing::SelfSignedCertificate certificate{"meet.google.com"};
    quinsely::testing::PageServer server{certificate};
    std::unique_ptr<Chromium> chromium;
    LiveService service{{.token = kToken}};
    LiveResource live;
};

// One failed or slow read must not end a meeting: a tab that sits in front is
// one meeting, announced once, for as long as it stays.
TEST_F(AgentDetection, AMeetingTabInFrontStaysOneMeeting) {
    if (!Chromium::installed()) GTEST_SKIP() << "chromium is not installed";
    start_chromium();
    wait_for_page();  // its title no longer changes
    // Ten times real time: a minute of one-second passes in six seconds.
    GtkSessionApp agent(options(std::make_shared<quinsely::testing::ScaledClock>(10)));
    ASSERT_TRUE(agent.run([&](const shell::AppHandle&) {
        ASSERT_TRUE(wait_until([&] { return !agent.events().empty(); }, 90s, 50ms))
            << "the meeting tab was never detected";
        std::this_thread::sleep_for(6s);
    }));
    const auto events = agent.events();
    EXPECT_EQ(count_of(events, "capture-detected"), 1u) << describe(events);
    EXPECT_EQ(count_of(events, "capture-cleared"), 0u) << describe(events);
    EXPECT_EQ(json::parse(events.at(0).payload_json)["url"], kMeeting);
}

// A screen reader reaching into the agent is served by the agent's own loop
// as in any GTK application, whatever the agent's reader does meanwhile.
TEST_F(AgentDetection, AnOutsideScreenReaderReadsTheAgentsWindowQuickly) {
    if (!Chromium::installed()) GTEST_SKIP() << "chromium is not installed";
    if (!quinsely::testing::atspi_dump_program()) GTEST_SKIP() << "no tools/atspi-dump";
    start_chromium();
    GtkSessionApp agent(options(runtime::real_clock()));
    std::vector<double> took;
    std::vector<std::string> titles;
    ASSERT_TRUE(agent.run([&](const shell::AppHandle&) {
        ASSERT_TRUE(wait_until([&] { return !agent.events().empty(); }, 90s, 50ms))
            << "the meeting tab was never detected";
        const auto reader =
            quinsely::testing::run_process(*quinsely::testing::atspi_dump_program(),
                                           {"--window-names", std::to_string(getpid()), "20"},
                                           quinsely::testing::shared_desktop().env(), 60s);
        std::istringstream lines(reader.out);
        double ms = 0;
        std::string title;
        while (lines >> ms && std::getline(lines >> std::ws, title)) {
            took.push_back(ms);
            titles.push_back(title);
        }
    }));
    ASSERT_EQ(took.size(), 20u);
    for (const auto& title : titles) EXPECT_FALSE(title.empty()) << "the window's name read empty";
    std::ranges::sort(took);
    EXPECT_LT(took[took.size() / 2], 50.0) << "median round trip into the agent, ms";
    std::printf("an outside reader's round trip into the agent: median %.2f ms, slowest %.2f ms\n",
                took[took.size() / 2], took.back());
}

// A page loaded before the agent started: its names reach the service as soon
// as a capture starts, and the page's heading is not one of them.
TEST_F(AgentDetection, ParticipantsOfAPageOpenBeforeTheAgentArriveAtOnce) {
    if (!Chromium::installed()) GTEST_SKIP() << "chromium is not installed";
    start_chromium({.heading = "Weekly sync"});
    wait_for_page();
    GtkSessionApp agent(options(runtime::real_clock()));
    std::chrono::steady_clock::duration first_update{};
    ASSERT_TRUE(agent.run([&](const shell::AppHandle& app) {
        ASSERT_TRUE(wait_until([&] { return !agent.events().empty(); }, 90s, 50ms))
            << "the meeting tab was never detected";
        set_token(app);
        const auto capture_start = std::chrono::steady_clock::now();
        live.set("res-preloaded");
        ASSERT_TRUE(wait_until([&] { return service.count(LiveRoute::Event) >= 1; }, 10s, 20ms))
            << "no participants within 10 s of the capture's start";
        first_update = std::chrono::steady_clock::now() - capture_start;
    }));
    const auto calls = service.calls(LiveRoute::Event);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].resource_id, "res-preloaded");
    EXPECT_EQ(quinsely::testing::participants_of(calls[0]),
              (std::vector<std::string>{"Ada Lovelace", "Grace Hopper"}));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(first_update).count();
    std::printf("first participant update %lld ms after the capture's start\n",
                static_cast<long long>(ms));
    RecordProperty("first_participant_update_ms", static_cast<int>(ms));
}

// How long the names may take after the capture's start. The 5 s a user
// waits hold for the plain build; a build with AddressSanitizer reads the
// page several times slower, so there the names must come, and their time
// is printed.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kNamesWithin = 30s;
#else
constexpr auto kNamesWithin = 5s;
#endif

// Collects the names the service received until `count` have come or
// `kNamesWithin` has passed since `capture_start`; when the first came, in
// ms (-1: never).
long long wait_for_names(const quinsely::testing::LiveService& service, std::size_t count,
                         std::chrono::steady_clock::time_point capture_start,
                         std::set<std::string>& received) {
    long long first_ms = -1;
    wait_until(
        [&] {
            for (const auto& call : service.calls(LiveRoute::Event)) {
                if (first_ms < 0) {
                    first_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - capture_start)
                                   .count();
                }
                for (auto& name : quinsely::testing::participants_of(call)) received.insert(name);
            }
            return received.size() >= count;
        },
        kNamesWithin, 20ms);
    return first_ms;
}

// Keeps `count` cores busy while it lives.
class BusyCores {
  public:
    explicit BusyCores(int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([](std::stop_token stop) {
                volatile unsigned long spin = 0;
                while (!stop.stop_requested()) spin = spin + 1;
            });
        }
    }

  private:
    std::vector<std::jthread> threads_;
};

// A meeting page opened in a browser well before the agent starts (the
// browser has long stopped building trees nobody asked for): its names reach
// the service within 5 s of the capture's start, also with the test's cores busy.
class PreloadedPage : public AgentDetection, public ::testing::WithParamInterface<int> {};

TEST_P(PreloadedPage, NamesReachTheServiceWithinFiveSecondsOfTheCapturesStart) {
    if (!Chromium::installed()) GTEST_SKIP() << "chromium is not installed";
    const std::vector<std::string> names{"Ada Lovelace", "Grace Hopper", "Alan Turing",
                                         "Katherine Johnson"};
    server.page("/abc-defg-hij", quinsely::testing::meeting_page("Weekly sync", names));
    const auto browser_start = std::chrono::steady_clock::now();
    chromium = std::make_unique<Chromium>(
        quinsely::testing::shared_desktop(), kMeeting,
        "MAP meet.google.com 127.0.0.1:" + std::to_string(server.port()));
    wait_for_page();
    std::this_thread::sleep_until(browser_start + 15s);

    GtkSessionApp agent(options(runtime::real_clock()));
    std::set<std::string> received;
    long long first_ms = -1;
    ASSERT_TRUE(agent.run([&](const shell::AppHandle& app) {
        ASSERT_TRUE(wait_until([&] { return !agent.events().empty(); }, 90s, 50ms))
            << "the meeting tab was never detected";
        set_token(app);
        const BusyCores busy(GetParam());
        const auto capture_start = std::chrono::steady_clock::now();
        live.set("res-preloaded-15s");
        first_ms = wait_for_names(service, names.size(), capture_start, received);
        EXPECT_GE(received.size(), names.size())
            << "names within " << kNamesWithin.count()
            << " s of the capture's start: " << received.size();
    }));
    EXPECT_EQ(received, std::set<std::string>(names.begin(), names.end()));
    std::printf(
        "page loaded 15 s before the agent, %d busy cores: first names %lld ms after the "
        "capture's start\n",
        GetParam(), first_ms);
    RecordProperty("first_participant_update_ms", static_cast<int>(first_ms));
}

// The same page opened once the agent runs.
TEST_F(AgentDetection, NamesOfAPageOpenedAfterTheAgentReachTheServiceWithinFiveSeconds) {
    if (!Chromium::installed()) GTEST_SKIP() << "chromium is not installed";
    const std::vector<std::string> names{"Ada Lovelace", "Grace Hopper", "Alan Turing",
                                         "Katherine Johnson"};
    server.page("/abc-defg-hij", quinsely::testing::meeting_page("Weekly sync", names));
    GtkSessionApp agent(options(runtime::real_clock()));
    std::set<std::string> received;
    long long first_ms = -1;
    ASSERT_TRUE(agent.run([&](const shell::AppHandle& app) {
        chromium = std::make_unique<Chromium>(
            quinsely::testing::shared_desktop(), kMeeting,
            "MAP meet.google.com 127.0.0.1:" + std::to_string(server.port()));
        ASSERT_TRUE(wait_until([&] { return !agent.events().empty(); }, 90s, 50ms))
            << "the meeting tab was never detected";
        wait_for_page();
        set_token(app);
        const auto capture_start = std::chrono::steady_clock::now();
        live.set("res-opened-after");
        first_ms = wait_for_names(service, names.size(), capture_start, received);
        EXPECT_GE(received.size(), names.size())
            << "names within " << kNamesWithin.count()
            << " s of the capture's start: " << received.size();
    }));
    EXPECT_EQ(received, std::set<std::string>(names.begin(), names.end()));
    std::printf("page opened after the agent: first names %lld ms after the capture's start\n",
                first_ms);
    RecordProperty("first_participant_update_ms", static_cast<int>(first_ms));
}

INSTANTIATE_TEST_SUITE_P(Load, PreloadedPage, ::testing::Values(0, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("Quiet")
                                                    : std::string("BusyCores");
                         });

// After the accessibility bus is restarted, the agent reads the new one: a
// browser meeting started on it is detected (a browser joins the bus it
// finds at its start, so the one from before is closed).
TEST_F(AgentDetection, TheMeetingIsDetectedAgainAfterTheAccessibilityBusRestarts) {
    if (!Chromium::installed()) GTEST_SKIP() << "chromium is not installed";
    start_chromium();
    GtkSessionApp agent(options(runtime::real_clock()));
    ASSERT_TRUE(agent.run([&](const shell::AppHandle&) {
        ASSERT_TRUE(wait_until([&] { return !agent.events().empty(); }, 90s, 50ms))
            << "the meeting tab was never detected";
        ASSERT_TRUE(quinsely::testing::shared_desktop().restart_accessibility_bus());
        chromium.reset();
        ASSERT_TRUE(
            wait_until([&] { return agent.events().back().event == "capture-cleared"; }, 60s, 50ms))
            << describe(agent.events());
        start_chromium();
        ASSERT_TRUE(wait_until([&] { return agent.events().back().event == "capture-detected"; },
                               60s, 50ms))
            << describe(agent.events());
        const auto record = json::parse(agent.events().back().payload_json);
        EXPECT_EQ(record["url"], kMeeting) << "read over the new bus";
    }));
}

// A browser meeting and a native one: the agent follows one, and a meeting
// never changes platform under its identifier, however the windows are stacked.
TEST_F(AgentDetection, AMeetTabAndAZoomWindowNeverShareOneIdentifier) {
    if (!Chromium::installed()) GTEST_SKIP() << "chromium is not installed";
    if (!quinsely::testing::meeting_window_program()) GTEST_SKIP() << "no tools/meeting-window";
    auto& desktop = quinsely::testing::shared_desktop();
    start_chromium();
    wait_for_page();
    auto client = quinsely::testing::start_meeting_window("Zoom Meeting", {"Jane Doe"});
    GtkSessionApp agent(options(std::make_shared<quinsely::testing::ScaledClock>(10)));
    ASSERT_TRUE(agent.run([&](const shell::AppHandle&) {
        ASSERT_TRUE(wait_until([&] { return !agent.events().empty(); }, 90s, 50ms))
            << "no meeting was detected";
        // Each window comes to the top in turn, which reorders the applications.
        for (int round = 0; round < 12; ++round) {
            for (const char* name : {"^Zoom Meeting$", "Weekly sync"}) {
                for (const auto& window : desktop.desktop().visible_windows(name))
                    desktop.desktop().xdotool({"windowraise", window.id});
                std::this_thread::sleep_for(250ms);
            }
        }
    }));
    const auto events = agent.events();
    std::map<std::string, std::set<std::string>> platforms;  // meeting id → platforms
    for (const auto& event : events) {
        if (event.event != "capture-detected") continue;
        const auto record = json::parse(event.payload_json);
        platforms[record["resourceId"]].insert(record["platform"].get<std::string>());
    }
    for (const auto& [id, seen] : platforms) {
        EXPECT_EQ(seen.size(), 1u) << id << "\n" << describe(events);
    }
    // One meeting is followed, and kept while both stay open.
    EXPECT_EQ(platforms.size(), 1u) << describe(events);
    EXPECT_EQ(count_of(events, "capture-cleared"), 0u) << describe(events);
}

// A frozen accessibility bus (every call waits out its timeout, the
// registry's too) does not hold up quitting: the reads under way are cancelled.
TEST_F(AgentDetection, QuittingWhileTheAccessibilityBusIsFrozenIsQuick) {
    if (!Chromium::installed()) GTEST_SKIP() << "chromium is not installed";
    auto& desktop = quinsely::testing::shared_desktop();
    start_chromium();
    wait_for_page();
    GtkSessionApp agent(options(runtime::real_clock()));
    bool frozen = false;
    ASSERT_TRUE(agent.run([&](const shell::AppHandle& app) {
        ASSERT_TRUE(wait_until([&] { return !agent.events().empty(); }, 90s, 50ms))
            << "the meeting tab was never detected";
        set_token(app);
        live.set("res-frozen-bus");
        frozen = desktop.signal_accessibility_bus(SIGSTOP);
        ASSERT_TRUE(frozen);
        std::this_thread::sleep_for(1500ms);  // the scanner and the reads now wait on the bus
    }));
    if (frozen) desktop.signal_accessibility_bus(SIGCONT);
    EXPECT_LT(agent.session_stop_time(), 1s) << agent.session_stop_time().count() << " ms";
    EXPECT_LT(agent.quit_time(), 3s) << agent.quit_time().count() << " ms";
    std::printf(
        "quit with a frozen accessibility bus took %lld ms (detection stopped in %lld ms)\n",
        static_cast<long long>(agent.quit_time().count()),
        static_cast<long long>(agent.session_stop_time().count()));
}

// Quitting while the participants of a heavy page are being read does not
// wait for the whole read.
TEST_F(AgentDetection, QuittingDuringACaptureOnAHeavyPageIsQuick) {
    if (!Chromium::installed()) GTEST_SKIP() << "chromium is not installed";
    start_chromium({.filler_rows = 1250});  // about 5,000 elements
    wait_for_page();
    GtkSessionApp agent(options(runtime::real_clock()));
    ASSERT_TRUE(agent.run([&](const shell::AppHandle& app) {
        ASSERT_TRUE(wait_until([&] { return !agent.events().empty(); }, 90s, 50ms))
            << "the meeting tab was never detected";
        set_token(app);
        live.set("res-heavy");
        std::this_thread::sleep_for(300ms);  // the first read is under way
    }));
    EXPECT_LT(agent.quit_time(), 2s) << agent.quit_time().count() << " ms";
    std::printf("quit took %lld ms\n", static_cast<long long>(agent.quit_time().count()));
}

}  // namespace
}  // namespace quinsely::detector
