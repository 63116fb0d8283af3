// Cost of the simulated capture stream at 1080p30 with system audio and
// microphone: pictures and audio blocks delivered, and CPU time per second of
// capture (the stream's own share of what a capture costs on Linux).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "platform/capture_stream.hpp"
#include "platform/simulated/simulated_desktop.hpp"

namespace {

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](timeval t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main() {
    using namespace quinsely::platform;
    auto desktop = std::make_shared<SimulatedDesktop>();
    StreamConfiguration config;  // 1920×1080, 30 a second
    config.captures_audio = true;
    config.captures_microphone = true;
    auto stream = CaptureStream::create(ContentFilter::display(1), config, {}, desktop);
    if (!stream) return 1;
    std::atomic<int> counts[3] = {0, 0, 0};
    for (auto type :
         {StreamOutputType::Screen, StreamOutputType::Audio, StreamOutputType::Microphone}) {
        (void)stream->add_output(
            type, [&](SampleBuffer, StreamOutputType t) { ++counts[static_cast<int>(t)]; });
    }
    constexpr double kSeconds = 3;
    const double cpu_before = cpu_seconds();
    if (!stream->start()) return 1;
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    (void)stream->stop();
    const double cpu = cpu_seconds() - cpu_before;
    std::printf(
        "pictures/s %.1f  system audio blocks/s %.1f  mic blocks/s %.1f  CPU %.1f%% of a core\n",
        counts[0] / kSeconds, counts[1] / kSeconds, counts[2] / kSeconds, 100 * cpu / kSeconds);
    return 0;
}
