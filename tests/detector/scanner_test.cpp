#include "detector/scanner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "detector/engine.hpp"
#include "fake_desktop.hpp"
#include "logging/install.hpp"
#include "support/secrets.hpp"

namespace quinsely::detector {
namespace {

using namespace std::chrono_literals;
using testing::FakeDesktop;
using testing::meeting;
using testing::wait_until;
using testing::window;

const std::string kMeetUrl = "https://meet.google.com/abc-defg-hij";

TEST(Scan, ReadsOnlyRegisteredApplicationsAndBrowsers) {
    FakeDesktop desktop;
    desktop.add({"Finder", "com.apple.finder", 10}, {window("Finder", "Zoom Meeting")});
    desktop.add({"Mail", std::nullopt, 11}, {window("Mail", "Zoom Meeting", kMeetUrl)});
    EXPECT_TRUE(scan(desktop).empty());
    EXPECT_TRUE(desktop.read().empty());

    desktop.add({"zoom.us", "us.zoom.xos", 12}, {window("zoom.us", "Zoom")});
    desktop.add({"Firefox", std::nullopt, 13},
                {window("Firefox", "Inbox", "https://mail.example/")});
    EXPECT_TRUE(scan(desktop).empty());
    EXPECT_EQ(desktop.read(), (std::vector<std::string>{"zoom.us", "Firefox"}));
}

TEST(Scan, KeepsTheFirstLongestMatchingTitlePerApplicationInRunningOrder) {
    FakeDesktop desktop;
    const std::string title10(10, 'a');
    const std::string first25 = "first-" + std::string(19, 'b');
    const std::string second25 = "other-" + std::string(19, 'c');
    const std::string longer_no_match = std::string(40, 'z');
    desktop.add({"Brave Browser", "com.brave.Browser", 20},
                {window("Brave Browser", title10, kMeetUrl, "com.brave.Browser", 20),
                 window("Brave Browser", first25, kMeetUrl, "com.brave.Browser", 20),
                 window("Brave Browser", second25, kMeetUrl, "com.brave.Browser", 20)});
    desktop.add({"zoom.us", "us.zoom.xos", 21},
                {window("zoom.us", longer_no_match, {}, "us.zoom.xos", 21),
                 window("zoom.us", "Zoom Meeting", {}, "us.zoom.xos", 21)});
    ASSERT_EQ(first25.size(), 25u);

    const auto meetings = scan(desktop);
    ASSERT_EQ(meetings.size(), 2u);
    EXPECT_EQ(meetings[0],
              meeting("google-meet", "Google Meet",
                      window("Brave Browser", first25, kMeetUrl, "com.brave.Browser", 20)));
    EXPECT_EQ(meetings[1],
              meeting("zoom", "Zoom", window("zoom.us", "Zoom Meeting", {}, "us.zoom.xos", 21)));
}

// Hands out scripted passes (the last one repeats) and counts them.
class ScriptedPasses {
  public:
    explicit ScriptedPasses(std::vector<std::vector<ScannedMeeting>> script)
        : script_(std::move(script)) {}
    std::vector<ScannedMeeting> operator()() {
        const int index = passes_++;
        return script_[std::min<std::size_t>(index, script_.size() - 1)];
    }
    int passes() const { return passes_; }

  private:
    const std::vector<std::vector<ScannedMeeting>> script_;
    std::atomic<int> passes_{0};
};

class ScannerLoop : public ::testing::Test {
  protected:
    // Time moves only when the test advances it.
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>(false);

