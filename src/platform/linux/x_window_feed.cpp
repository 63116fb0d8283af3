#include "platform/linux/x_window_feed.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "logging/log.hpp"
#include "platform/capture_stream.hpp"
#include "platform/linux/x_window_pixels.hpp"
#include "platform/screen_types.hpp"
#include "platform/serial_queue.hpp"
#include "runtime/task.hpp"

namespace quinsely::platform::linux_desktop {
namespace {

constexpr const char* kTarget = "quinsely_desktop::platform::linux::window_capture";

// What the thread shares with the feed that owns it; kept alive by both, so a
// feed released from its own thread (a handler stopping the stream) lets the
// thread end on its own.
struct PumpState {
    std::unique_ptr<XWindowPixels> pixels;
    std::shared_ptr<StreamSink> sink;
    StreamConfiguration config;
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable_any wake;

    void run() {
        using Clock = std::chrono::steady_clock;
        const auto interval = std::chrono::nanoseconds(1'000'000'000) /
                              frames_per_second(config.minimum_frame_interval);
        const std::size_t stride = std::size_t{config.width} * 4 + config.row_padding_bytes;
        const std::stop_token ending = sink->ending();
        bool hidden_told = false;
        std::uint64_t delivered = 0;
        auto next = Clock::now();
        // A late frame is not made up for: the next one comes on time.
        const auto wait_for_next = [&] {
            next = std::max(next + interval, Clock::now());
            std::unique_lock lock(mutex);
            wake.wait_until(lock, stop.get_token(), next, [] { return false; });
        };
        while (!stop.stop_requested() && !ending.stop_requested()) {
            const WindowState state = pixels->refresh();
            if (state == WindowState::Closed) {
                QLOG_INFO(kTarget, "The captured window was destroyed");
                sink->end_with_error(Error::message(std::string(kContentUnavailable)));
                return;
            }
            if (state == WindowState::Hidden && !hidden_told) {
                QLOG_INFO(kTarget, "The captured window is hidden: its last picture holds");
                sink->report_inactive();
            }
            hidden_told = state == WindowState::Hidden;
            // A hidden window reads as its last pixels (its pixmap stays
            // named). One that has not been viewable since the capture began
            // has none: no picture comes, so a window hidden before the start
            // fails as one that never paints, instead of recording black.
            std::vector<std::uint8_t> bytes(stride * config.height);
            if (!pixels->read(bytes.data(), stride) && delivered == 0) {
                wait_for_next();
                continue;
            }

            SampleBuffer sample;
            sample.presentation_time = host_time_now();
            sample.frame_status = static_cast<std::int64_t>(delivered == 0 ? FrameStatus::Started
                                                                           : FrameStatus::Complete);
            sample.pixel_buffer =
                PixelBuffer(config.width, config.height, stride, std::move(bytes));
            sink->deliver(StreamOutputType::Screen, std::move(sample));
            ++delivered;
            wait_for_next();
        }
    }
};

}  // namespace

class XWindowFeed::Pump {
  public:
    explicit Pump(std::shared_ptr<PumpState> state)
        : state_(state), thread_([state] {
              runtime::detail::name_current_thread("window-capture");
              state->run();
          }) {}
    ~Pump() {
        state_->stop.request_stop();
        join_unless_self(thread_);
    }

  private:
    std::shared_ptr<PumpState> state_;
    std::thread thread_;
};

XWindowFeed::XWindowFeed(std::unique_ptr<Pump> pump) : pump_(std::move(pump)) {}
XWindowFeed::~XWindowFeed() = default;

Result<std::unique_ptr<XWindowFeed>> XWindowFeed::start(const XCaptureArea& area,
                                                        const StreamConfiguration& config,
                                                        std::shared_ptr<StreamSink> sink) {
    auto pixels = XWindowPixels::open(area.display_name, area.xid, config.width, config.height,
                                      config.shows_cursor);
    if (!pixels) return std::unexpected(pixels.error());
    auto state = std::make_shared<PumpState>();
    state->pixels = std::move(*pixels);
    state->sink = std::move(sink);
    state->config = config;
    QLOG_INFO(kTarget, "Capturing window {} through Composite at {}x{}", area.xid, config.width,
              config.height);
    return std::unique_ptr<XWindowFeed>(new XWindowFeed(std::make_unique<Pump>(std::move(state))));
}

}  // namespace quinsely::platform::linux_desktop
