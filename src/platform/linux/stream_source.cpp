#include "platform/linux/stream_source.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "logging/log.hpp"
#include "media_engine/gobject_ptr.hpp"
#include "platform/linux/sound.hpp"
#include "platform/serial_queue.hpp"
#include "runtime/task.hpp"

namespace quinsely::platform::linux_desktop {
namespace {

constexpr const char* kTarget = "quinsely_desktop::platform::linux::capture";
constexpr auto kWatchInterval = std::chrono::milliseconds(100);

using media_engine::GObjectPtr;
using media_engine::MiniObjectPtr;

std::uint32_t frames_per_second(PresentationTime interval) {
    if (interval.value <= 0 || interval.timescale <= 0) return 30;
    const auto fps = interval.timescale / interval.value;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(fps, 1, 30));
}

// What one output's appsink hands on.
struct Output {
    StreamOutputType type;
    StreamConfiguration config;
    StreamSink* sink = nullptr;  // the source keeps it alive while the pipeline runs
    GstClockTime base_time = 0;
    std::uint64_t delivered = 0;
};

SampleBuffer picture(Output& output, GstBuffer* buffer, std::int64_t host_ns) {
    SampleBuffer sample;
    sample.presentation_time = {host_ns, 1'000'000'000};
    sample.frame_status = static_cast<std::int64_t>(output.delivered == 0 ? FrameStatus::Started
                                                                          : FrameStatus::Complete);
    const auto& c = output.config;
    const std::size_t row = std::size_t{c.width} * 4;
    const std::size_t stride = row + c.row_padding_bytes;
    std::vector<std::uint8_t> bytes(stride * c.height);
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // GStreamer rows of BGRA are 4-byte aligned already: width × 4.
        for (std::uint32_t y = 0; y < c.height && (y + 1) * row <= map.size; ++y) {
            std::memcpy(bytes.data() + y * stride, map.data + y * row, row);
        }
        gst_buffer_unmap(buffer, &map);
    }
    sample.pixel_buffer = PixelBuffer(c.width, c.height, stride, std::move(bytes));
    return sample;
}

SampleBuffer audio(const Output& output, GstBuffer* buffer, std::int64_t host_ns) {
    const bool microphone = output.type == StreamOutputType::Microphone;
    const std::uint32_t channels = microphone ? 1 : output.config.channel_count;
    const std::uint32_t rate = output.config.sample_rate;
    SampleBuffer sample;
    sample.presentation_time = {
        static_cast<std::int64_t>(static_cast<__int128>(host_ns) * rate / 1'000'000'000),
        static_cast<std::int32_t>(rate)};
    AudioBufferList list;
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const std::size_t frames = map.size / (sizeof(float) * channels);
        const auto* in = reinterpret_cast<const float*>(map.data);
        for (std::uint32_t ch = 0; ch < channels; ++ch) {
            std::vector<std::uint8_t> plane(frames * sizeof(float));
            auto* out = reinterpret_cast<float*>(plane.data());
            for (std::size_t i = 0; i < frames; ++i) out[i] = in[i * channels + ch];
            list.buffers.push_back({1, std::move(plane)});
        }
        gst_buffer_unmap(buffer, &map);
    }
    sample.audio_buffers = std::move(list);
    sample.format_description = AudioFormatDescription{
        MediaType::Sound, kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved, 32,
        static_cast<double>(rate)};
    return sample;
}

GstFlowReturn on_sample(GstAppSink* appsink, gpointer data) {
    auto& output = *static_cast<Output*>(data);
    auto sample = MiniObjectPtr<GstSample>::adopt(gst_app_sink_pull_sample(appsink));
    if (!sample) return GST_FLOW_EOS;
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_FLOW_OK;
    // Running time plus the base time is the monotonic clock's own time.
    const auto host_ns = static_cast<std::int64_t>(output.base_time + GST_BUFFER_PTS(buffer));
    SampleBuffer converted = output.type == StreamOutputType::Screen
                                 ? picture(output, buffer, host_ns)
                                 : audio(output, buffer, host_ns);
    ++output.delivered;
    output.sink->deliver(output.type, std::move(converted));
    return GST_FLOW_OK;
}

std::string error_text(GstMessage* message) {
    GError* raw = nullptr;
    gst_message_parse_error(message, &raw, nullptr);
    media_engine::GErrorPtr error(raw);
    return media_engine::error_message(error.get());
}

// One pipeline ending in an appsink named "sink".
class OutputPipeline {
  public:
    static Result<std::unique_ptr<OutputPipeline>> launch(const std::string& description,
                                                          Output output) {
        GError* raw = nullptr;
        auto element = GObjectPtr<GstElement>::adopt(gst_parse_launch(description.c_str(), &raw));
        media_engine::GErrorPtr error(raw);
        if (!element || error) {
            return fail(fmt::format("The capture graph cannot be built: {}",
                                    media_engine::error_message(error.get())));
        }
        auto pipeline = std::unique_ptr<OutputPipeline>(new OutputPipeline(std::move(element)));
        pipeline->output_ = std::make_unique<Output>(output);
        return pipeline;
    }
    ~OutputPipeline() { halt(); }

