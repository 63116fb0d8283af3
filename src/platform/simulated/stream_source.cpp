// The simulated desktop's capture streams: each output on a thread of its own,
// paced on the real clock, pictures of the moving test picture and steady
// tones, ended by the desktop's signals or when the content goes away.
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/capture_stream.hpp"
#include "platform/serial_queue.hpp"
#include "platform/simulated/simulated_desktop.hpp"
#include "platform/test_picture.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quinsely::platform {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t host_nanos() {
    // The raw host time value, used by run_audio as nanoseconds.
    const auto now = host_time_now();
    return now.value;
}

// Nanoseconds between pictures: the configured interval, never below 1/30 s.
std::int64_t frame_interval_ns(PresentationTime interval) {
    constexpr std::int64_t fastest = kNanosPerSecond / CaptureStream::kMaxFramesPerSecond;
    // A zero or negative value or timescale falls back to the fastest rate.
    if (interval.value <= 0 || interval.timescale <= 0) return fastest;
    // The 128-bit product keeps value times 10^9 from overflowing; {1, 10} gives 100,000,000 ns,
    // while results below `fastest` are raised to it.
    const __int128 ns =
        static_cast<__int128>(interval.value) * kNanosPerSecond / interval.timescale;
    if (ns < fastest) return fastest;
    // A day between pictures is as good as never; it also keeps the sums in range.
    return static_cast<std::int64_t>(std::min<__int128>(ns, 86'400 * kNanosPerSecond));
}

std::vector<std::uint8_t> float_bytes(const std::vector<float>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
    // Raw bytes in host order, four per sample.
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// Audio of the simulated sources: a steady tone per channel.
struct Tone {
    double frequency;
    float amplitude;
};
// Indexed by channel: channel 0 plays 440 Hz, channel 1 plays 660 Hz.
constexpr std::array<Tone, 2> kSystemTones{{{440.0, 0.25f}, {660.0, 0.25f}}};
constexpr Tone kMicrophoneTone{330.0, 0.1f};

std::vector<float> tone_block(Tone tone, std::int64_t first_sample, std::uint32_t rate) {
    std::vector<float> samples(CaptureStream::kAudioBlockFrames);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The phase restarts each second so that doubles stay exact over long runs.
        const auto n = (first_sample + static_cast<std::int64_t>(i)) % rate;
        samples[i] = tone.amplitude *
                     static_cast<float>(std::sin(2 * std::numbers::pi * tone.frequency * n / rate));
    }
    return samples;
}

class SimulatedStreamSource final : public StreamSource {
  public:
    SimulatedStreamSource(std::shared_ptr<SimulatedDesktop> desktop, ContentFilter filter,
                          StreamConfiguration config)
        : desktop_(std::move(desktop)), filter_(filter), config_(config) {}
    ~SimulatedStreamSource() override { stop(); }

    Result<void> accept_output(StreamOutputType type) override {
        // Only microphone outputs can be rejected, and only through the model's capture fault
        // flag.
        if (type == StreamOutputType::Microphone &&
            desktop_->snapshot()->model().capture_faults.reject_microphone_output) {
            return fail(std::string(kMicrophoneOutputRejected));
        }
        return {};
    }

    Result<void> start(std::shared_ptr<StreamSink> sink) override {
        const auto snapshot = desktop_->snapshot();
        std::optional<std::string> refusal = why_unavailable(*snapshot);
        // An unavailable content or permission wins over a configured start error.
        if (!refusal) refusal = snapshot->model().capture_faults.start_error;
        if (refusal) return fail(std::move(*refusal));

        // The weak pointer keeps the subscription from holding the sink alive; once the sink is
        // gone signals are dropped.
        subscription_ = desktop_->subscribe_streams(
            [weak = std::weak_ptr<StreamSink>(sink)](const StreamSignal& signal) {
                auto target = weak.lock();
                if (!target) return;
                if (signal.kind == StreamSignal::Kind::Error) {
                    target->end_with_error(Error::message(signal.text));
                } else {
                    target->report_inactive();
                }
            });
        // The screen thread starts even without a Screen output, since it is the one that keeps
        // checking availability.
        spawn("capture-screen", sink, [this](StreamSink& s) { run_screen(s); });
        if (config_.captures_audio && sink->has_output(StreamOutputType::Audio)) {
            spawn("capture-audio", sink,
                  [this](StreamSink& s) { run_audio(StreamOutputType::Audio, s); });
        }
        if (config_.captures_microphone && sink->has_output(StreamOutputType::Microphone)) {
            spawn("capture-mic", sink,
                  [this](StreamSink& s) { run_audio(StreamOutputType::Microphone, s); });
        }
        return {};
    }

    void stop() override {
        // Dropping the subscription first keeps signals from reaching the sink while the threads
        // are joined.
        subscription_.reset();
        for (auto& thread : threads_) join_unless_self(thread);
        threads_.clear();
    }

  private:
    // Why the stream cannot go on (or start) on this desktop, if it cannot.
    std::optional<std::string> why_unavailable(const DesktopSnapshot& snapshot) const {
        // Permission is checked before presence, so with both missing the permission text wins.
        if (!snapshot.model().permissions.screen_recording) {
            return std::string(kScreenRecordingNotGranted);
        }
        const bool present = filter_.kind == ContentFilter::Kind::Window
                                 ? snapshot.window(filter_.id) != nullptr
                                 : snapshot.display(filter_.id) != nullptr;
        if (!present) return std::string(kContentUnavailable);
        return std::nullopt;
    }

    // False when the stream has to end because its content or permission went.
    bool still_available(StreamSink& sink) {
        const auto snapshot = desktop_->snapshot();
        if (auto why = why_unavailable(*snapshot)) {
            // A sink already ending gets no error; the loop simply returns.
            if (!sink.ending().stop_requested()) {
                // Losing permission mid-stream is reported as revoked, unlike the not-granted
                // refusal at start.
                const bool revoked = !snapshot->model().permissions.screen_recording;
                sink.end_with_error(Error::message(revoked ? std::string(kScreenRecordingRevoked)
                                                           : std::move(*why)));
            }
            return false;
        }
        return true;
    }

    SampleBuffer picture(const DesktopSnapshot& snapshot, std::uint64_t index) const {
        SampleBuffer buffer;
        buffer.presentation_time = host_time_now();
        bool blank = false;
        if (filter_.kind == ContentFilter::Kind::Window) {
            const Window* window = snapshot.window(filter_.id);
            // A window missing from this snapshot draws as not blank; still_available ends the
            // stream on the next round.
            blank = window && window->blank;
            if (window && !window->on_screen) {
                // Nothing to show: the platform says so instead of sending a picture.
                buffer.frame_status = static_cast<std::int64_t>(FrameStatus::Idle);
                return buffer;
            }
        } else if (const Display* display = snapshot.display(filter_.id)) {
            blank = display->blank;
        }
        // Idle rounds still advance the index, so only the first round can be marked Started.
        const FrameStatus status = index == 0 ? FrameStatus::Started : FrameStatus::Complete;
        buffer.frame_status = static_cast<std::int64_t>(status);
        const std::size_t bytes_per_row =
            std::size_t{config_.width} * 4 + config_.row_padding_bytes;
        std::vector<std::uint8_t> bytes(bytes_per_row * config_.height);
        draw_test_picture(bytes, config_.width, config_.height, bytes_per_row, index, filter_.id,
                          blank);
        buffer.pixel_buffer =
            PixelBuffer(config_.width, config_.height, bytes_per_row, std::move(bytes));
        return buffer;
    }

    void run_screen(StreamSink& sink) {
        const auto stop = sink.ending();
        const auto interval =
            std::chrono::nanoseconds(frame_interval_ns(config_.minimum_frame_interval));
        auto next = std::chrono::steady_clock::now();
        // The index advances even without a Screen output, so picture numbers follow elapsed
        // rounds.
        for (std::uint64_t index = 0; !stop.stop_requested(); ++index) {
            if (!still_available(sink)) return;
            if (sink.has_output(StreamOutputType::Screen)) {
                sink.deliver(StreamOutputType::Screen, picture(*desktop_->snapshot(), index));
            }
            // With 100 ms intervals and a handler taking 250 ms, next falls behind now and is
            // reset to now, so the sleep is zero.
            next += interval;
            const auto now = std::chrono::steady_clock::now();
            // A slow handler delays the next picture rather than causing a burst.
            if (next < now) next = now;
            // A false result from the sleep ends the thread.
            if (!runtime::real_clock()->sleep_for(next - now, stop)) return;
        }
    }

    void run_audio(StreamOutputType type, StreamSink& sink) {
        const auto stop = sink.ending();
        const std::uint32_t rate = config_.sample_rate;
        const bool microphone = type == StreamOutputType::Microphone;
        const std::int64_t start_ns = host_nanos();
        // The same instant on the host clock, counted in samples.
        const std::int64_t start_sample =
            static_cast<std::int64_t>(static_cast<__int128>(start_ns) * rate / kNanosPerSecond);
        const auto started = std::chrono::steady_clock::now();
        // `delivered` grows even while the microphone is silent, so timestamps stay continuous
        // once it is authorised.
        for (std::int64_t delivered = 0; !stop.stop_requested();
             delivered += CaptureStream::kAudioBlockFrames) {
            if (!still_available(sink)) return;
            const auto snapshot = desktop_->snapshot();
            // Without the user's consent the microphone stays silent: nothing arrives.
            if (!microphone ||
                snapshot->model().permissions.microphone == MicrophoneAuthorization::Authorized) {
                sink.deliver(type, audio_block(microphone, start_sample + delivered, delivered));
            }
            // Due times are counted from `started` by total samples, so rounding does not build
            // up: n samples at 48,000 Hz are due n/48,000 s after the start.
            const auto due =
                started + std::chrono::nanoseconds(static_cast<std::int64_t>(
                              static_cast<__int128>(delivered + CaptureStream::kAudioBlockFrames) *
                              kNanosPerSecond / rate));
            const auto now = std::chrono::steady_clock::now();
            // When behind schedule, the next block goes out without sleeping, to catch up.
            if (due > now && !runtime::real_clock()->sleep_for(due - now, stop)) return;
        }
    }

    SampleBuffer audio_block(bool microphone, std::int64_t host_sample,
                             std::int64_t stream_sample) const {
        const std::uint32_t rate = config_.sample_rate;
        SampleBuffer buffer;
        // Timestamps count samples at a timescale equal to the rate, anchored on the host clock's
        // start.
        buffer.presentation_time = {host_sample, static_cast<std::int32_t>(rate)};
        AudioBufferList list;
        // The microphone gets one mono buffer; system audio gets one buffer per channel,
        // non-interleaved.
        if (microphone) {
            list.buffers.push_back(
                {1, float_bytes(tone_block(kMicrophoneTone, stream_sample, rate))});
        } else {
            for (std::uint32_t channel = 0; channel < config_.channel_count; ++channel) {
                list.buffers.push_back(
                    {1, float_bytes(tone_block(kSystemTones[channel], stream_sample, rate))});
            }
        }
        buffer.audio_buffers = std::move(list);
        buffer.format_description = AudioFormatDescription{
            MediaType::Sound, kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved, 32,
            static_cast<double>(rate)};
        return buffer;
    }

    // The thread keeps the sink alive until it ends; the source outlives it
    // (`stop` joins it).
    template <typename Body>
    void spawn(const char* name, std::shared_ptr<StreamSink> sink, Body body) {
        // The lambda captures `this`, the thread name pointer and a copy of the body.
        threads_.emplace_back([sink = std::move(sink), name, body] {
            runtime::detail::name_current_thread(name);
            body(*sink);
        });
    }

    std::shared_ptr<SimulatedDesktop> desktop_;
    ContentFilter filter_;
    StreamConfiguration config_;
    SimulatedDesktop::StreamSubscription subscription_;
    std::vector<std::thread> threads_;
};

}  // namespace

std::unique_ptr<StreamSource> SimulatedDesktop::stream_source(
    const ContentFilter& filter, const StreamConfiguration& configuration) {
    // The source holds a shared pointer to the desktop, taken from this desktop's own shared
    // ownership.
    return std::make_unique<SimulatedStreamSource>(
        std::static_pointer_cast<SimulatedDesktop>(shared_from_this()), filter, configuration);
}

}  // namespace quinsely::platform