    // Waits until the thread has run `passes` passes and sleeps after the last.
    void settle(const std::function<int()>& passes_so_far, int passes) {
        ASSERT_TRUE(wait_until([&] { return passes_so_far() == passes && clock->waiting() == 1; }))
            << "passes: " << passes_so_far() << ", wanted " << passes;
    }
};

TEST_F(ScannerLoop, PassesOncePerSecondAndHandsOverOnlyChangedKeyLists) {
    auto capture = log::install_capture(log::Level::Debug);
    const auto zoom =
        meeting("zoom", "Zoom", window("zoom.us", "Zoom Meeting", {}, "us.zoom.xos", 1));
    auto zoom_other_pid = zoom;
    zoom_other_pid.window.pid = 2;
    zoom_other_pid.window.app = "Zoom";
    auto zoom_retitled = zoom;
    zoom_retitled.window.title = "Zoom Webinar";
    auto zoom_with_url = zoom;
    zoom_with_url.window.url = "https://zoom.us/j/1?pwd=s3cr3t#success";
    ScriptedPasses script({{}, {}, {zoom}, {zoom_other_pid}, {zoom_retitled}, {zoom_with_url}, {}});

    std::mutex mutex;
    std::vector<std::vector<ScannedMeeting>> handed;
    auto handed_count = [&] {
        std::lock_guard lock(mutex);
        return handed.size();
    };
    auto scanner = MeetingScanner::start(
        std::ref(script),
        [&](const std::vector<ScannedMeeting>& meetings) {
            std::lock_guard lock(mutex);
            handed.push_back(meetings);
        },
        clock);
    auto passes = [&] { return script.passes(); };

    settle(passes, 1);  // the first pass runs at once
    EXPECT_EQ(handed_count(), 0u) << "an empty pass equals the empty start";
    const std::vector<std::size_t> expected_after{0, 1, 1, 2, 3, 4};
    for (int pass = 2; pass <= 7; ++pass) {
        clock->advance(1s);
        settle(passes, pass);
        EXPECT_EQ(handed_count(), expected_after[pass - 2]) << "after pass " << pass;
    }
    EXPECT_EQ(clock->slept(), 6s);
    // A meeting link's passcode stays out of the log.
    EXPECT_TRUE(capture.mentions(R"(url: Some("https://zoom.us/j/1?...") })"));
    quinsely::testing::expect_no_secret(capture, "s3cr3t");
    log::uninstall_logging();

    std::lock_guard lock(mutex);
    ASSERT_EQ(handed.size(), 4u);
    EXPECT_EQ(handed[0], std::vector{zoom});
    EXPECT_EQ(handed[1], std::vector{zoom_retitled});
    EXPECT_EQ(handed[2], std::vector{zoom_with_url});
    EXPECT_TRUE(handed[3].empty());
}

TEST_F(ScannerLoop, DroppingTheScannerEndsItsSleepAndTheThread) {
    auto capture = log::install_capture(log::Level::Info);
    ScriptedPasses script(std::vector<std::vector<ScannedMeeting>>(1));
    std::optional<MeetingScanner> scanner = MeetingScanner::start(
        std::ref(script), [](auto&) {}, clock);
    settle([&] { return script.passes(); }, 1);
    EXPECT_TRUE(scanner->running());
    const auto before = std::chrono::steady_clock::now();
    scanner.reset();  // the virtual second never passes: only the stop can end the sleep
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_EQ(script.passes(), 1);

    std::vector<std::string> messages;
    for (const auto& r : capture.records()) {
        if (r.target == "quinsely_desktop::detector::scanner") messages.push_back(r.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"MeetingScanner started (1Hz poll)",
                                                  "MeetingScanner stopped"}));
    log::uninstall_logging();
}

TEST_F(ScannerLoop, AFailingPassEndsTheThreadWithAnErrorRecord) {
    auto capture = log::install_capture(log::Level::Error);
    std::atomic<int> passes{0};
    auto scanner = MeetingScanner::start(
        [&]() -> std::vector<ScannedMeeting> {
            ++passes;
            throw std::logic_error("registry broken");
        },
        [](auto&) {}, clock);
    ASSERT_TRUE(wait_until([&] { return !scanner.running(); }));
    EXPECT_EQ(passes, 1);
    EXPECT_TRUE(capture.mentions("MeetingScanner failed: registry broken"));
    log::uninstall_logging();
}

TEST_F(ScannerLoop, EngineOnTheScannerThreadFollowsTheDesktop) {
    auto capture = log::install_capture(log::Level::Debug);
    FakeDesktop desktop;
    std::atomic<int> passes{0};
    int ids = 0;
    std::mutex mutex;
    std::vector<DetectionEvent> events;
    std::thread::id callback_thread;
    auto event_count = [&] {
        std::lock_guard lock(mutex);
        return events.size();
    };
    auto scanner = DetectionEngine::start(
        [&] {
            ++passes;
            return scan(desktop);
        },
        [&](const DetectionEvent& event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
            callback_thread = std::this_thread::get_id();
        },
        {clock, [&] { return "meeting-" + std::to_string(++ids); }});
    auto pass_count = [&] { return passes.load(); };
    auto next_pass = [&](int pass) {
        clock->advance(1s);
        settle(pass_count, pass);
    };

    settle(pass_count, 1);
    desktop.add({"zoom.us", "us.zoom.xos", 5},
                {window("zoom.us", "Zoom Meeting", {}, "us.zoom.xos", 5)});
    next_pass(2);
    desktop.clear();
    desktop.add({"zoom.us", "us.zoom.xos", 5},
                {window("zoom.us", "Zoom Webinar", {}, "us.zoom.xos", 5)});
    next_pass(3);
    next_pass(4);
    const auto add_webinar = [&] {
        desktop.add({"zoom.us", "us.zoom.xos", 5},
                    {window("zoom.us", "Zoom Webinar", {}, "us.zoom.xos", 5)});
    };
    desktop.clear();  // the window briefly cannot be read: the meeting goes on
    next_pass(5);
    add_webinar();
    next_pass(6);
    ASSERT_EQ(event_count(), 2u);
    // Gone for good: the passes that follow change nothing, yet end it once
    // the grace has passed since the last pass that saw it (pass 6).
    desktop.clear();
    for (int pass = 7; pass <= 8; ++pass) next_pass(pass);
    ASSERT_EQ(event_count(), 2u);
    next_pass(9);
    ASSERT_EQ(event_count(), 3u);
    add_webinar();
    next_pass(10);
    ASSERT_EQ(event_count(), 4u);

    std::lock_guard lock(mutex);
    EXPECT_NE(callback_thread, std::this_thread::get_id());
    const auto& detected = std::get<Detected>(events[0]).capture;
    EXPECT_EQ(detected.resource_id, "meeting-1");
    EXPECT_EQ(detected.detected_at, 1'700'000'001'000u);
    const auto& updated = std::get<Updated>(events[1]).capture;
    EXPECT_EQ(updated.resource_id, "meeting-1");
    EXPECT_EQ(updated.title, "Zoom Webinar");
    EXPECT_EQ(updated.detected_at, 1'700'000'002'000u);
    EXPECT_EQ(std::get<Cleared>(events[2]).meeting_id, "meeting-1");
    EXPECT_EQ(std::get<Detected>(events[3]).capture.resource_id, "meeting-2");
    EXPECT_TRUE(capture.mentions(
        R"(Meeting set changed: [MeetingKey { platform: "zoom", title: "Zoom Meeting", url: None }])"));
    log::uninstall_logging();
}

}  // namespace
}  // namespace quinsely::detector
