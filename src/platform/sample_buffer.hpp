// What a screen-capture stream delivers per output: a sample buffer with its
// presentation time and either a picture or a list of audio buffers. Plain
// values that the (simulated) capture stream fills and the output handlers read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quinsely::platform {

// The output a stream delivers a buffer for. Any other number may arrive and
// must be tolerated by the receiver.
enum class StreamOutputType : std::int32_t {
    Screen = 0,
    Audio = 1,
    Microphone = 2,
};

// A rational time: `value` / `timescale` seconds.
struct PresentationTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
};

// Values of the per-frame status attachment of a screen buffer. The attachment
// carries a raw number: values outside this list are possible.
enum class FrameStatus : std::int64_t {
    Complete = 0,
    Idle = 1,
    Blank = 2,
    Suspended = 3,
    Started = 4,
    Stopped = 5,
};

// A picture in memory: bytes the buffer owns, or memory another owner (the
// platform's own frame) keeps alive for as long as any copy of the buffer
// lives, so a picture can be handed on without copying it. The data size is
// always the size of the stored bytes, so a reader that stays within
// `data_size()` never reads past the picture.
class PixelBuffer {
  public:
    PixelBuffer() = default;
    PixelBuffer(std::size_t width, std::size_t height, std::size_t bytes_per_row,
                std::vector<std::uint8_t> bytes, bool planar = false)
        : width_(width), height_(height), bytes_per_row_(bytes_per_row), planar_(planar) {
        auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
        bytes_ = {owned->data(), owned->size()};
        owner_ = std::move(owned);
    }
    PixelBuffer(std::size_t width, std::size_t height, std::size_t bytes_per_row,
                std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner)
        : width_(width),
          height_(height),
          bytes_per_row_(bytes_per_row),
          bytes_(bytes),
          owner_(std::move(owner)) {}

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::size_t bytes_per_row() const { return bytes_per_row_; }
    bool is_planar() const { return planar_; }
    std::size_t data_size() const { return bytes_.size(); }
    // What keeps the bytes alive: hold it to keep reading them after the
    // buffer is gone.
    const std::shared_ptr<const void>& owner() const { return owner_; }

    // The base address, readable while the lock lives. Locking can fail on the
    // platform; `fail_locks` makes it fail here.
    class ReadLock {
      public:
        const std::uint8_t* base_address() const { return bytes_.data(); }
        std::span<const std::uint8_t> bytes(std::size_t count) const { return bytes_.first(count); }

      private:
        friend class PixelBuffer;
        explicit ReadLock(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
        std::span<const std::uint8_t> bytes_;
    };
    std::optional<ReadLock> lock_read_only() const {
        if (fail_locks_) return std::nullopt;
        return ReadLock(bytes_);
    }
    void fail_locks(bool fail = true) { fail_locks_ = fail; }

  private:
    std::size_t width_ = 0;
    std::size_t height_ = 0;
    std::size_t bytes_per_row_ = 0;
    bool planar_ = false;
    bool fail_locks_ = false;
    std::span<const std::uint8_t> bytes_;
    std::shared_ptr<const void> owner_;
};

// One buffer of an audio buffer list. No data stands for a null data pointer;
// the byte size is the size of the stored bytes.
struct AudioBuffer {
    std::uint32_t channels = 1;
    std::optional<std::vector<std::uint8_t>> data;

    std::size_t byte_size() const { return data ? data->size() : 0; }
};

struct AudioBufferList {
    std::vector<AudioBuffer> buffers;
};

enum class MediaType { Sound, Video, Other };

// Bit of `AudioFormatDescription::format_flags`: samples are floating point.
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
// Other flags a description may carry; the capture reads only IsFloat.
inline constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

struct AudioFormatDescription {
    MediaType media_type = MediaType::Sound;
    std::uint32_t format_flags = 0;
    std::uint32_t bits_per_channel = 0;
    double sample_rate = 0.0;
};

// One delivered sample buffer. A screen buffer carries a pixel buffer (and
// usually a frame status); an audio buffer carries a buffer list and a format
// description. `audio_buffers` empty means the list cannot be taken.
struct SampleBuffer {
    PresentationTime presentation_time;
    std::optional<std::int64_t> frame_status;
    std::optional<PixelBuffer> pixel_buffer;
    std::optional<AudioBufferList> audio_buffers;
    std::optional<AudioFormatDescription> format_description;
};

}  // namespace quinsely::platform
