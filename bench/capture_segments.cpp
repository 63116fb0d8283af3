// A whole capture of the simulated moving desktop (1920x1080 at 30 fps) through
// the agent's capture commands on the headless shell, uploading to the
// loopback live service with an added latency per request. Prints the
// segments per track, the requests per route, how long each video-track
// segment lasts, and the drain time from `stop_capture` to its reply.
//
//   bench_capture_segments [seconds=60] [latency_ms=60] [output_dir]
//
// With an output folder the service also writes the reassembled
// "<dir>/bench/video.mp4" and "audio.ogg" there, for ffprobe.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/simulated/simulated_desktop.hpp"
#include "support/capture_agent.hpp"
#include "support/gst_registry.hpp"
#include "support/live_service.hpp"
#include "support/mp4_fragments.hpp"

namespace {

using namespace quinsely;
namespace qt = quinsely::testing;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;
using qt::LiveRoute;

}  // namespace

int main(int argc, char** argv) {
    // Both arguments go through atoi; 60 s and 60 ms when absent.
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int latency_ms = argc > 2 ? std::atoi(argv[2]) : 60;
    // The last argument 0 keeps a GST_REGISTRY already in the environment; otherwise the shared
    // registry is used.
    setenv("GST_REGISTRY", qt::shared_gst_registry().c_str(), 0);

    qt::LiveService::Options options;
    // These counts and the optional output folder configure the loopback service before it is
    // constructed.
    options.init_urls = 10;
    options.more_urls = 10;
    if (argc > 3) options.output_dir = argv[3];
    qt::LiveService service(options);
    // Runs on every request: sleeps latency_ms and returns no fault, so each request takes at
    // least that long and none fails.
    service.set_policy([latency_ms](const qt::RequestInfo&) -> std::optional<qt::Fault> {
        std::this_thread::sleep_for(std::chrono::milliseconds(latency_ms));
        return std::nullopt;
    });

    auto desktop = std::make_shared<platform::SimulatedDesktop>();
    double drain_s = -1;
    // Cleared only once start_capture succeeds, so if the callback never runs or start fails the
    // program exits with 1.
    std::string failure = "the agent did not start";
    // The capture length plus 600 s, passed as both limits to the agent run.
    const auto bound = std::chrono::seconds(seconds + 600);
    qt::run_capture_agent(
        desktop, service,
        [&](shell::HeadlessShell&, const qt::InvokeCommand& invoke) {
            auto started =
                invoke("start_capture", {{"targetId", "display:1"}, {"resourceId", "bench"}});
            if (started.is_error()) {
                failure = "start_capture failed: " + started.json_text();
                return;
            }
            failure.clear();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            // Timed from just before stop_capture until its reply; drain_s stays -1 when the
            // callback returns early.
            const auto stop_at = std::chrono::steady_clock::now();
            invoke("stop_capture", nlohmann::json::object());
            drain_s = Seconds(std::chrono::steady_clock::now() - stop_at).count();
        },
        bound, bound);
    if (!failure.empty()) {
        std::cerr << "The capture did not run: " << failure << "\n";
        return 1;
    }

    const auto video = service.track("bench", "video");
    const auto audio = service.track("bench", "audio");
    std::map<std::string, std::size_t> puts;
    // Put requests are counted per track name for the lines below.
    for (const auto& call : service.calls(LiveRoute::Put)) ++puts[call.track];
    std::size_t requests = 0;
    // The total is the sum over these six routes only.
    for (auto route : {LiveRoute::Init, LiveRoute::MoreUrls, LiveRoute::Event, LiveRoute::Stop,
                       LiveRoute::Finalize, LiveRoute::Put}) {
        const auto n = service.count(route);
        requests += n;
        fmt::print("requests {:<10} {}\n", qt::route_name(route), n);
    }
    fmt::print("requests total      {}\n", requests);
    fmt::print("capture {} s at 1920x1080, {} ms added per request\n", seconds, latency_ms);
    fmt::print("video track: init {}, media segments {} (PUTs {})\n", video.init ? 1 : 0,
               video.media.size(), puts["video"]);
    fmt::print("audio track: init {}, media segments {} (PUTs {})\n", audio.init ? 1 : 0,
               audio.media.size(), puts["audio"]);

    // How long the video track's segments last, per track of the MP4.
    if (video.init) {
        // Copied into byte vectors because the MP4 readers take std::vector<std::uint8_t>.
        const std::vector<std::uint8_t> init(video.init->begin(), video.init->end());
        const auto tracks = qt::mp4_tracks(init);
        std::map<std::string, std::vector<double>> lengths;
        std::map<std::string, std::size_t> key_frames;
        for (const auto& [index, bytes] : video.media) {
            const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
            // Each fragment run adds its duration under its track's handler and its key-frame
            // flags to that handler's count.
            for (const auto& run : qt::mp4_fragment_runs(data, tracks)) {
                const auto& track = qt::mp4_track(tracks, run.track_id);
                lengths[track.handler].push_back(run.seconds(track));
                for (bool key : run.key) key_frames[track.handler] += key;
            }
        }
        for (const auto& [handler, list] : lengths) {
            // low starts at 1e9 so the first length replaces it; every list holds at least one
            // run, so the mean never divides by zero.
            double sum = 0, low = 1e9, high = 0;
            for (double s : list) sum += s, low = std::min(low, s), high = std::max(high, s);
            fmt::print(
                "{} fragments {}: mean {:.3f} s, min {:.3f} s, max {:.3f} s, key frames {}\n",
                handler, list.size(), sum / list.size(), low, high, key_frames[handler]);
        }
    }
    // Prints -1.00 when the stop was never timed.
    fmt::print("drain after stop: {:.2f} s\n", drain_s);
    return 0;
}
