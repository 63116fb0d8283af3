// Meeting detection inside the agent (GTK shell, its main loop, the reader on
// its own connection) beside an application on the accessibility bus that
// misbehaves: a browser meeting is still detected and cleared in time, and
// quitting never waits on that application.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "detector/accessibility/metadata.hpp"
#include "detector/scanner.hpp"
#include "detector/session.hpp"
#include "detector_linux/fixtures.hpp"
#include "platform/desktop.hpp"
#include "support/chromium.hpp"
#include "support/gtk_session_app.hpp"
#include "support/live_service.hpp"
#include "support/page_server.hpp"
#include "support/process.hpp"
#include "support/session_app.hpp"
#include "support/wait.hpp"

namespace quinsely::detector {
namespace {

using namespace std::chrono_literals;
using quinsely::testing::ChildProcess;
using quinsely::testing::Chromium;
using quinsely::testing::GtkSessionApp;
using quinsely::testing::PageEvent;
using quinsely::testing::wait_until;
using Clock = std::chrono::steady_clock;

constexpr const char* kMeeting = "https://meet.google.com/abc-defg-hij";

std::optional<std::filesystem::path> misbehaving_program() {
    const auto program = std::filesystem::path(QUINSELY_BINARY_DIR) / "tools" / "atspi-misbehave";
    if (!std::filesystem::exists(program)) return std::nullopt;
    return program;
}

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string describe(const std::vector<PageEvent>& events) {
    std::ostringstream out;
    for (const auto& e : events) out << e.event << " " << e.payload_json << "\n";
    return out.str();
}

struct Misbehaviour {
    const char* name;
    const char* mode;  // atspi-misbehave's
    bool stopped;      // frozen with SIGSTOP once on the bus
};

std::ostream& operator<<(std::ostream& out, const Misbehaviour& m) {
    return out << m.name;
}

// A registered client's window (program class "zoom") that is no meeting, so
// every pass reads its application.
std::unique_ptr<ChildProcess> start_misbehaving(const Misbehaviour& how) {
    auto process = std::make_unique<ChildProcess>(
        *misbehaving_program(),
        std::vector<std::string>{"--mode", how.mode, "--name", "zoom", "--class", "Zoom", "--title",
                                 "Zoom Workplace"},
        quinsely::testing::shared_desktop().env());
    const bool ready = wait_until(
        [&] { return process->out_so_far().find("ready") != std::string::npos; }, 60s, 20ms);
    EXPECT_TRUE(ready) << "the misbehaving application never joined the bus";
    if (!ready) return process;
    // Its window is on the X server, as the scanner lists applications.
    EXPECT_TRUE(wait_until(
        [] {
            return !quinsely::testing::shared_desktop()
                        .desktop()
                        .visible_windows("^Zoom Workplace$")
                        .empty();
        },
        30s, 50ms));
    if (how.stopped) process->send(SIGSTOP);
    return process;
}

class MisbehavingApplication : public ::testing::TestWithParam<Misbehaviour> {
  protected:
    void SetUp() override {
        quinsely::testing::shared_desktop();
        ASSERT_EQ(platform::system_desktop()->backend_name(), "linux");
        if (!Chromium::installed()) GTEST_SKIP() << "chromium is not installed";
        if (!misbehaving_program()) GTEST_SKIP() << "no tools/atspi-misbehave";
        server.page("/abc-defg-hij",
                    quinsely::testing::meeting_page("Weekly sync", {"Ada Lovelace"}));
    }
    void TearDown() override {
        for (auto* process : {app.get(), second.get()}) {
            if (process && GetParam().stopped) process->send(SIGCONT);
        }
    }

    void start_chromium() {
        chromium = std::make_unique<Chromium>(
            quinsely::testing::shared_desktop(), kMeeting,
            "MAP meet.google.com 127.0.0.1:" + std::to_string(server.port()));
    }

