// The Linux desktop's display capture at 1920x1080, 30 fps, pinned to two
// cores, on a private Xvfb whose root window changes colour every 100 ms.
//
//   bench_linux_capture_stream [seconds=60]
//
// 1. Frames: pictures delivered against the 30 a second asked for (dropped =
//    the difference), and CPU per second of video of this process.
// 2. Reference: gst-launch-1.0 running ximagesrc with the same settings into
//    the same conversion and scaling, in the same run; the CPU ratio.
// 3. Delay: from painting a new colour (host clock) to the presentation time
//    of the first picture that shows it.
#include <X11/Xlib.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpu.hpp"
#include "platform/capture_stream.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/screen_content.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace {

using namespace quinsely;
using namespace quinsely::platform;
using bench::cpu_seconds;
using bench::pin_to_two_cores;

// Paints the root window one of two colours, flipping every 100 ms, and
// remembers when each flip was made (host clock).
class Painter {
  public:
    explicit Painter(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        thread_ = std::thread([this] { run(); });
    }
    ~Painter() {
        stop_ = true;
        thread_.join();
        XCloseDisplay(display_);
    }
    // Flip times with the red value painted (0 or 255).
    std::vector<std::pair<std::int64_t, int>> flips() {
        std::lock_guard lock(mutex_);
        return flips_;
    }

  private:
    void run() {
        const ::Window root = DefaultRootWindow(display_);
        for (int step = 0; !stop_; ++step) {
            const int red = step % 2 ? 255 : 0;
            XSetWindowBackground(display_, root, static_cast<unsigned long>(red) << 16);
            XClearWindow(display_, root);
            XSync(display_, False);
            {
                std::lock_guard lock(mutex_);
                flips_.emplace_back(host_time_now().value, red);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    ::Display* display_;
    std::atomic<bool> stop_ = false;
    std::mutex mutex_;
    std::vector<std::pair<std::int64_t, int>> flips_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    pin_to_two_cores();
    testing::ChildProcess x_server(
        "/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
    testing::wait_until([&] { return x_server.out_so_far().find('\n') != std::string::npos; });
    const std::string display =
        ":" + x_server.out_so_far().substr(0, x_server.out_so_far().find('\n'));

    auto desktop = LinuxDesktop::open(display);
    if (!desktop) {
        std::fprintf(stderr, "%s\n", desktop.error().text().c_str());
        return 1;
    }
    auto content = ScreenContent(*desktop).shareable_content();
    const auto display_id = content->displays.at(0).id;
    Painter painter(display);

    std::mutex mutex;
    std::vector<std::pair<std::int64_t, int>> pictures;  // time, red at the centre
    StreamConfiguration config;                          // 1920x1080, 30 a second
    auto stream = CaptureStream::create(ContentFilter::display(display_id), config, {}, *desktop);
    (void)stream->add_output(StreamOutputType::Screen, [&](SampleBuffer buffer, StreamOutputType) {
        if (!buffer.pixel_buffer) return;
        auto read = buffer.pixel_buffer->lock_read_only();
        const auto* centre =
            read->base_address() + 540 * buffer.pixel_buffer->bytes_per_row() + 960 * 4;
        std::lock_guard lock(mutex);
        pictures.emplace_back(buffer.presentation_time.value, centre[2]);
    });
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    const auto started = std::chrono::steady_clock::now();
    if (!stream->start()) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    (void)stream->stop();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;

    std::vector<std::pair<std::int64_t, int>> delivered;
    {
        std::lock_guard lock(mutex);
        delivered = pictures;
    }
    const double expected = elapsed * 30;
    std::printf("frames: %zu delivered of %.0f asked for in %.1f s (dropped %.0f)\n",
                delivered.size(), expected, elapsed,
                std::max(0.0, expected - double(delivered.size())));
    std::printf("backend CPU per second of video: %.3f s (painter included)\n", cpu / elapsed);

    // Delay: each flip against the first later picture showing its colour.
    std::vector<double> delays;
    const auto flips = painter.flips();
    for (std::size_t i = 0; i + 1 < flips.size(); ++i) {
        const auto [at, red] = flips[i];
        for (const auto& [time, seen] : delivered) {
            if (time < at || time >= flips[i + 1].first) continue;
            if ((seen > 128) == (red > 128)) {
                delays.push_back((time - at) / 1e6);
                break;
            }
        }
    }
    if (!delays.empty()) {
        std::sort(delays.begin(), delays.end());
        std::printf(
            "delay picture change -> presentation time: median %.1f ms, p95 %.1f ms "
            "(%zu changes)\n",
            delays[delays.size() / 2], delays[delays.size() * 95 / 100], delays.size());
    }

    // The reference: gst-launch with the same source settings and conversion.
    const double children_before = cpu_seconds(RUSAGE_CHILDREN);
    const std::string reference =
        "timeout -s INT " + std::to_string(seconds) +
        " gst-launch-1.0 -q ximagesrc display-name=" + display +
        " use-damage=false show-pointer=true startx=0 starty=0 endx=1919 endy=1079 ! "
        "video/x-raw,framerate=30/1 ! queue max-size-buffers=2 leaky=downstream ! videoconvert ! "
        "videoscale ! video/x-raw,format=BGRA,width=1920,height=1080,pixel-aspect-ratio=1/1 ! "
        "fakesink sync=false > /dev/null 2>&1";
    const auto reference_started = std::chrono::steady_clock::now();
    (void)std::system(reference.c_str());
    const double reference_elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - reference_started).count();
    const double reference_cpu =
        (cpu_seconds(RUSAGE_CHILDREN) - children_before) / reference_elapsed;
    std::printf("gst-launch reference CPU per second: %.3f s; ratio %.2f\n", reference_cpu,
                reference_cpu > 0 ? (cpu / elapsed) / reference_cpu : 0.0);
    return 0;
}
