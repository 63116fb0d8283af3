/*
 * Builds a capture stream around a shared `Core`, which is both the stream's state and the
 * `StreamSink` that the backend's `StreamSource` feeds. `create` validates the configuration and
 * gets a source from the desktop. `add_output` fills handler slots while the state is Ready, and
 * `start` moves Ready through Starting to Running. `stop`, or the platform's own ending through
 * `end_with_error`, moves to Ended and trips `stopping`, after which deliveries are dropped.
 * Delegate callbacks are posted to a serial queue, and the core is shared so the running source
 * can keep its sink alive.
 */
#include "platform/capture_stream.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <exception>
#include <mutex>
#include <stop_token>

#include "logging/log.hpp"
#include "platform/serial_queue.hpp"
#include "runtime/task.hpp"

namespace quinsely::platform {
namespace {

constexpr const char* kTarget = "quinsely_desktop::platform::capture_stream";
// Nanoseconds per second, which matches the unit of `host_time_now`'s count.
constexpr std::int32_t kHostTimescale = 1'000'000'000;

}  // namespace

PresentationTime host_time_now() {
    return {std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count(),
            kHostTimescale};
}

// The stream's state, handlers and delegate, whatever backend feeds it.
class CaptureStream::Core final : public StreamSink, public std::enable_shared_from_this<Core> {
  public:
    // Ready to Starting to Running to Ended. Ended is final, and only Ready accepts outputs or a
    // start.
    enum class State { Ready, Starting, Running, Ended };

    Core(std::unique_ptr<StreamSource> s, StreamDelegate d, util::Size size)
        : source(std::move(s)), delegate(std::move(d)), configured_size(size) {}

    bool has_output(StreamOutputType type) const override {
        const auto index = static_cast<std::size_t>(type);
        return index < handlers.size() && handlers[index] != nullptr;
    }

    // Takes no lock: the handlers no longer change once the stream has started. A throwing handler
    // is logged instead of letting the exception escape into the source's delivery thread.
    void deliver(StreamOutputType type, SampleBuffer buffer) override {
        if (stopping.stop_requested()) return;
        const auto index = static_cast<std::size_t>(type);
        if (index >= handlers.size() || !handlers[index]) return;
        try {
            handlers[index](std::move(buffer), type);
        } catch (...) {
            QLOG_ERROR(kTarget, "A capture output handler failed: {}",
                       runtime::detail::describe_exception(std::current_exception()));
        }
    }

    // Only the first ending counts, and a stream still Ready or already Ended ignores it. An
    // ending during Starting is flagged so that `start` leaves the state at Ended. The callback
    // and error are copied into the posted task.
    void end_with_error(Error error) override {
        std::lock_guard lock(mutex);
        if (state != State::Running && state != State::Starting) return;
        if (state == State::Starting) ended_while_starting = true;
        state = State::Ended;
        stopping.request_stop();
        delegate_queue.post([callback = delegate.did_stop_with_error, error = std::move(error)] {
            if (callback) callback(error);
        });
    }

    // Warnings after the ending are dropped, but warnings while Ready or Starting are still
    // posted.
    void report_warning(std::string text) override {
        std::lock_guard lock(mutex);
        if (state == State::Ended) return;
        delegate_queue.post([callback = delegate.did_warn, text = std::move(text)] {
            if (callback) callback(text);
        });
    }

    void report_inactive() override {
        std::lock_guard lock(mutex);
        // One that comes while the stream starts is told once it runs.
        if (state == State::Starting) inactive_while_starting = true;
        if (state != State::Running) return;
        post_inactive();
    }

    // Under `mutex`.
    void post_inactive() {
        delegate_queue.post([callback = delegate.did_become_inactive] {
            if (callback) callback();
        });
    }

    std::stop_token ending() const override { return stopping.get_token(); }

