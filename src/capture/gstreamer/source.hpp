// Where captured media enters the encoding graph: the BGRA video source, the
// two float audio sources with their shared time origin rule, and the frame
// pump that drains the capture's frame channel into them.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/figures.hpp"
#include "capture/frame.hpp"
#include "error/error.hpp"
#include "media_engine/gobject_ptr.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace quinsely::capture::gstreamer {

// Video is dropped once the encoder's input holds this many pictures (2 s at
// 30 a second), whatever their size: the queue stays bounded while the
// encoder is behind, and a short stall of the graph loses nothing. Counted in
// pictures, not in their time span, so a slow source is not cut short.
inline constexpr std::uint32_t kVideoBackpressureFrames = 60;

// The start of a capture is filled with copies of its first picture, for at
// most this long after it: the screen showed that picture until the second.
inline constexpr std::uint64_t kStartFillMaxUs = 1'000'000;

// The presentation times of the copies of the first picture (at `first_us`)
// that fill the wait for the second (at `second_us`) at `fps`: one a frame
// interval apart, each more than half an interval before the second and at
// most kStartFillMaxUs after the first. None when the second comes on time.
std::vector<std::uint64_t> start_fill_times(std::uint64_t first_us, std::uint64_t second_us,
                                            std::uint32_t fps);

// The time origin of one source: the first presentation time it sees.
class PtsOrigin {
  public:
    // Microseconds since the origin (0 for earlier times); the first call sets it.
    std::uint64_t relative(std::uint64_t pts_us);
    // Sets the origin unless one is already set.
    void seed(std::uint64_t pts_us);
    std::optional<std::uint64_t> origin() const;

  private:
    mutable std::mutex mutex_;
    std::optional<std::uint64_t> origin_;
};

// A flow result other than ok, as an error value ("NotLinked", "Flushing" …).
struct FlowError {
    GstFlowReturn flow;
    std::string text() const;
};

// Why a video frame was not pushed.
class PushError {
  public:
    enum class Kind { Backpressure, Other };

    static PushError backpressure(std::uint64_t queued_frames) {
        return PushError(Kind::Backpressure, queued_frames, {});
    }
    static PushError other(std::string message) {
        return PushError(Kind::Other, 0, std::move(message));
    }

    Kind kind() const { return kind_; }
    std::uint64_t queued_frames() const { return queued_frames_; }
    // "Backpressure: {} frames queued", or the message.
    std::string text() const;

  private:
    PushError(Kind kind, std::uint64_t queued, std::string message)
        : kind_(kind), queued_frames_(queued), message_(std::move(message)) {}
    Kind kind_;
    std::uint64_t queued_frames_;
    std::string message_;
};

// The live BGRA source "video_source". Frames move into the graph without a
// copy, in the memory they were captured in. A frame of another size than the
// last one changes the source's caps; the graph scales it.
class VideoSource {
  public:
    // A source for frames of `width` × `height` at `fps`.
    static Result<std::shared_ptr<VideoSource>> create(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t fps);
    // Wraps an existing application source.
    explicit VideoSource(media_engine::GObjectPtr<GstElement> appsrc);

    GstElement* element() const { return appsrc_.get(); }

    std::expected<void, PushError> push_frame(PictureBytes data, std::uint32_t width,
                                              std::uint32_t height, std::uint64_t pts_us);
    // The newest picture pushed, pushed again at `pts_us` in the same memory.
    std::expected<void, PushError> repeat_newest(std::uint64_t pts_us);
    std::uint32_t fps() const { return fps_; }
    std::expected<void, FlowError> end_of_stream();

  private:
    // Refuses a push while the encoder's input is full.
    std::expected<void, PushError> check_room() const;
    std::expected<void, PushError> push_buffer(media_engine::MiniObjectPtr<GstBuffer> buffer,
                                               std::uint64_t pts_us);

    // Sets caps for pictures of `width` × `height` unless they are set already.
    void follow_size(std::uint32_t width, std::uint32_t height);

    media_engine::GObjectPtr<GstElement> appsrc_;
    PtsOrigin origin_;
    // The newest picture pushed, sharing its memory, for repeats.
    media_engine::MiniObjectPtr<GstBuffer> newest_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t fps_ = 30;
};

// A live source of interleaved 32-bit float samples. Its caps are settled
// once: either from creation (`caps_set` true) or by the first block pushed.
class AudioPusher {
  public:
    AudioPusher(media_engine::GObjectPtr<GstElement> appsrc, bool caps_set);

    GstElement* element() const { return appsrc_.get(); }

    // `sample_rate` and `channels` must be at least 1.
    Result<void> push_samples(std::span<const float> samples, std::uint32_t sample_rate,
                              std::uint32_t channels, std::uint64_t pts_us);
    // Sets the time origin unless it has one.
    void seed_base_timestamp(std::uint64_t pts_us);
    std::expected<void, FlowError> end_of_stream();

  private:
    media_engine::GObjectPtr<GstElement> appsrc_;
    PtsOrigin origin_;
    std::atomic<bool> caps_set_;
};

// Sends an event with a JSON payload to the web content (the app handle's emit).
using EventEmitter = std::function<void(std::string_view event, std::string json_payload)>;

// The frames the pump drains: optionally one frame taken early, then the
// channel until it closes; or any generator that returns none at its end.
class FrameSequence {
  public:
    using Generator = std::function<std::optional<CaptureFrame>()>;

    explicit FrameSequence(Generator next) : next_(std::move(next)) {}
    explicit FrameSequence(runtime::Receiver<CaptureFrame> rest);
    FrameSequence(CaptureFrame first, runtime::Receiver<CaptureFrame> rest);

    // The next frame; none once the sequence has ended.
    std::optional<CaptureFrame> next();

  private:
    std::optional<CaptureFrame> first_;
    Generator next_;
};

// Starts the thread that pushes every frame into its source until the
// sequence ends, then puts the last picture again where the sound ends (when
// the sound outlasts it by more than a picture's time) and sends end-of-stream
// to video, system audio and microphone, in that order. "capture-blank" goes
// out through `emit` once the picture has been black for 10 s of frame time.
// What it pushes and drops is counted in `figures`, which are logged every
// 10 s meanwhile; its closing line counts the drops of every stage.
runtime::JoinHandle<void> start_frame_pump(
    FrameSequence frames, EventEmitter emit, std::shared_ptr<VideoSource> video,
    std::shared_ptr<AudioPusher> sys_audio, std::shared_ptr<AudioPusher> mic_audio,
    std::shared_ptr<CaptureFigures> figures = std::make_shared<CaptureFigures>());

}  // namespace quinsely::capture::gstreamer
