// The running graph of one capture: the three application sources and the
// encoding graph around them, sized after the first captured frame.
#pragma once

#include <cstdint>
#include <memory>

#include "capture/frame.hpp"
#include "capture/gstreamer/pipeline.hpp"
#include "capture/gstreamer/source.hpp"
#include "error/error.hpp"
#include "runtime/channel.hpp"

namespace quinsely::capture::gstreamer {

// Captures wider than this are scaled down for encoding.
inline constexpr std::uint32_t kMaxEncodedWidth = 1920;
inline constexpr std::uint32_t kMaxBitrateBps = 12'000'000;

// Encoding parameters for a capture of `width` x `height`: at most 1920 wide,
// even sides, 0.1 bit per pixel at 30 fps (capped at 12 Mbit/s), 2 s fragments.
EncodeSettings encode_settings_for(std::uint32_t width, std::uint32_t height);

class GstCaptureSession {
  public:
    // Initialises GStreamer, makes the sources for frames of `width` x `height`
    // and builds the graph (NULL state).
    static Result<GstCaptureSession> create(std::uint32_t width, std::uint32_t height,
                                            ByteCallback on_preview, ByteCallback on_mp4,
                                            ByteCallback on_ogg, PreviewWanted preview_wanted = {});

    // Readies the graph (PAUSED: every element made, nothing timed yet), so
    // that `run` has only to set it going when the first picture comes.
    Result<void> prepare();

    // Plays the graph, pumps `first` and then the rest of `frames` into it, and
    // returns once the graph has drained and the pump has ended, or at the
    // first graph error. The session is used up: the graph is stopped and its
    // callbacks released before this returns. Pictures pushed, dropped and
    // encoded are counted in `figures`.
    Result<void> run(
        CaptureFrame first, runtime::Receiver<CaptureFrame> frames, EventEmitter emit,
        std::shared_ptr<CaptureFigures> figures = std::make_shared<CaptureFigures>()) &&;

    const EncodeSettings& settings() const { return settings_; }

  private:
    GstCaptureSession(std::shared_ptr<VideoSource> video, std::shared_ptr<AudioPusher> sys_audio,
                      std::shared_ptr<AudioPusher> mic_audio, CapturePipeline pipeline,
                      EncodeSettings settings);

    // Declared so that the graph goes first when the session is dropped.
    std::shared_ptr<VideoSource> video_;
    std::shared_ptr<AudioPusher> sys_audio_;
    std::shared_ptr<AudioPusher> mic_audio_;
    CapturePipeline pipeline_;
    EncodeSettings settings_;
};

}  // namespace quinsely::capture::gstreamer
