// Captured frames as they travel from the capture stream's output handlers to
// the capture thread, the byte budget that bounds captured pictures in flight,
// and the small picture measurements made on the way (mean colour, black watch).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace quinsely::capture {

// At most this many bytes of captured pictures wait between the handlers and
// the encoder; exactly the limit still admits.
inline constexpr std::uint64_t kVideoBudgetLimit = 134217728;  // 128 MiB

class BudgetGuard;

// Bytes of captured pictures in flight for one capture. Copies share the one
// counter; it changes only by atomic add and subtract.
class VideoBudget {
  public:
    VideoBudget() : counter_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

    std::uint64_t in_flight() const { return counter_->load(); }

    // Adds `bytes` when the total stays within the limit and returns the guard
    // that gives them back; none (and the counter unchanged) otherwise.
    std::optional<BudgetGuard> try_admit(std::uint64_t bytes) const;

  private:
    std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// Returns its bytes to the budget when destroyed, wherever the frame ends.
// A default guard belongs to no budget.
class BudgetGuard {
  public:
    BudgetGuard() = default;
    BudgetGuard(BudgetGuard&& other) noexcept
        : counter_(std::move(other.counter_)), bytes_(std::exchange(other.bytes_, 0)) {}
    BudgetGuard& operator=(BudgetGuard&& other) noexcept {
        if (this != &other) {
            release();
            counter_ = std::move(other.counter_);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    BudgetGuard(const BudgetGuard&) = delete;
    BudgetGuard& operator=(const BudgetGuard&) = delete;
    ~BudgetGuard() { release(); }

    std::uint64_t bytes() const { return bytes_; }

  private:
    friend class VideoBudget;
    BudgetGuard(std::shared_ptr<std::atomic<std::uint64_t>> counter, std::uint64_t bytes)
        : counter_(std::move(counter)), bytes_(bytes) {}
    void release() {
        if (counter_) counter_->fetch_sub(bytes_);
        counter_.reset();
        bytes_ = 0;
    }

    std::shared_ptr<std::atomic<std::uint64_t>> counter_;
    std::uint64_t bytes_ = 0;
};

// A picture's bytes: owned, or the memory the capture delivered, kept alive by
// its owner, so a picture travels from the stream to the encoder uncopied.
class PictureBytes {
  public:
    PictureBytes() = default;
    PictureBytes(std::vector<std::uint8_t> bytes) {  // NOLINT(google-explicit-constructor)
        auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
        bytes_ = {owned->data(), owned->size()};
        owner_ = std::move(owned);
    }
    PictureBytes(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner)
        : bytes_(bytes), owner_(std::move(owner)) {}

    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
    std::uint8_t back() const { return bytes_.back(); }
    auto begin() const { return bytes_.begin(); }
    auto end() const { return bytes_.end(); }
    operator std::span<const std::uint8_t>() const { return bytes_; }  // NOLINT
    const std::shared_ptr<const void>& owner() const { return owner_; }

  private:
    std::span<const std::uint8_t> bytes_;
    std::shared_ptr<const void> owner_;
};

// One captured unit on the frame channel.
struct CaptureFrame {
    // A picture as 32-bit BGRA, rows one after the other without padding
    // (at least width × height × 4 bytes).
    struct Video {
        PictureBytes data;
        BudgetGuard guard;
        std::uint64_t pts_us = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    // A block of 32-bit float samples, interleaved when there are two channels.
    struct Audio {
        std::vector<float> samples;
        std::uint64_t pts_us = 0;
        std::uint32_t sample_rate = 0;
        std::uint32_t channels = 0;
        bool is_mic = false;
    };

    CaptureFrame(Video video) : value(std::move(video)) {}
    CaptureFrame(Audio audio) : value(std::move(audio)) {}

    bool is_video() const { return std::holds_alternative<Video>(value); }
    Video* video() { return std::get_if<Video>(&value); }
    Audio* audio() { return std::get_if<Audio>(&value); }

    std::variant<Video, Audio> value;
};

// Copies `rows` rows of `row_bytes` bytes that start every `stride` bytes into
// one block without padding. Never reads past `source`: bytes a short source
// lacks stay zero.
std::vector<std::uint8_t> pack_bgra_rows(std::span<const std::uint8_t> source,
                                         std::size_t row_bytes, std::size_t stride,
                                         std::size_t rows);

// Sampled means of blue, green, red and alpha (about 4096 pixels for any
// picture of 16 KiB or more); all 0 for fewer than 4 bytes.
std::array<std::uint8_t, 4> mean_bgra(std::span<const std::uint8_t> bgra);

// Notices a picture that stays black for 10 seconds of frame time. At most one
// frame per second of frame time is examined, and the report is made once.
class BlankWatch {
  public:
    // True exactly once: on the examined frame that completes 10 s of black.
    bool observe(std::span<const std::uint8_t> bgra, std::uint64_t now_us);

  private:
    std::optional<std::uint64_t> last_check_;
    std::optional<std::uint64_t> blank_since_;
    bool reported_ = false;
};

}  // namespace quinsely::capture
