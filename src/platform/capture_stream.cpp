#include "platform/capture_stream.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <numbers>
#include <stop_token>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "platform/serial_queue.hpp"
#include "platform/simulated_desktop.hpp"
#include "platform/test_picture.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quinsely::platform {
namespace {

constexpr const char* kTarget = "quinsely_desktop::platform::capture_stream";
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int32_t kHostTimescale = 1'000'000'000;

std::int64_t host_nanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Nanoseconds between pictures: the configured interval, never below 1/30 s.
std::int64_t frame_interval_ns(PresentationTime interval) {
    constexpr std::int64_t fastest = kNanosPerSecond / CaptureStream::kMaxFramesPerSecond;
    if (interval.value <= 0 || interval.timescale <= 0) return fastest;
    const __int128 ns =
        static_cast<__int128>(interval.value) * kNanosPerSecond / interval.timescale;
    if (ns < fastest) return fastest;
    // A day between pictures is as good as never; it also keeps the sums in range.
    return static_cast<std::int64_t>(std::min<__int128>(ns, 86'400 * kNanosPerSecond));
}

std::vector<std::uint8_t> float_bytes(const std::vector<float>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// Audio of the simulated sources: a steady tone per channel.
struct Tone {
    double frequency;
    float amplitude;
};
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

}  // namespace

PresentationTime host_time_now() {
    return {host_nanos(), kHostTimescale};
}

struct CaptureStream::Core : std::enable_shared_from_this<Core> {
    enum class State { Ready, Starting, Running, Ended };

    std::shared_ptr<SimulatedDesktop> desktop;
    ContentFilter filter;
    StreamConfiguration config;
    StreamDelegate delegate;

    std::mutex mutex;
    State state = State::Ready;
    std::array<SampleHandler, 3> handlers;  // fixed once the stream starts
    std::vector<std::thread> threads;
    std::stop_source ending;
    SimulatedDesktop::StreamSubscription subscription;
    SerialQueue delegate_queue{"capture-delegat"};

    Core(std::shared_ptr<SimulatedDesktop> d, ContentFilter f, StreamConfiguration c,
         StreamDelegate g)
        : desktop(std::move(d)), filter(f), config(c), delegate(std::move(g)) {}

    // Why the stream cannot go on (or start) on this desktop, if it cannot.
    std::optional<std::string> why_unavailable(const DesktopSnapshot& snapshot) const {
        if (!snapshot.model().permissions.screen_recording) {
            return std::string(kScreenRecordingNotGranted);
        }
        const bool present = filter.kind == ContentFilter::Kind::Window
                                 ? snapshot.window(filter.id) != nullptr
                                 : snapshot.display(filter.id) != nullptr;
        if (!present) return std::string(kContentUnavailable);
        return std::nullopt;
    }

    // The platform ends the stream: no more buffers, the delegate hears why.
    void end_with_error(Error error) {
        std::lock_guard lock(mutex);
        if (state != State::Running) return;
        state = State::Ended;
        ending.request_stop();
        delegate_queue.post([callback = delegate.did_stop_with_error, error = std::move(error)] {
            if (callback) callback(error);
        });
    }

    void report_inactive() {
        std::lock_guard lock(mutex);
        if (state != State::Running) return;
        delegate_queue.post([callback = delegate.did_become_inactive] {
            if (callback) callback();
        });
    }

    void deliver(StreamOutputType type, SampleBuffer buffer) {
        const auto& handler = handlers[static_cast<std::size_t>(type)];
        if (!handler) return;
        try {
            handler(std::move(buffer), type);
        } catch (...) {
            QLOG_ERROR(kTarget, "A capture output handler failed: {}",
                       runtime::detail::describe_exception(std::current_exception()));
        }
    }

    // False when the stream has to end because its content or permission went.
    bool still_available(std::stop_token stop) {
        const auto snapshot = desktop->snapshot();
        if (auto why = why_unavailable(*snapshot)) {
            if (!stop.stop_requested()) {
                const bool revoked = !snapshot->model().permissions.screen_recording;
                end_with_error(Error::message(revoked ? std::string(kScreenRecordingRevoked)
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
        if (filter.kind == ContentFilter::Kind::Window) {
            const Window* window = snapshot.window(filter.id);
            blank = window && window->blank;
            if (window && !window->on_screen) {
                // Nothing to show: the platform says so instead of sending a picture.
                buffer.frame_status = static_cast<std::int64_t>(FrameStatus::Idle);
                return buffer;
            }
        } else if (const Display* display = snapshot.display(filter.id)) {
            blank = display->blank;
        }
        const FrameStatus status = index == 0 ? FrameStatus::Started : FrameStatus::Complete;
        buffer.frame_status = static_cast<std::int64_t>(status);
        const std::size_t bytes_per_row = std::size_t{config.width} * 4 + config.row_padding_bytes;
        std::vector<std::uint8_t> bytes(bytes_per_row * config.height);
        draw_test_picture(bytes, config.width, config.height, bytes_per_row, index, filter.id,
                          blank);
        buffer.pixel_buffer =
            PixelBuffer(config.width, config.height, bytes_per_row, std::move(bytes));
        return buffer;
    }

    void run_screen(std::stop_token stop) {
        const auto interval =
            std::chrono::nanoseconds(frame_interval_ns(config.minimum_frame_interval));
        auto next = std::chrono::steady_clock::now();
        for (std::uint64_t index = 0; !stop.stop_requested(); ++index) {
            if (!still_available(stop)) return;
            if (handlers[0]) {
                deliver(StreamOutputType::Screen, picture(*desktop->snapshot(), index));
            }
            next += interval;
            const auto now = std::chrono::steady_clock::now();
            // A slow handler delays the next picture rather than causing a burst.
            if (next < now) next = now;
            if (!runtime::real_clock()->sleep_for(next - now, stop)) return;
        }
    }

    void run_audio(StreamOutputType type, std::stop_token stop) {
        const std::uint32_t rate = config.sample_rate;
        const bool microphone = type == StreamOutputType::Microphone;
        const std::int64_t start_ns = host_nanos();
        // The same instant on the host clock, counted in samples.
        const std::int64_t start_sample =
            static_cast<std::int64_t>(static_cast<__int128>(start_ns) * rate / kNanosPerSecond);
        const auto started = std::chrono::steady_clock::now();
        for (std::int64_t delivered = 0; !stop.stop_requested(); delivered += kAudioBlockFrames) {
            if (!still_available(stop)) return;
            const auto snapshot = desktop->snapshot();
            // Without the user's consent the microphone stays silent: nothing arrives.
            if (!microphone ||
                snapshot->model().permissions.microphone == MicrophoneAuthorization::Authorized) {
                deliver(type, audio_block(microphone, start_sample + delivered, delivered));
            }
            const auto due =
                started +
                std::chrono::nanoseconds(static_cast<std::int64_t>(
                    static_cast<__int128>(delivered + kAudioBlockFrames) * kNanosPerSecond / rate));
            const auto now = std::chrono::steady_clock::now();
            if (due > now && !runtime::real_clock()->sleep_for(due - now, stop)) return;
        }
    }

    SampleBuffer audio_block(bool microphone, std::int64_t host_sample,
                             std::int64_t stream_sample) const {
        const std::uint32_t rate = config.sample_rate;
        SampleBuffer buffer;
        buffer.presentation_time = {host_sample, static_cast<std::int32_t>(rate)};
        AudioBufferList list;
        if (microphone) {
            list.buffers.push_back(
                {1, float_bytes(tone_block(kMicrophoneTone, stream_sample, rate))});
        } else {
            for (std::uint32_t channel = 0; channel < config.channel_count; ++channel) {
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

    void spawn(const char* name, void (*body)(Core&, std::stop_token)) {
        threads.emplace_back([self = shared_from_this(), stop = ending.get_token(), name, body] {
            runtime::detail::name_current_thread(name);
            body(*self, stop);
        });
    }
};

Result<CaptureStream> CaptureStream::create(ContentFilter filter, StreamConfiguration config,
                                            StreamDelegate delegate,
                                            std::shared_ptr<SimulatedDesktop> desktop) {
    const auto invalid = [](std::string what) {
        return fail(fmt::format("Invalid stream configuration: {}", what));
    };
    if (config.width == 0 || config.height == 0 || config.width > ScreenContent::kMaxPictureSide ||
        config.height > ScreenContent::kMaxPictureSide) {
        return invalid(fmt::format("picture size {}x{}", config.width, config.height));
    }
    if (config.row_padding_bytes > kMaxRowPadding) {
        return invalid(fmt::format("row padding of {} bytes", config.row_padding_bytes));
    }
    if (config.sample_rate < 8000 || config.sample_rate > 192000) {
        return invalid(fmt::format("sample rate {}", config.sample_rate));
    }
    if (config.channel_count < 1 || config.channel_count > 2) {
        return invalid(fmt::format("{} audio channels", config.channel_count));
    }
    return CaptureStream(
        std::make_shared<Core>(std::move(desktop), filter, config, std::move(delegate)));
}

CaptureStream::CaptureStream(CaptureStream&&) noexcept = default;

CaptureStream& CaptureStream::operator=(CaptureStream&& other) noexcept {
    if (this != &other) {
        if (core_) (void)stop();
        core_ = std::move(other.core_);
    }
    return *this;
}

CaptureStream::~CaptureStream() {
    if (core_) (void)stop();
}

Result<void> CaptureStream::add_output(StreamOutputType type, SampleHandler handler) {
    const auto index = static_cast<std::int32_t>(type);
    if (index < 0 || index > 2) return fail(fmt::format("Unknown stream output type {}", index));
    if (!handler) return fail("A stream output needs a handler");
    const bool rejected =
        type == StreamOutputType::Microphone &&
        core_->desktop->snapshot()->model().capture_faults.reject_microphone_output;
    std::lock_guard lock(core_->mutex);
    if (core_->state != Core::State::Ready)
        return fail("Outputs can only be added before the stream starts");
    if (rejected) return fail(std::string(kMicrophoneOutputRejected));
    auto& slot = core_->handlers[static_cast<std::size_t>(index)];
    if (slot) return fail("The stream already has an output of this type");
    slot = std::move(handler);
    return {};
}

Result<void> CaptureStream::start() {
    auto& core = *core_;
    {
        std::lock_guard lock(core.mutex);
        if (core.state != Core::State::Ready) return fail("The stream has already been started");
        core.state = Core::State::Starting;
    }
    // The desktop is never asked while the stream's lock is held (its signals
    // take that lock under the desktop's own).
    const auto snapshot = core.desktop->snapshot();
    std::optional<std::string> refusal = core.why_unavailable(*snapshot);
    if (!refusal) refusal = snapshot->model().capture_faults.start_error;
    if (refusal) {
        std::lock_guard lock(core.mutex);
        if (core.state == Core::State::Starting) core.state = Core::State::Ready;
        return fail(std::move(*refusal));
    }
    auto subscription = core.desktop->subscribe_streams(
        [weak = std::weak_ptr<Core>(core_)](const StreamSignal& signal) {
            auto self = weak.lock();
            if (!self) return;
            if (signal.kind == StreamSignal::Kind::Error) {
                self->end_with_error(Error::message(signal.text));
            } else {
                self->report_inactive();
            }
        });

    std::lock_guard lock(core.mutex);
    if (core.state != Core::State::Starting) return fail("The stream was stopped while starting");
    core.state = Core::State::Running;
    core.subscription = std::move(subscription);
    core.spawn("capture-screen", [](Core& c, std::stop_token stop) { c.run_screen(stop); });
    if (core.config.captures_audio && core.handlers[1]) {
        core.spawn("capture-audio", [](Core& c, std::stop_token stop) {
            c.run_audio(StreamOutputType::Audio, stop);
        });
    }
    if (core.config.captures_microphone && core.handlers[2]) {
        core.spawn("capture-mic", [](Core& c, std::stop_token stop) {
            c.run_audio(StreamOutputType::Microphone, stop);
        });
    }
    return {};
}

Result<void> CaptureStream::stop() {
    auto& core = *core_;
    std::vector<std::thread> threads;
    SimulatedDesktop::StreamSubscription subscription;
    bool was_running = false;
    {
        std::lock_guard lock(core.mutex);
        was_running = core.state == Core::State::Running;
        core.state = Core::State::Ended;
        core.ending.request_stop();
        threads = std::move(core.threads);
        subscription = std::move(core.subscription);
    }
    subscription.reset();
    for (auto& thread : threads) join_unless_self(thread);
    core.delegate_queue.close();
    if (!was_running) return fail("The stream is not running");
    return {};
}

void CaptureStream::inject_error(std::string text) {
    core_->end_with_error(Error::message(std::move(text)));
}

void CaptureStream::inject_inactive() {
    core_->report_inactive();
}

}  // namespace quinsely::platform
