// A recording through the agent's own commands on the Linux desktop: a real X
// server (Xvfb), a private sound server whose microphone hands its samples in
// large blocks seconds apart, the real encoding graph and the loopback live
// service.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "capture/commands.hpp"
#include "capture/state.hpp"
#include "config/app_config.hpp"
#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/screen_content.hpp"
#include "sound_server.hpp"
#include "support/graph_support.hpp"
#include "support/gst_registry.hpp"
#include "support/headless_app.hpp"
#include "support/live_service.hpp"
#include "support/stored_track.hpp"
#include "support/private_desktop.hpp"
#include "support/wait.hpp"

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

TEST(LinuxRecording, StartsAtOnceAndRecordsWithoutAHoleBesideAnIrregularMicrophone) {
    setenv("GST_REGISTRY", quinsely::testing::shared_gst_registry().c_str(), 0);
    testing::PrivateDesktop x_server;
    const std::string display = *x_server.env().at("DISPLAY");
    testing::SoundServer sound;
    // The microphone: a sine source that hands over its samples in blocks
    // about two seconds apart.
    ASSERT_EQ(std::system("pactl load-module module-sine-source source_name=irregular "
                          "rate=48000 frequency=440 > /dev/null && "
                          "pactl set-default-source irregular"),
              0);
    auto desktop = platform::LinuxDesktop::open(display);
    ASSERT_TRUE(desktop) << desktop.error().text();
    auto content = platform::ScreenContent(*desktop).shareable_content();
    ASSERT_TRUE(content && !content->displays.empty());
    const std::string target = "display:" + std::to_string(content->displays[0].id);

    testing::LiveService service;
    auto shell = std::make_shared<shell::HeadlessShell>();
    std::optional<shell::AppHandle> handle;
    CaptureEnvironment environment;
    environment.desktop = *desktop;
    api::ClientSettings settings;
    settings.base_url = service.base_url();
    environment.client = settings;
    shell::Builder builder;
    builder.manage(std::make_shared<AppState>())
        .manage(std::make_shared<CaptureState>(environment))
        .invoke_handler(handle_command)
        .setup([&](shell::AppHandle& app) -> Result<void> {
            handle.emplace(app);
            return {};
        });
    auto built = std::move(builder).build(shell, config::load_app_config());
    ASSERT_TRUE(built) << built.error().text();

    const auto invoke = [&](const std::string& command, const json& args) {
        auto reply = shell->invoke(command, args.dump());
        EXPECT_EQ(reply.wait_for(60s), std::future_status::ready) << command;
        return reply.get();
    };
    std::chrono::steady_clock::duration start_took{};
    testing::run_with_driver(*built, *shell, [&] {
        ASSERT_TRUE(shell->wait_ready());
        *handle->state<AppState>().token.lock() = service.options().token;
        const auto asked = std::chrono::steady_clock::now();
        auto started = invoke("start_capture", {{"targetId", target}, {"resourceId", "res-1"}});
        start_took = std::chrono::steady_clock::now() - asked;
        ASSERT_FALSE(started.is_error()) << started.json_text();
        std::this_thread::sleep_for(10s);
        EXPECT_EQ(invoke("stop_capture", json::object()).json_text(), "null");
    });
    EXPECT_LT(start_took, 1s) << "start_capture answered after "
                              << std::chrono::duration<double>(start_took).count() << " s";

    const auto video = service.track("res-1", "video");
    ASSERT_TRUE(video.init);
    const auto path = std::filesystem::temp_directory_path() /
                      ("quinsely-recording-" + std::to_string(::getpid()) + ".mp4");
    gstreamer::testing::write_file(path.string(), testing::joined(video));
    const auto times = video_packet_times(path.string());
    std::filesystem::remove(path);
    ASSERT_GT(times.size(), 200u);
    EXPECT_LT(times.front(), 0.1);
    double widest = 0;
    double widest_at = 0;
    for (std::size_t i = 1; i < times.size(); ++i) {
        if (times[i] - times[i - 1] > widest) {
            widest = times[i] - times[i - 1];
            widest_at = times[i - 1];
        }
    }
    EXPECT_LE(widest, 0.1) << "a hole of " << widest << " s after " << widest_at << " s";
    EXPECT_GT(times.back(), 9.0);
}

}  // namespace
}  // namespace quinsely::capture