    quinsely::testing::SelfSignedCertificate certificate{"meet.google.com"};
    quinsely::testing::PageServer server{certificate};
    quinsely::testing::LiveService service{{.token = "tok-misbehaving"}};
    quinsely::testing::LiveResource live;
    std::unique_ptr<Chromium> chromium;
    std::unique_ptr<ChildProcess> app;
    std::unique_ptr<ChildProcess> second;
};

TEST_P(MisbehavingApplication, AMeetTabIsDetectedAndClearedInTimeAndQuittingIsQuick) {
    app = start_misbehaving(GetParam());
    GtkSessionApp agent({.clock = runtime::real_clock(),
                         .live_resource_id = live.query(),
                         .send_live_event = quinsely::testing::sender_to(service)});
    long long detected_ms = -1;
    long long cleared_ms = -1;
    ASSERT_TRUE(agent.run([&](const shell::AppHandle&) {
        start_chromium();
        ASSERT_TRUE(server.wait_report("loaded", 60s)) << "the page never loaded";
        const auto loaded = Clock::now();
        // The page sits in front: it is a meeting within a few passes.
        ASSERT_TRUE(wait_until(
            [&] {
                const auto events = agent.events();
                return !events.empty() && events.back().event == "capture-detected";
            },
            5s, 20ms))
            << "the meeting tab was not detected within 5 s of its page loading\n"
            << describe(agent.events());
        detected_ms = ms_since(loaded);

        auto& desktop = quinsely::testing::shared_desktop().desktop();
        std::vector<quinsely::testing::XWindow> windows;
        ASSERT_TRUE(wait_until(
            [&] { return !(windows = desktop.visible_windows("Weekly sync")).empty(); }, 10s, 50ms))
            << "the browser's window is not on the screen";
        ASSERT_TRUE(desktop.request_close(windows.front().id));
        ASSERT_TRUE(
            wait_until([&] { return desktop.visible_windows("Weekly sync").empty(); }, 30s, 20ms))
            << "the browser window did not close";
        const auto closed = Clock::now();
        ASSERT_TRUE(
            wait_until([&] { return agent.events().back().event == "capture-cleared"; }, 5s, 20ms))
            << "the meeting was not cleared within 5 s of its window closing\n"
            << describe(agent.events());
        cleared_ms = ms_since(closed);
    }));
    // The way SIGTERM ends the agent (the application's exit), with the reader
    // perhaps waiting on the misbehaving application: the detection stops at
    // once; the whole quit (the web view's teardown too) takes its own time
    // on a loaded machine.
    EXPECT_LT(agent.session_stop_time(), 1s) << agent.session_stop_time().count() << " ms";
    EXPECT_LT(agent.quit_time(), 3s) << agent.quit_time().count() << " ms";
    std::printf(
        "%s: detected %lld ms after the page loaded, cleared %lld ms after the window "
        "closed, quit %lld ms (detection stopped in %lld ms)\n",
        GetParam().name, detected_ms, cleared_ms, static_cast<long long>(agent.quit_time().count()),
        static_cast<long long>(agent.session_stop_time().count()));
    RecordProperty("detected_ms", static_cast<int>(detected_ms));
    RecordProperty("cleared_ms", static_cast<int>(cleared_ms));
    RecordProperty("quit_ms", static_cast<int>(agent.quit_time().count()));

    // What a pass costs beside a fresh instance of the application: the first
    // pass finds out, the ones after leave it alone.
    second = start_misbehaving(GetParam());
    accessibility::DesktopWindowScanner scanner(platform::system_desktop());
    std::vector<long long> passes;
    for (int pass = 0; pass < 5; ++pass) {
        const auto start = Clock::now();
        (void)scan(scanner);
        passes.push_back(ms_since(start));
    }
    std::printf("%s: scan passes took %lld, %lld, %lld, %lld, %lld ms\n", GetParam().name,
                passes[0], passes[1], passes[2], passes[3], passes[4]);
    RecordProperty("first_pass_ms", static_cast<int>(passes[0]));
    RecordProperty("later_pass_ms", static_cast<int>(passes[4]));
}

INSTANTIATE_TEST_SUITE_P(
    Applications, MisbehavingApplication,
    ::testing::Values(Misbehaviour{"WellBehaved", "plain", false},
                      Misbehaviour{"HundredThousandWindows", "many", false},
                      Misbehaviour{"ClaimsChildrenItCannotGive", "count", false},
                      Misbehaviour{"NeverAnswers", "silent", false},
                      Misbehaviour{"Stopped", "plain", true}),
    [](const ::testing::TestParamInfo<Misbehaviour>& info) { return info.param.name; });

}  // namespace
}  // namespace quinsely::detector