    Result<void> play() {
        // One clock for every output: the system's monotonic one.
        auto clock = GObjectPtr<GstClock>::adopt(gst_system_clock_obtain());
        gst_pipeline_use_clock(GST_PIPELINE(pipeline_.get()), clock.get());
        auto sink =
            GObjectPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "sink"));
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &on_sample;
        // Pictures start at the base time, fixed before PLAYING.
        gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
        gst_element_set_start_time(pipeline_.get(), GST_CLOCK_TIME_NONE);
        gst_element_set_base_time(pipeline_.get(), gst_clock_get_time(clock.get()));
        output_->base_time = gst_element_get_base_time(pipeline_.get());
        gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, output_.get(), nullptr);
        if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE ||
            gst_element_get_state(pipeline_.get(), nullptr, nullptr, 5 * GST_SECOND) ==
                GST_STATE_CHANGE_FAILURE) {
            std::string why = "the capture graph did not start";
            if (auto message = pop(GST_MESSAGE_ERROR, 0)) why = error_text(message.get());
            halt();
            return fail(why);
        }
        return {};
    }

    void set_sink(StreamSink* sink) { output_->sink = sink; }

    MiniObjectPtr<GstMessage> pop(int types, GstClockTime timeout) {
        auto bus = GObjectPtr<GstBus>::adopt(gst_element_get_bus(pipeline_.get()));
        return MiniObjectPtr<GstMessage>::adopt(
            gst_bus_timed_pop_filtered(bus.get(), timeout, static_cast<GstMessageType>(types)));
    }

    void halt() { gst_element_set_state(pipeline_.get(), GST_STATE_NULL); }

  private:
    explicit OutputPipeline(GObjectPtr<GstElement> pipeline) : pipeline_(std::move(pipeline)) {}
    GObjectPtr<GstElement> pipeline_;
    std::unique_ptr<Output> output_;
};

class LinuxStreamSource final : public StreamSource {
  public:
    LinuxStreamSource(ContentFilter filter, StreamConfiguration config,
                      std::function<Result<XCaptureArea>()> locate, std::function<bool()> exists)
        : filter_(filter),
          config_(config),
          locate_(std::move(locate)),
          exists_(std::move(exists)) {}
    ~LinuxStreamSource() override { stop(); }

    Result<void> accept_output(StreamOutputType) override { return {}; }

    Result<void> start(std::shared_ptr<StreamSink> sink) override {
        gst_init(nullptr, nullptr);
        auto area = locate_();
        if (!area) return std::unexpected(area.error());
        sink_ = sink;

        auto video = OutputPipeline::launch(video_description(*area),
                                            Output{StreamOutputType::Screen, config_});
        if (!video) return std::unexpected(video.error());
        (*video)->set_sink(sink.get());
        if (auto played = (*video)->play(); !played) {
            sink_.reset();
            return played;
        }
        pipelines_.push_back(std::move(*video));

        if (config_.captures_audio && sink->has_output(StreamOutputType::Audio)) {
            add_audio(StreamOutputType::Audio, kSystemAudioDevice, config_.channel_count, *sink);
        }
        if (config_.captures_microphone && sink->has_output(StreamOutputType::Microphone)) {
            add_audio(StreamOutputType::Microphone, kMicrophoneDevice, 1, *sink);
        }
        watcher_ = std::thread([this, stop = sink->ending()] {
            runtime::detail::name_current_thread("capture-watch");
            watch(stop);
        });
        return {};
    }

