// The agent's recording path against the plain pipeline a user could run
// instead, side by side on a private Xvfb (1920x1080) that shows a moving test
// picture, each pinned to the same two cores, with a private sound server:
//
//   bench_linux_recording [seconds=60] [quiet|stress|mic]
//
//   quiet   nothing else runs
//   stress  beside `stress-ng --cpu 4` (unpinned)
//   mic     the microphone is PulseAudio's sine source, which hands over its
//           samples in large blocks seconds apart
//
// Agent: the Linux capture stream, the stream handlers, the frame pump and
// the encoding graph in this process, pictures counted out of the encoder.
// Plain: gst-launch-1.0 ximagesrc → x264enc (the agent's settings) with both
// sound sources mixed into Opus → mp4mux, frames counted in its file.
// Printed: frames kept (of 30 a second) and CPU per second of video of each,
// and the CPU ratio agent / plain. The load average is printed first: the
// figures mean little on a machine that other work saturates.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/figures.hpp"
#include "capture/gstreamer/session.hpp"
#include "capture/gstreamer/thread.hpp"
#include "capture/screen/stream.hpp"
#include "capture/screen/stream_handler.hpp"
#include "cpu.hpp"
#include "platform/capture_stream.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/linux/sound.hpp"
#include "platform/screen_content.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace {

using namespace quinsely;
using bench::cpu_seconds;
namespace fs = std::filesystem;

