// The running screen-capture stream of one capture: the screen picture, the
// system audio and the microphone of a resolved target, delivered as
// `CaptureFrame`s on one frame channel for the capture thread.
#pragma once

#include <memory>
#include <utility>

#include "capture/figures.hpp"
#include "capture/frame.hpp"
#include "capture/screen/targets.hpp"
#include "error/error.hpp"
#include "platform/capture_stream.hpp"
#include "runtime/channel.hpp"
#include "shell/app.hpp"

namespace quinsely::capture::screen {

inline constexpr std::uint32_t kCaptureMaxWidth = 1920;

// The stream configuration of a capture of `width` x `height` points.
platform::StreamConfiguration stream_configuration(std::uint32_t width, std::uint32_t height);

class ScreenCapture {
  public:
    using Started = std::pair<ScreenCapture, runtime::Receiver<CaptureFrame>>;

    // Warns about missing permissions, configures and starts the stream on
    // `target`, and brings a window's application to the front. The stream's
    // own ending (an error, or the captured window gone) asks the capture
    // session to stop. Runs the platform's blocking start on the runtime's
    // blocking pool.
    static Result<Started> start(
        const ResolvedTarget& target, shell::AppHandle app,
        std::shared_ptr<platform::Desktop> desktop = platform::system_desktop());

    // Stops the stream (a refusal is only logged) and releases it, which
    // closes the frame channel.
    static void stop(ScreenCapture capture);

    ScreenCapture(ScreenCapture&&) noexcept = default;
    ScreenCapture& operator=(ScreenCapture&&) noexcept = default;

    // The size of the pictures the stream delivers.
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // Where the stream's handlers count the pictures they deliver and shed.
    const std::shared_ptr<CaptureFigures>& figures() const { return figures_; }

  private:
    ScreenCapture(std::unique_ptr<platform::CaptureStream> stream,
                  std::shared_ptr<CaptureFigures> figures)
        : stream_(std::move(stream)),
          width_(stream_->picture_size().width),
          height_(stream_->picture_size().height),
          figures_(std::move(figures)) {}
    // Released without a stop call when dropped.
    std::unique_ptr<platform::CaptureStream> stream_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::shared_ptr<CaptureFigures> figures_;
};

}  // namespace quinsely::capture::screen
