// A recording through the agent's own commands on the Linux desktop: a real X
// server (Xvfb), a private sound server, the real encoding graph and the
// loopback live service.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/state.hpp"
#include "capture/commands.hpp"
#include "capture/state.hpp"
#include "config/app_config.hpp"
#include "lib/commands.hpp"
#include "logging/install.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/screen_content.hpp"
#include "sound_server.hpp"
#include "support/capture_agent.hpp"
#include "support/graph_support.hpp"
#include "support/gst_registry.hpp"
#include "support/headless_app.hpp"
#include "support/live_service.hpp"
#include "support/private_desktop.hpp"
#include "support/stored_track.hpp"
#include "support/wait.hpp"
#include "test_windows.hpp"

namespace quinsely::capture {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Presentation times (seconds) of the first video stream's packets, in order.
std::vector<double> video_packet_times(const std::string& path) {
    const std::string command =
        "ffprobe -v error -select_streams v:0 -show_entries "
        "packet=pts_time -of csv=p=0 '" +
        path + "'";
    std::vector<double> times;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return times;
    char line[128];
    while (std::fgets(line, sizeof line, pipe)) {
        double t = 0;
        if (std::sscanf(line, "%lf", &t) == 1) times.push_back(t);
    }
    pclose(pipe);
    std::sort(times.begin(), times.end());
    return times;
}

// The X server hands out pictures irregularly on a loaded machine (gaps of
// 0.1 to 0.3 s, in a plain gst-launch pipeline too), so the bound is set
// above that jitter and well below a lost start (seconds of pictures).
constexpr double kWidestHole = 0.6;
// The start has no hole: at most one and a half frames at 30 a second.
constexpr double kStartFillSlack = 1.5 / 30;

// The presentation times of the recording "res-1" the service holds, once
// checked: it starts at once, has no hole and holds every picture captured.
std::vector<double> expect_every_picture(const testing::LiveService& service,
                                         const log::LogCapture& logs) {
    const auto video = service.track("res-1", "video");
    EXPECT_TRUE(video.init);
    if (!video.init) return {};
    const auto path = std::filesystem::temp_directory_path() /
                      ("quinsely-recording-" + std::to_string(::getpid()) + ".mp4");
    gstreamer::testing::write_file(path.string(), testing::joined(video));
    const auto times = video_packet_times(path.string());
    std::filesystem::remove(path);
    EXPECT_FALSE(times.empty());
    if (times.empty()) return times;
    EXPECT_LT(times.front(), 0.1);
    // The wait for the second picture is filled with the first at the frame rate.
    if (times.size() > 1) {
        EXPECT_LE(times[1] - times[0], kStartFillSlack) << times[1];
    }
    std::string holes;
    for (std::size_t i = 1; i < times.size(); ++i) {
        const double gap = times[i] - times[i - 1];
        if (gap > kWidestHole) {
            holes += " " + std::to_string(gap) + " s at " + std::to_string(times[i - 1]);
        }
    }
    std::string figures;
    for (const auto& record : logs.records()) {
        if (record.message.find("Frame pump ended") != std::string::npos ||
            record.message.find("Capture figures") != std::string::npos) {
            figures += "\n" + record.message;
        }
    }
    EXPECT_EQ(holes, "") << times.size() << " pictures" << figures;
    EXPECT_NE(
        figures.find("Frame pump ended: " + std::to_string(times.size()) + " pushed, 0 dropped"),
        std::string::npos)
        << "every picture captured is in the file" << figures;
    return times;
}

using Invoke = testing::InvokeCommand;

// Runs the agent's capture commands on `desktop` against `service` while
// `drive` runs.
void run_agent(const std::shared_ptr<platform::Desktop>& desktop, testing::LiveService& service,
               const std::function<void(shell::HeadlessShell&, const Invoke&)>& drive) {
    testing::run_capture_agent(desktop, service, drive, 60s);
}

TEST(LinuxRecording, StartsAtOnceAndRecordsEveryPictureWithoutAHole) {
    setenv("GST_REGISTRY", quinsely::testing::shared_gst_registry().c_str(), 0);
    auto logs = log::install_capture(log::Level::Info);
    testing::PrivateDesktop x_server;
    const std::string display = *x_server.env().at("DISPLAY");
    testing::SoundServer sound;
    auto desktop = platform::LinuxDesktop::open(display);
    ASSERT_TRUE(desktop) << desktop.error().text();
    auto content = platform::ScreenContent(*desktop).shareable_content();
    ASSERT_TRUE(content && !content->displays.empty());
    const std::string target = "display:" + std::to_string(content->displays[0].id);

    testing::LiveService service;
    std::chrono::steady_clock::duration start_took{};
    run_agent(*desktop, service, [&](shell::HeadlessShell&, const Invoke& invoke) {
        const auto asked = std::chrono::steady_clock::now();
        auto started = invoke("start_capture", {{"targetId", target}, {"resourceId", "res-1"}});
        start_took = std::chrono::steady_clock::now() - asked;
        ASSERT_FALSE(started.is_error()) << started.json_text();
        std::this_thread::sleep_for(10s);
        EXPECT_EQ(invoke("stop_capture", json::object()).json_text(), "null");
    });
    const double start_s = std::chrono::duration<double>(start_took).count();
    std::printf("start_capture answered after %.3f s\n", start_s);
#if !defined(__SANITIZE_ADDRESS__)
    // As a user meets it; a build with AddressSanitizer starts several times
    // slower, and there only the figure is printed.
    EXPECT_LT(start_took, 1s) << "start_capture answered after " << start_s << " s";
#endif

    const auto times = expect_every_picture(service, logs);
    ASSERT_GT(times.size(), 200u);
    EXPECT_LT(times.back(), 10.5) << "the file is as long as the recording";
    EXPECT_GT(times.back(), 9.0);
}

// A service that holds every call for seconds, then recovers: the upload
// falls behind and catches up, the encoder meanwhile takes every picture.
TEST(LinuxRecording, ASlowServiceThatRecoversCostsNoPictureAtTheEncoder) {
    setenv("GST_REGISTRY", quinsely::testing::shared_gst_registry().c_str(), 0);
    auto logs = log::install_capture(log::Level::Info);
    testing::PrivateDesktop x_server;
    testing::SoundServer sound;
    auto desktop = platform::LinuxDesktop::open(*x_server.env().at("DISPLAY"));
    ASSERT_TRUE(desktop) << desktop.error().text();
    auto content = platform::ScreenContent(*desktop).shareable_content();
    ASSERT_TRUE(content && !content->displays.empty());
    const std::string target = "display:" + std::to_string(content->displays[0].id);

    constexpr auto kSlowFor = 40s;
    testing::LiveService service;
    const auto slow_until = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(
        (std::chrono::steady_clock::now() + 1h).time_since_epoch().count());
    service.set_policy([slow_until](const testing::RequestInfo&) -> std::optional<testing::Fault> {
        if (std::chrono::steady_clock::now().time_since_epoch().count() < slow_until->load()) {
            return testing::Fault::delayed(3s);
        }
        return std::nullopt;
    });
    run_agent(*desktop, service, [&](shell::HeadlessShell&, const Invoke& invoke) {
        slow_until->store((std::chrono::steady_clock::now() + kSlowFor).time_since_epoch().count());
        auto started = invoke("start_capture", {{"targetId", target}, {"resourceId", "res-1"}});
        ASSERT_FALSE(started.is_error()) << started.json_text();
        std::this_thread::sleep_for(kSlowFor + 10s);
        EXPECT_EQ(invoke("stop_capture", json::object()).json_text(), "null");
    });
    const auto times = expect_every_picture(service, logs);
    EXPECT_GT(times.size(), 30u * 45);
}

enum class WindowManager { Absent, Openbox };

class LinuxWindowRecording : public ::testing::TestWithParam<WindowManager> {};

// A window minimised (or, without a window manager, unmapped) before the
// start has no picture to give: the capture fails as one that never paints.
// Without a window manager an unmapped window is no target at all: the start
// itself is refused.
TEST_P(LinuxWindowRecording, AWindowHiddenBeforeTheStartEndsTheCaptureWithinFiveSeconds) {
    setenv("GST_REGISTRY", quinsely::testing::shared_gst_registry().c_str(), 0);
    testing::PrivateDesktop x_server;
    const std::string display = *x_server.env().at("DISPLAY");
    std::unique_ptr<testing::ChildProcess> openbox;
    if (GetParam() == WindowManager::Openbox) {
        // It runs its start-up command once it manages the screen.
        openbox = std::make_unique<testing::ChildProcess>(
            "/usr/bin/openbox", std::vector<std::string>{"--startup", "/bin/echo managing"},
            x_server.env());
        ASSERT_TRUE(testing::wait_until(
            [&] { return openbox->out_so_far().find("managing") != std::string::npos; }, 20s));
    }
    auto windows = platform::start_window_owner(display);
    ASSERT_GT(windows.owner, 0);
    const std::string id = std::to_string(windows.shown);
    // A window manager maps the window once it has framed it.
    ASSERT_TRUE(testing::wait_until(
        [&] {
            return x_server.xdotool({"getwindowname", id}) &&
                   !x_server.visible_windows(".").empty();
        },
        20s));
    ASSERT_TRUE(x_server.xdotool({openbox ? "windowminimize" : "windowunmap", "--sync", id}));
    auto desktop = platform::LinuxDesktop::open(display);
    ASSERT_TRUE(desktop) << desktop.error().text();

    testing::LiveService service;
    std::string error;
    std::chrono::steady_clock::duration took{};
    run_agent(*desktop, service, [&](shell::HeadlessShell& shell, const Invoke& invoke) {
        const auto asked = std::chrono::steady_clock::now();
        auto started =
            invoke("start_capture", {{"targetId", "window:" + id}, {"resourceId", "res-1"}});
        if (started.is_error()) {
            error = json::parse(started.json_text()).get<std::string>();
        } else {
            std::optional<json> ended;
            ASSERT_TRUE(testing::wait_until(
                [&] {
                    for (const auto& event : shell.emitted()) {
                        if (event.event == "capture-ended") ended = json::parse(event.payload_json);
                    }
                    return ended.has_value();
                },
                30s, 20ms));
            error = ended->value("error", "");
        }
        took = std::chrono::steady_clock::now() - asked;
    });
    platform::stop_window_owner(windows);
    if (GetParam() == WindowManager::Absent) {
        EXPECT_EQ(error, "Window " + id + " not found");
    } else {
        EXPECT_EQ(error, kNoPictureFromWindow);
    }
    // Five seconds of waiting for the first picture, and the ending's own way.
    EXPECT_LT(took, 7s) << std::chrono::duration<double>(took).count() << " s";
}

INSTANTIATE_TEST_SUITE_P(Desktops, LinuxWindowRecording,
                         ::testing::Values(WindowManager::Absent, WindowManager::Openbox),
                         [](const auto& info) {
                             return info.param == WindowManager::Absent ? "NoWindowManager"
                                                                        : "Openbox";
                         });

}  // namespace
}  // namespace quinsely::capture