// A private PulseAudio: a null sink as the output (its monitor is the system
// audio), a microphone that is either a steady tone played into a second
// null sink or the irregular sine source.
class SoundServer {
  public:
    SoundServer(const fs::path& root, bool irregular_microphone) {
        fs::create_directories(root / "home");
        fs::create_directories(root / "runtime");
        fs::permissions(root / "runtime", fs::perms::owner_all);
        const auto socket = root / "native";
        std::ofstream script(root / "server.pa");
        script << "load-module module-native-protocol-unix auth-anonymous=1 socket="
               << socket.string() << "\n"
               << "load-module module-null-sink sink_name=out\n"
               << "load-module module-null-sink sink_name=mic\n"
               << "load-module module-sine-source source_name=irregular rate=48000 "
                  "frequency=440\n"
               << "set-default-sink out\n"
               << "set-default-source " << (irregular_microphone ? "irregular" : "mic.monitor")
               << "\n";
        script.close();
        server_ = std::make_unique<testing::ChildProcess>(
            "/usr/bin/pulseaudio",
            std::vector<std::string>{"--daemonize=no", "--exit-idle-time=-1", "--system=false",
                                     "-n", "-F", (root / "server.pa").string()},
            std::map<std::string, std::optional<std::string>>{
                {"HOME", (root / "home").string()},
                {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                {"DISPLAY", std::nullopt}});
        setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
        testing::wait_until([] {
            return platform::linux_desktop::sound_source_answers(
                platform::linux_desktop::kMicrophoneDevice);
        });
        for (const char* sink : {"out", "mic"}) {
            players_.push_back(std::make_unique<testing::ChildProcess>(
                "/usr/bin/gst-launch-1.0",
                std::vector<std::string>{"-q", "audiotestsrc", "is-live=true", "volume=0.3", "!",
                                         "pulsesink", std::string("device=") + sink}));
        }
    }

  private:
    std::unique_ptr<testing::ChildProcess> server_;
    std::vector<std::unique_ptr<testing::ChildProcess>> players_;
};

struct Outcome {
    double frames_kept = 0;  // of 30 a second
    double cpu_per_second = 0;
};

Outcome record_with_agent(const std::shared_ptr<platform::LinuxDesktop>& desktop, int seconds) {
    auto content = platform::ScreenContent(desktop).shareable_content();
    const auto config = capture::screen::stream_configuration(1920, 1080);
    auto [tx, rx] = runtime::channel<capture::CaptureFrame>();
    auto figures = std::make_shared<capture::CaptureFigures>();
    capture::VideoBudget budget;
    auto created = platform::CaptureStream::create(
        platform::ContentFilter::display(content->displays.at(0).id), config, {}, desktop);
    if (!created) return {};
    auto stream = std::make_unique<platform::CaptureStream>(std::move(*created));
    const std::pair<platform::StreamOutputType, const char*> outputs[] = {
        {platform::StreamOutputType::Screen, "SCREEN"},
        {platform::StreamOutputType::Audio, "AUDIO"},
        {platform::StreamOutputType::Microphone, "MIC"}};
    for (const auto& [type, kind] : outputs) {
        auto handler = std::make_shared<capture::screen::CaptureHandler>(tx, kind, budget, figures);
        (void)stream->add_output(type,
                                 [handler](platform::SampleBuffer b, platform::StreamOutputType t) {
                                     handler->did_output_sample_buffer(std::move(b), t);
                                 });
    }
    { auto release = std::move(tx); }
    std::atomic<std::uint64_t> mp4_bytes = 0;
    auto on_mp4 = capture::gstreamer::make_byte_callback(
        [&](std::span<const std::uint8_t> bytes, bool) { mp4_bytes += bytes.size(); });
    auto ignore =
        capture::gstreamer::make_byte_callback([](std::span<const std::uint8_t>, bool) {});

    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    const auto started = std::chrono::steady_clock::now();
    auto session = capture::gstreamer::GstCaptureSession::create(config.width, config.height,
                                                                 ignore, on_mp4, ignore);
    (void)session->prepare();
    (void)stream->start();
    std::thread graph([&] {
        auto first = capture::gstreamer::first_video_frame(rx);
        if (first) (void)std::move(*session).run(std::move(*first), std::move(rx), {}, figures);
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    (void)stream->stop();
    stream.reset();
    graph.join();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("agent: %s; %.1f MB of MP4\n", figures->summary().c_str(), mp4_bytes / 1e6);
    return {double(figures->encoded.load()) / (30.0 * seconds),
            (cpu_seconds(RUSAGE_SELF) - cpu_before) / std::min<double>(elapsed, seconds)};
}

// The devices the agent records, as the sound server names them: its
// `@DEFAULT_MONITOR@` alias reaches PipeWire's server as the default input.
std::pair<std::string, std::string> plain_sound_devices() {
    std::pair<std::string, std::string> devices{"@DEFAULT_MONITOR@", "@DEFAULT_SOURCE@"};
    auto server = platform::linux_desktop::SoundServer::connect();
    if (!server) return devices;
    if (auto named = (*server)->defaults()) {
        if (named->system_audio) devices.first = *named->system_audio;
        if (named->microphone) devices.second = *named->microphone;
    }
    return devices;
}

Outcome record_plainly(const std::string& display, int seconds, const fs::path& file) {
    const auto settings = capture::gstreamer::encode_settings_for(1920, 1080);
    const auto [system_audio, microphone] = plain_sound_devices();
    const std::string command =
        "timeout -s INT " + std::to_string(seconds) +
        " gst-launch-1.0 -q -e ximagesrc display-name=" + display +
        " use-damage=false show-pointer=false startx=0 starty=0 endx=1919 endy=1079 ! "
        "video/x-raw,framerate=30/1 ! queue ! videoconvert ! video/x-raw,format=I420 ! "
        "x264enc bitrate=" +
        std::to_string(settings.bitrate_kbps) +
        " tune=zerolatency bframes=0 key-int-max=60 speed-preset=superfast "
        "option-string=scenecut=0 ! h264parse ! queue ! mux. "
        "pulsesrc device=" +
        system_audio +
        " ! audioconvert ! audioresample ! "
        "audio/x-raw,format=F32LE,rate=48000,channels=2 ! mix. "
        "pulsesrc device=" +
        microphone +
        " ! audioconvert ! audioresample ! "
        "audio/x-raw,format=F32LE,rate=48000,channels=2 ! mix. "
        "audiomixer name=mix ! audioconvert ! opusenc ! queue ! mux. "
        "mp4mux name=mux fragment-duration=2000 ! filesink location=" +
        file.string() + " > /dev/null 2>&1";
    const double before = cpu_seconds(RUSAGE_CHILDREN);
    (void)std::system(command.c_str());
    const double cpu = cpu_seconds(RUSAGE_CHILDREN) - before;
    const std::string count =
        "ffprobe -v error -select_streams v:0 -count_packets -show_entries "
        "stream=nb_read_packets -of csv=p=0 " +
        file.string();
    double packets = 0;
    if (FILE* pipe = popen(count.c_str(), "r")) {
        if (std::fscanf(pipe, "%lf", &packets) != 1) packets = 0;
        pclose(pipe);
    }
    std::printf("plain: %.0f frames in its file\n", packets);
    return {packets / (30.0 * seconds), cpu / seconds};
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const std::string mode = argc > 2 ? argv[2] : "quiet";
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("mode %s, %d s, load average %.1f %.1f %.1f on %ld cores\n", mode.c_str(), seconds,
                load[0], load[1], load[2], sysconf(_SC_NPROCESSORS_ONLN));

    std::string pattern = (fs::temp_directory_path() / "quinsely-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    const fs::path root = pattern;
    int status = 0;
    {
        testing::ChildProcess x_server("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0",
                                                         "1920x1080x24", "-nolisten", "tcp"});
        testing::wait_until([&] { return x_server.out_so_far().find('\n') != std::string::npos; });
        const std::string display =
            ":" + x_server.out_so_far().substr(0, x_server.out_so_far().find('\n'));
        // The moving picture and the stress run on the cores the recorders leave.
        testing::ChildProcess painter(
            "/usr/bin/gst-launch-1.0",
            {"-q", "videotestsrc", "is-live=true", "pattern=smpte", "horizontal-speed=8", "!",
             "video/x-raw,width=1920,height=1080,framerate=30/1", "!", "ximagesink",
             "display=" + display, "sync=false"});
        std::unique_ptr<testing::ChildProcess> stress;
        if (mode == "stress") {
            stress = std::make_unique<testing::ChildProcess>(
                "/usr/bin/stress-ng",
                std::vector<std::string>{"--cpu", "4", "--quiet", "--timeout",
                                         std::to_string(3 * seconds + 30) + "s"});
        }
        SoundServer sound(root / "sound", mode == "mic");
        bench::pin_to_two_cores();

        auto desktop = platform::LinuxDesktop::open(display);
        if (!desktop) {
            std::fprintf(stderr, "%s\n", desktop.error().text().c_str());
            status = 1;
        } else {
            const Outcome agent = record_with_agent(*desktop, seconds);
            const Outcome plain = record_plainly(display, seconds, root / "plain.mp4");
            std::printf("frames kept: agent %.1f %%, plain %.1f %%\n", 100 * agent.frames_kept,
                        100 * plain.frames_kept);
            std::printf(
                "CPU per second of video: agent %.3f s, plain %.3f s, ratio %.2f\n",
                agent.cpu_per_second, plain.cpu_per_second,
                plain.cpu_per_second > 0 ? agent.cpu_per_second / plain.cpu_per_second : 0.0);
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
