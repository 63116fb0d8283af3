// Figures of the agent doing its main job, from the outside: its executable
// in its window on a private desktop, the control page on the local service.
//
//   bench_road_figures [seconds]      (default 60; needs Xvfb, dbus-daemon, ffprobe)
//
// Prints: the time from process start to the page's first command answered;
// for a capture of a 1920x1080 display at 30 fps lasting `seconds`, the
// agent's peak resident memory, its CPU time per second of video, and the
// frames missing from the uploaded recording against 30 per second.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/desktop_file.hpp"
#include "support/live_service.hpp"
#include "support/private_desktop.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using namespace quinsely::testing;

// User plus system CPU seconds of a process so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
        if (i == 15) break;
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Peak resident set of the process (kB), as the kernel keeps it.
long peak_rss_kb(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
    PrivateDesktop desktop;
    std::random_device random;
    const std::string token = fmt::format("bench{:08x}{:08x}", random(), random());
    const auto out = fs::temp_directory_path() / fmt::format("quinsely-road-bench-{}", ::getpid());
    LiveService::Options options;
    options.token = token;
    options.output_dir = out;
    options.keep_bytes = false;
    options.page_file = fs::path(QUINSELY_SOURCE_DIR) / "tools/dev-service/control.html";
    options.scenario = fmt::format("display&seconds={}", seconds);
    LiveService service(options);
    DesktopFile desktop_file(
        json::parse(R"({"displays": [{"id": 1, "width": 1920, "height": 1080}]})"));
    const Env env = desktop.env({{"QUINSELY_URL", service.base_url()}});

    const auto start = std::chrono::steady_clock::now();
    ChildProcess agent(agent_executable(), {}, env);
    if (!service.wait_report("loaded", 120s)) {
        std::fprintf(stderr, "the page did not load\n");
        return 1;
    }
    const auto first_command = *service.first_report("loaded") - start;
    run_process(agent_executable(), {"quinsely://auth?token=" + token}, env, 30s);

    const auto started = service.wait_report("started", 60s);
    if (!started) {
        auto failed = service.reports("failed");
        std::fprintf(stderr, "no capture: %s\n", failed.empty() ? "" : failed.front().c_str());
        return 1;
    }
    const auto resource = json::parse(*started)["resourceId"].get<std::string>();
    const double cpu_at_start = cpu_seconds(agent.pid());
    if (!service.wait_report("stopping", std::chrono::seconds(seconds + 60))) return 1;
    const double cpu_at_stop = cpu_seconds(agent.pid());
    const long peak_kb = peak_rss_kb(agent.pid());
    const auto ended = service.wait_report("ended", 120s);
    agent.send(SIGTERM);
    agent.wait(30s);

    const auto probe = run_process(
        "/usr/bin/ffprobe",
        {"-v", "error", "-count_packets", "-select_streams", "v:0", "-of", "json", "-show_entries",
         "stream=nb_read_packets:format=duration", (out / resource / "video.mp4").string()},
        {}, 120s);
    const auto probed = json::parse(probe.out, nullptr, false);
    double video_seconds = 0;
    long frames = 0;
    if (!probed.is_discarded() && probed.contains("format")) {
        video_seconds = std::stod(probed["format"].value("duration", "0"));
        frames = std::stol(probed["streams"][0].value("nb_read_packets", "0"));
    }
    std::printf("start to the page's first command answered: %.0f ms\n",
                std::chrono::duration<double, std::milli>(first_command).count());
    std::printf("1080p30 display capture, %d s asked, %.2f s of video recorded%s\n", seconds,
                video_seconds, ended ? "" : " (no capture-ended)");
    std::printf("  agent peak RSS: %.1f MiB\n", peak_kb / 1024.0);
    std::printf("  agent CPU per second of video: %.3f s\n",
                video_seconds > 0 ? (cpu_at_stop - cpu_at_start) / video_seconds : 0.0);
    std::printf("  frames: %ld recorded, %.0f expected at 30 fps, %ld dropped\n", frames,
                30 * video_seconds, std::max(0L, std::lround(30 * video_seconds) - frames));
    std::error_code ignored;
    fs::remove_all(out, ignored);
    return 0;
}
