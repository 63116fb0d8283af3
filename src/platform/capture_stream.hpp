// A screen-capture stream: the content of one filter delivered as sample
// buffers, each output type (screen, system audio, microphone) on a delivery
// thread of its own, and the stream's own ending (an error, or becoming
// inactive) reported to a delegate on a further thread.
//
// Whatever the desktop backend: pictures at the configured size and at most 30
// a second, system audio as two non-interleaved 32-bit float planes, the
// microphone as one. All presentation times are on one host clock (see
// `host_time_now`): pictures in nanoseconds, audio in samples.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "error/error.hpp"
#include "platform/desktop.hpp"
#include "platform/screen_content.hpp"
#include "platform/stream_types.hpp"

namespace quinsely::platform {

class CaptureStream {
  public:
    static constexpr std::uint32_t kMaxFramesPerSecond = 30;
    static constexpr std::uint32_t kAudioBlockFrames = 1024;
    static constexpr std::uint32_t kMaxRowPadding = 4096;

    // Fails for a configuration the platform would refuse (sizes of 0 or above
    // `ScreenContent::kMaxPictureSide`, padding above `kMaxRowPadding`, a
    // sample rate outside 8000…192000, a channel count other than 1 or 2).
    static Result<CaptureStream> create(ContentFilter filter, StreamConfiguration configuration,
                                        StreamDelegate delegate,
                                        std::shared_ptr<Desktop> desktop = system_desktop());
    CaptureStream(CaptureStream&&) noexcept;
    CaptureStream& operator=(CaptureStream&&) noexcept;
    // Releasing a running stream stops it.
    ~CaptureStream();

    // Before `start` only; one handler per output type. The microphone output
    // can be refused by the platform (`kMicrophoneOutputRejected`).
    Result<void> add_output(StreamOutputType type, SampleHandler handler);
    // Blocks until the platform has answered. Fails without screen recording,
    // when the filter's content is gone, or when the platform refuses.
    Result<void> start();
    // The size of the pictures delivered: the configured one, or once started
    // the stream's own where the platform tells a window's size only so.
    util::Size picture_size() const;
    // Blocks until every delivery and delegate thread is idle: no handler or
    // delegate call happens once it has returned. Fails (after the same clean
    // up) when the stream was not running: never started, or already ended.
    Result<void> stop();

    // The platform's own ending, on demand: the delegate hears of it on its thread.
    void inject_error(std::string text);
    void inject_inactive();

    class Core;

  private:
    explicit CaptureStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

}  // namespace quinsely::platform