    void stop() override {
        halting_ = true;
        if (watcher_.joinable()) join_unless_self(watcher_);
        pipelines_.clear();  // each halts: no appsink call once it is gone
        sink_.reset();
    }

  private:
    std::string video_description(const XCaptureArea& area) const {
        std::string source =
            fmt::format("ximagesrc display-name=\"{}\" use-damage=false show-pointer={}",
                        area.display_name, config_.shows_cursor ? "true" : "false");
        if (!area.source.empty()) {
            source = area.source;
        } else if (area.xid != 0) {
            source += fmt::format(" xid={}", area.xid);
        } else {
            source += fmt::format(" startx={} starty={} endx={} endy={}", area.x, area.y,
                                  area.x + std::int64_t{area.width} - 1,
                                  area.y + std::int64_t{area.height} - 1);
        }
        return fmt::format(
            "{} ! video/x-raw,framerate={}/1 ! queue max-size-buffers=2 leaky=downstream ! "
            "videoconvert ! videoscale ! "
            "video/x-raw,format=BGRA,width={},height={},pixel-aspect-ratio=1/1 ! "
            "appsink name=sink sync=false max-buffers=4 drop=true",
            source, frames_per_second(config_.minimum_frame_interval), config_.width,
            config_.height);
    }

    void add_audio(StreamOutputType type, const char* device, std::uint32_t channels,
                   StreamSink& sink) {
        const char* what = type == StreamOutputType::Audio ? "system audio" : "microphone";
        if (!sound_source_answers(device)) {
            QLOG_WARN(kTarget, "No sound server answers for the {} ({}): capturing without it",
                      what, device);
            return;
        }
        const auto description = fmt::format(
            "pulsesrc device={} latency-time=20000 ! audioconvert ! audioresample ! "
            "audio/x-raw,format=F32LE,layout=interleaved,rate={},channels={} ! "
            "appsink name=sink sync=false",
            device, config_.sample_rate, channels);
        auto pipeline = OutputPipeline::launch(description, Output{type, config_});
        if (!pipeline) {
            QLOG_WARN(kTarget, "The {} cannot be captured: {}", what, pipeline.error().text());
            return;
        }
        (*pipeline)->set_sink(&sink);
        if (auto played = (*pipeline)->play(); !played) {
            QLOG_WARN(kTarget, "The {} cannot be captured: {}", what, played.error().text());
            return;
        }
        pipelines_.push_back(std::move(*pipeline));
    }

    // Ends the stream on a pipeline's error or when the captured window goes.
    void watch(std::stop_token stop) {
        while (!stop.stop_requested() && !halting_) {
            for (auto& pipeline : pipelines_) {
                auto message = pipeline->pop(GST_MESSAGE_ERROR | GST_MESSAGE_EOS, 0);
                if (!message) continue;
                if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
                    sink_->end_with_error(Error::message(error_text(message.get())));
                } else {
                    sink_->end_with_error(Error::message(std::string(kContentUnavailable)));
                }
                return;
            }
            if (filter_.kind == ContentFilter::Kind::Window && !exists_()) {
                sink_->end_with_error(Error::message(std::string(kContentUnavailable)));
                return;
            }
            std::this_thread::sleep_for(kWatchInterval);
        }
    }

    ContentFilter filter_;
    StreamConfiguration config_;
    std::function<Result<XCaptureArea>()> locate_;
    std::function<bool()> exists_;
    std::shared_ptr<StreamSink> sink_;
    std::vector<std::unique_ptr<OutputPipeline>> pipelines_;
    std::atomic<bool> halting_ = false;
    std::thread watcher_;
};

}  // namespace

std::unique_ptr<StreamSource> make_stream_source(ContentFilter filter, StreamConfiguration config,
                                                 std::function<Result<XCaptureArea>()> locate,
                                                 std::function<bool()> exists) {
    return std::make_unique<LinuxStreamSource>(filter, config, std::move(locate),
                                               std::move(exists));
}

}  // namespace quinsely::platform::linux_desktop
