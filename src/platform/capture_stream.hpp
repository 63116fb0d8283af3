// A screen-capture stream: the content of one filter delivered as sample
// buffers, each output type (screen, system audio, microphone) on a delivery
// thread of its own, and the stream's own ending (an error, or becoming
// inactive) reported to a delegate on a further thread.
//
// The simulated stream paces itself on the real clock: pictures of the moving
// test picture at the configured size and at most 30 a second, system audio
// as two non-interleaved 32-bit float planes, the microphone as one, in blocks
// of 1024 frames. All presentation times are on one host clock (see
// `host_time_now`): pictures in nanoseconds, audio in samples.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "error/error.hpp"
#include "platform/desktop.hpp"
#include "platform/sample_buffer.hpp"
#include "platform/screen_content.hpp"

namespace quinsely::platform {

struct StreamConfiguration {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    // Pictures come no closer together than this; anything shorter than
    // 1/30 s (or not a positive time) means 30 a second.
    PresentationTime minimum_frame_interval{1, 30};
    // Bytes after each picture row, as the platform's row alignment leaves them.
    std::uint32_t row_padding_bytes = 0;
    bool captures_audio = false;
    bool captures_microphone = false;
    std::uint32_t sample_rate = 48000;
    std::uint32_t channel_count = 2;  // of the system audio; the microphone is mono
};

// Called on the output's delivery thread, one buffer at a time.
using SampleHandler = std::function<void(SampleBuffer buffer, StreamOutputType type)>;

// Called on the stream's delegate thread. After an error the stream delivers
// nothing more; becoming inactive only reports.
struct StreamDelegate {
    std::function<void(const Error& error)> did_stop_with_error;
    std::function<void()> did_become_inactive;
};

// Now on the clock that presentation times use, in nanoseconds.
PresentationTime host_time_now();

inline constexpr std::string_view kMicrophoneOutputRejected =
    "The microphone output is not available";
inline constexpr std::string_view kScreenRecordingRevoked =
    "Screen recording permission was withdrawn";

class CaptureStream {
  public:
    static constexpr std::uint32_t kMaxFramesPerSecond = 30;
    static constexpr std::uint32_t kAudioBlockFrames = 1024;
    static constexpr std::uint32_t kMaxRowPadding = 4096;

    // Fails for a configuration the platform would refuse (sizes of 0 or above
    // `ScreenContent::kMaxPictureSide`, padding above `kMaxRowPadding`, a
    // sample rate outside 8000…192000, a channel count other than 1 or 2).
    static Result<CaptureStream> create(
        ContentFilter filter, StreamConfiguration configuration, StreamDelegate delegate,
        std::shared_ptr<SimulatedDesktop> desktop = system_desktop());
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
    // Blocks until every delivery and delegate thread is idle: no handler or
    // delegate call happens once it has returned. Fails (after the same clean
    // up) when the stream was not running: never started, or already ended.
    Result<void> stop();

    // The platform's own ending, on demand: the delegate hears of it on its thread.
    void inject_error(std::string text);
    void inject_inactive();

    struct Core;

  private:
    explicit CaptureStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

}  // namespace quinsely::platform