    std::unique_ptr<StreamSource> source;
    StreamDelegate delegate;
    util::Size configured_size;
    std::mutex mutex;
    State state = State::Ready;
    bool ended_while_starting = false;
    bool inactive_while_starting = false;
    std::array<SampleHandler, 3> handlers;  // fixed once the stream starts
    std::stop_source stopping;
    SerialQueue delegate_queue{"capture-delegat"};
};

Result<CaptureStream> CaptureStream::create(ContentFilter filter, StreamConfiguration config,
                                            StreamDelegate delegate,
                                            std::shared_ptr<Desktop> desktop) {
    // Each check returns a message of the form "Invalid stream configuration: …". For example, a
    // width of 0 gives "picture size 0x…", a sample rate of 4000 fails, 44100 passes, and 3
    // channels fail.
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
    return CaptureStream(std::make_shared<Core>(desktop->stream_source(filter, config),
                                                std::move(delegate),
                                                util::Size{config.width, config.height}));
}

CaptureStream::CaptureStream(CaptureStream&&) noexcept = default;

// The current stream is stopped before it is replaced, and its failure (for example, never
// started) is ignored. The self-check keeps a self-move from stopping its own stream.
CaptureStream& CaptureStream::operator=(CaptureStream&& other) noexcept {
    if (this != &other) {
        if (core_) (void)stop();
        core_ = std::move(other.core_);
    }
    return *this;
}

CaptureStream::~CaptureStream() {
    // A moved-from stream has no core to stop, and a stop failure here only means the stream was
    // not running.
    if (core_) (void)stop();
}

Result<void> CaptureStream::add_output(StreamOutputType type, SampleHandler handler) {
    const auto index = static_cast<std::int32_t>(type);
    // Checked as a signed integer, so out-of-range values cast to `StreamOutputType` are rejected
    // before they index `handlers`.
    if (index < 0 || index > 2) return fail(fmt::format("Unknown stream output type {}", index));
    if (!handler) return fail("A stream output needs a handler");
    // Asked outside the stream's lock, which the platform's signals take.
    auto accepted = core_->source->accept_output(type);
    std::lock_guard lock(core_->mutex);
    // The state check comes after the source has answered, so a stream that is no longer Ready
    // reports that first, ahead of any refusal from the source.
    if (core_->state != Core::State::Ready)
        return fail("Outputs can only be added before the stream starts");
    if (!accepted) return accepted;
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
    // The source is never started under the stream's lock: the platform's
    // signals take that lock from their own threads.
    auto started = core.source->start(core_);
    std::lock_guard lock(core.mutex);
    if (!started) {
        // Returns to Ready only when nothing ended the stream during the attempt, so a stop made
        // meanwhile stays final.
        if (core.state == Core::State::Starting) core.state = Core::State::Ready;
        return started;
    }
    if (core.ended_while_starting) return {};  // the delegate hears the ending
    // A stop may come before this answer (from a handler of the first
    // buffers, say): the stream did start, and that stop ended it.
    if (core.state == Core::State::Starting) {
        core.state = Core::State::Running;
        // A report that arrived during Starting is posted now that the stream is Running.
        if (core.inactive_while_starting) core.post_inactive();
    }
    return {};
}

util::Size CaptureStream::picture_size() const {
    // The source's own size once it reports one, otherwise the configured width and height.
    return core_->source->picture_size().value_or(core_->configured_size);
}

Result<void> CaptureStream::stop() {
    auto& core = *core_;
    bool was_running = false;
    {
        std::lock_guard lock(core.mutex);
        // Marks Ended and requests the stop even when the stream was not running, so the cleanup
        // below always happens.
        was_running = core.state == Core::State::Running || core.state == Core::State::Starting;
        core.state = Core::State::Ended;
        core.stopping.request_stop();
    }
    // The source is stopped before the delegate queue is closed, and the failure for a stream that
    // was not running is returned only after both.
    core.source->stop();
    core.delegate_queue.close();
    if (!was_running) return fail("The stream is not running");
    return {};
}

void CaptureStream::inject_error(std::string text) {
    // Goes through the same path as the platform's ending, so it is ignored unless the stream is
    // Starting or Running.
    core_->end_with_error(Error::message(std::move(text)));
}

void CaptureStream::inject_inactive() {
    core_->report_inactive();
}

}  // namespace quinsely::platform
