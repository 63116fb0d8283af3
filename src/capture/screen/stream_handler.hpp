// The capture stream's sample-buffer output handler: one per output type,
// turning delivered buffers into `CaptureFrame`s on the capture's frame
// channel. It runs on the stream's delivery queues and never waits: pictures
// beyond the capture's video budget are shed, audio never is. A picture whose
// rows carry no padding travels on in the stream's own memory, uncopied.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/figures.hpp"
#include "capture/frame.hpp"
#include "platform/sample_buffer.hpp"
#include "runtime/channel.hpp"

namespace quinsely::capture::screen {

// Microseconds of a rational presentation time: 0 for a timescale below 1 and
// for results outside 0 … 2^64 − 1 (negative times included).
std::uint64_t presentation_time_us(platform::PresentationTime time);

// Audio samples of one sample buffer, converted to 32-bit float. Empty
// `samples` means there was nothing usable.
struct ConvertedAudio {
    std::vector<float> samples;
    std::uint32_t channels = 0;
    std::uint32_t sample_rate = 0;
};
ConvertedAudio convert_audio(const platform::AudioBufferList& list,
                             const std::optional<platform::AudioFormatDescription>& format);

class CaptureHandler {
  public:
    // `output_kind` is "SCREEN", "AUDIO" or "MIC": the output this handler accepts.
    // Pictures delivered and shed are counted in `figures`.
    CaptureHandler(runtime::Sender<CaptureFrame> tx, std::string output_kind, VideoBudget budget,
                   std::shared_ptr<CaptureFigures> figures = std::make_shared<CaptureFigures>());

    // One delivered buffer, taken over and released before returning.
    void did_output_sample_buffer(platform::SampleBuffer buffer, platform::StreamOutputType type);

    const std::string& output_kind() const { return output_kind_; }
    std::uint64_t frames() const { return frames_.load(); }
    std::uint64_t shed() const { return shed_.load(); }

  private:
    bool accepts(platform::StreamOutputType type) const;
    void on_video(platform::SampleBuffer& buffer, std::uint64_t pts_us);
    void on_audio(platform::SampleBuffer& buffer, std::uint64_t pts_us, bool is_mic);

    runtime::Sender<CaptureFrame> tx_;
    std::string output_kind_;
    VideoBudget budget_;
    std::shared_ptr<CaptureFigures> figures_;
    std::atomic<std::uint64_t> frames_{0};
    std::atomic<std::uint64_t> shed_{0};
};

}  // namespace quinsely::capture::screen
