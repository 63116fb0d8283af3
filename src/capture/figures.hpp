// What one capture counts on its way from the stream to the upload, and the
// log line that reports it every 10 seconds while the capture runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quinsely::capture {

// Shared by the stream's handlers, the frame pump, the encoding graph and the
// segmenters of one capture. Every figure only grows, by atomic add.
struct CaptureFigures {
    std::atomic<std::uint64_t> captured{0};              // pictures the stream delivered
    std::atomic<std::uint64_t> shed_in_flight{0};        // dropped: frame channel over budget
    std::atomic<std::uint64_t> dropped_encoder_full{0};  // dropped: the encoder's input full
    std::atomic<std::uint64_t> refused{0};               // dropped: refused by the graph
    std::atomic<std::uint64_t> pushed{0};                // handed to the encoder
    std::atomic<std::uint64_t> encoded{0};               // pictures out of the encoder
    std::atomic<std::uint64_t> audio_blocks{0};
    std::atomic<std::uint64_t> audio_late{0};    // blocks that came far behind the picture
    std::atomic<std::uint64_t> upload_bytes{0};  // encoded bytes handed to the upload tracks

    std::uint64_t dropped() const {
        return shed_in_flight.load() + dropped_encoder_full.load() + refused.load();
    }
    // "captured 300, encoded 290, dropped 3 (frame channel 1, encoder full 2,
    // refused 0), audio late 0 of 470 blocks, 1200 bytes to upload"
    std::string summary() const;
};

// Logs the figures at Info once per period of its clock; `tick` is cheap
// enough to call on every frame.
class FigureLog {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kPeriod{10};

    explicit FigureLog(
        std::shared_ptr<const CaptureFigures> figures,
        Clock clock = [] { return std::chrono::steady_clock::now(); });

    // True (and the figures logged) when a period has passed since the start
    // or the last report.
    bool tick();

  private:
    std::shared_ptr<const CaptureFigures> figures_;
    Clock clock_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace quinsely::capture
