#include "platform/linux/stream_source.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <pulse/def.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "logging/log.hpp"
#include "media_engine/gobject_ptr.hpp"
#include "platform/linux/sound.hpp"
#include "platform/linux/whole_pictures.hpp"
#include "platform/linux/x_window_feed.hpp"
#include "platform/serial_queue.hpp"
#include "runtime/task.hpp"

namespace quinsely::platform::linux_desktop {
namespace {

constexpr const char* kTarget = "quinsely_desktop::platform::linux::capture";
constexpr auto kWatchInterval = std::chrono::milliseconds(100);
// Every output's end hands each buffer on from the streaming thread as it
// comes: no queue to drop from. The picture's output starts once its first
// picture has come; a sound output does not wait for its first block, which
// an irregular source may hold back for seconds.
constexpr const char* kPictureSink = "appsink name=sink sync=false";
constexpr const char* kSoundSink = "appsink name=sink sync=false async=false";

using media_engine::GObjectPtr;
using media_engine::MiniObjectPtr;

// An output's pipeline, stopped (NULL) once nothing holds it: pictures handed
// on in the pipeline's own buffers hold it, since those buffers must go back
// to their source while it still has its display connection.
struct PipelineHold {
    explicit PipelineHold(GObjectPtr<GstElement> element) : pipeline(std::move(element)) {}
    ~PipelineHold() { gst_element_set_state(pipeline.get(), GST_STATE_NULL); }
    PipelineHold(const PipelineHold&) = delete;
    PipelineHold& operator=(const PipelineHold&) = delete;
    GObjectPtr<GstElement> pipeline;
};

// What one output's appsink hands on.
struct Output {
    Output(StreamOutputType t, const StreamConfiguration& c, std::shared_ptr<const PipelineHold> h)
        : type(t), config(c), hold(std::move(h)) {}
    StreamOutputType type;
    StreamConfiguration config;
    std::shared_ptr<const PipelineHold> hold;
    // Held while a buffer is handed on; `sink` is none once the output is
    // halted. Recursive: a handler may stop the stream it is called from.
    std::recursive_mutex mutex;
    StreamSink* sink = nullptr;  // the source keeps it alive while the pipeline runs
    GstClockTime base_time = 0;
    std::uint64_t delivered = 0;
};

// A delivered picture's buffer, mapped for reading for as long as anyone
// holds the picture.
class MappedPicture {
  public:
    static std::shared_ptr<const MappedPicture> map(GstBuffer* buffer,
                                                    std::shared_ptr<const PipelineHold> hold) {
        auto mapped = std::shared_ptr<MappedPicture>(
            new MappedPicture(std::move(hold), MiniObjectPtr<GstBuffer>::share(buffer)));
        if (!gst_buffer_map(buffer, &mapped->map_, GST_MAP_READ)) return nullptr;
        mapped->mapped_ = true;
        return mapped;
    }
    ~MappedPicture() {
        if (mapped_) gst_buffer_unmap(buffer_.get(), &map_);
    }
    std::span<const std::uint8_t> bytes() const { return {map_.data, map_.size}; }

  private:
    MappedPicture(std::shared_ptr<const PipelineHold> hold, MiniObjectPtr<GstBuffer> buffer)
        : hold_(std::move(hold)), buffer_(std::move(buffer)) {}
    // Declared first: the buffer goes back before the pipeline may stop.
    std::shared_ptr<const PipelineHold> hold_;
    MiniObjectPtr<GstBuffer> buffer_;
    GstMapInfo map_{};
    bool mapped_ = false;
};

// The picture as delivered: the graph's own buffer handed on uncopied, or,
// when the stream asks for padded rows, copied row by row into them.
SampleBuffer picture(Output& output, GstBuffer* buffer, std::int64_t host_ns) {
    SampleBuffer sample;
    sample.presentation_time = {host_ns, 1'000'000'000};
    sample.frame_status = static_cast<std::int64_t>(output.delivered == 0 ? FrameStatus::Started
                                                                          : FrameStatus::Complete);
    const auto& c = output.config;
    const std::size_t row = std::size_t{c.width} * 4;
    const std::size_t stride = row + c.row_padding_bytes;
    auto mapped = MappedPicture::map(buffer, output.hold);
    if (!mapped) {
        sample.pixel_buffer = PixelBuffer(c.width, c.height, stride, std::vector<std::uint8_t>());
        return sample;
    }
    const auto bytes = mapped->bytes();
    if (c.row_padding_bytes == 0) {
        // GStreamer rows of BGRx are 4-byte aligned already: width × 4.
        sample.pixel_buffer =
            PixelBuffer(c.width, c.height, stride,
                        bytes.first(std::min(bytes.size(), row * c.height)), std::move(mapped));
        return sample;
    }
    std::vector<std::uint8_t> padded(stride * c.height);
    for (std::uint32_t y = 0; y < c.height && (y + 1) * row <= bytes.size(); ++y) {
        std::memcpy(padded.data() + y * stride, bytes.data() + y * row, row);
    }
    sample.pixel_buffer = PixelBuffer(c.width, c.height, stride, std::move(padded));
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
    std::lock_guard lock(output.mutex);
    if (!output.sink) return GST_FLOW_OK;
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
                                                          StreamOutputType type,
                                                          const StreamConfiguration& config) {
        GError* raw = nullptr;
        auto element = GObjectPtr<GstElement>::adopt(gst_parse_launch(description.c_str(), &raw));
        media_engine::GErrorPtr error(raw);
        if (!element || error) {
            return fail(fmt::format("The capture graph cannot be built: {}",
                                    media_engine::error_message(error.get())));
        }
        if (type == StreamOutputType::Screen) keep_whole_pictures(element.get());
        auto hold = std::make_shared<const PipelineHold>(std::move(element));
        auto pipeline = std::unique_ptr<OutputPipeline>(new OutputPipeline(hold));
        pipeline->output_ = std::make_unique<Output>(type, config, std::move(hold));
        return pipeline;
    }
    ~OutputPipeline() { halt(); }

    Result<void> play() {
        // One clock for every output: the system's monotonic one.
        auto clock = GObjectPtr<GstClock>::adopt(gst_system_clock_obtain());
        gst_pipeline_use_clock(GST_PIPELINE(pipeline_), clock.get());
        auto sink = GObjectPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline_), "sink"));
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &on_sample;
        // Pictures start at the base time, fixed before PLAYING.
        gst_element_set_state(pipeline_, GST_STATE_PAUSED);
        gst_element_set_start_time(pipeline_, GST_CLOCK_TIME_NONE);
        gst_element_set_base_time(pipeline_, gst_clock_get_time(clock.get()));
        output_->base_time = gst_element_get_base_time(pipeline_);
        gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, output_.get(), nullptr);
        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE ||
            gst_element_get_state(pipeline_, nullptr, nullptr, 5 * GST_SECOND) ==
                GST_STATE_CHANGE_FAILURE) {
            std::string why = "the capture graph did not start";
            if (auto message = pop(GST_MESSAGE_ERROR, 0)) why = error_text(message.get());
            halt();
            return fail(why);
        }
        return {};
    }

    void set_sink(StreamSink* sink) {
        std::lock_guard lock(output_->mutex);
        output_->sink = sink;
    }

    GstBin* bin() const { return GST_BIN(pipeline_); }

    GObjectPtr<GstElement> element(const char* name) const {
        return GObjectPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline_), name));
    }

    MiniObjectPtr<GstMessage> pop(int types, GstClockTime timeout) {
        auto bus = GObjectPtr<GstBus>::adopt(gst_element_get_bus(pipeline_));
        return MiniObjectPtr<GstMessage>::adopt(
            gst_bus_timed_pop_filtered(bus.get(), timeout, static_cast<GstMessageType>(types)));
    }

    // Whether the graph plays on while its source has stopped streaming
    // without an error or end (a PipeWire stream that left its streaming
    // state stops so).
    bool source_stopped() const {
        GstState current = GST_STATE_VOID_PENDING;
        if (gst_element_get_state(pipeline_, &current, nullptr, 0) != GST_STATE_CHANGE_SUCCESS ||
            current != GST_STATE_PLAYING) {
            return false;
        }
        std::unique_ptr<GstIterator, decltype(&gst_iterator_free)> sources(
            gst_bin_iterate_sources(GST_BIN(pipeline_)), &gst_iterator_free);
        bool stopped = false;
        GValue item = G_VALUE_INIT;
        while (!stopped && gst_iterator_next(sources.get(), &item) == GST_ITERATOR_OK) {
            auto* source = GST_ELEMENT(g_value_get_object(&item));
            auto pad = GObjectPtr<GstPad>::adopt(gst_element_get_static_pad(source, "src"));
            stopped = pad && gst_pad_get_task_state(pad.get()) != GST_TASK_STARTED;
            g_value_reset(&item);
        }
        g_value_unset(&item);
        return stopped;
    }

    // Nothing is handed on once this returns. The pipeline stops capturing
    // here and stops for good once its last handed-on picture is gone.
    void halt() {
        set_sink(nullptr);
        gst_element_set_state(pipeline_, GST_STATE_PAUSED);
    }

  private:
    explicit OutputPipeline(std::shared_ptr<const PipelineHold> hold)
        : hold_(std::move(hold)), pipeline_(hold_->pipeline.get()) {}
    std::shared_ptr<const PipelineHold> hold_;
    GstElement* pipeline_;
    std::unique_ptr<Output> output_;
};

// Pictures that come from no GStreamer graph (a window's own pixels through
// Composite): started once the pictures are located; none when the graph's
// description is to be used instead.
using StartPictureFeed = std::function<Result<std::unique_ptr<XWindowFeed>>(
    const StreamConfiguration&, std::shared_ptr<StreamSink>)>;

class LinuxStreamSource final : public StreamSource {
  public:
    LinuxStreamSource(ContentFilter filter, StreamConfiguration config, LocatePictures locate,
                      std::function<bool()> exists, StartPictureFeed start_feed = {},
                      PrepareGraph prepare = {})
        : filter_(filter),
          config_(config),
          locate_(std::move(locate)),
          exists_(std::move(exists)),
          start_feed_(std::move(start_feed)),
          prepare_(std::move(prepare)) {}
    ~LinuxStreamSource() override { stop(); }

    Result<void> accept_output(StreamOutputType) override { return {}; }

    Result<void> start(std::shared_ptr<StreamSink> sink) override {
        gst_init(nullptr, nullptr);
        auto pictures = locate_(config_);
        if (!pictures) return std::unexpected(pictures.error());
        sink_ = sink;

        // The sound sources start beside the picture (the devices asked of
        // the server first): none waits for another.
        const bool system_audio =
            config_.captures_audio && sink->has_output(StreamOutputType::Audio);
        const bool microphone =
            config_.captures_microphone && sink->has_output(StreamOutputType::Microphone);
        SoundDevices devices;
        std::vector<std::unique_ptr<OutputPipeline>> sounds(2);
        std::thread sound_start;
        if (system_audio || microphone) {
            sound_start = std::thread([&, raw = sink.get()] {
                runtime::detail::name_current_thread("capture-start");
                devices = sound_devices(*raw);
                std::thread microphone_start;
                if (microphone && devices.microphone) {
                    microphone_start = std::thread([&] {
                        runtime::detail::name_current_thread("capture-start");
                        sounds[1] =
                            start_audio(StreamOutputType::Microphone, *devices.microphone, 1, *raw);
                    });
                }
                if (system_audio && devices.system_audio) {
                    sounds[0] = start_audio(StreamOutputType::Audio, *devices.system_audio,
                                            config_.channel_count, *raw);
                }
                if (microphone_start.joinable()) microphone_start.join();
            });
        }
        auto video = start_pictures(*pictures, sink);
        if (sound_start.joinable()) sound_start.join();
        if (!video) {
            sounds.clear();
            sound_server_.reset();
            sink_.reset();
            return video;
        }
        follow_defaults(devices, sounds[0].get(), sounds[1].get());
        for (auto& sound : sounds) {
            if (sound) pipelines_.push_back(std::move(sound));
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
        sound_server_.reset();  // no device follows once it is gone
        window_feed_.reset();
        pipelines_.clear();  // each halts: no appsink call once it is gone
        sink_.reset();
    }

  private:
    // A window's own pixels where the feed can read them, else the graph.
    Result<void> start_pictures(const std::string& description,
                                const std::shared_ptr<StreamSink>& sink) {
        if (start_feed_) {
            auto feed = start_feed_(config_, sink);
            if (!feed) return std::unexpected(feed.error());
            if (*feed) {
                window_feed_ = std::move(*feed);
                return {};
            }
        }
        auto video = start_video(description, *sink);
        if (!video) return std::unexpected(video.error());
        pipelines_.push_back(std::move(*video));
        return {};
    }

    Result<std::unique_ptr<OutputPipeline>> start_video(const std::string& pictures,
                                                        StreamSink& sink) {
        // The source's own pixels (BGRx) reach the sink unconverted; only a
        // picture of another size than the configured one is scaled here.
        const auto description = fmt::format(
            "{} ! videoscale ! videoconvert ! video/x-raw,format={{BGRx,BGRA}},width={},height={} "
            "! {}",
            pictures, config_.width, config_.height, kPictureSink);
        auto video = OutputPipeline::launch(description, StreamOutputType::Screen, config_);
        if (!video) return std::unexpected(video.error());
        if (prepare_) prepare_((*video)->bin());
        (*video)->set_sink(&sink);
        if (auto played = (*video)->play(); !played) return std::unexpected(played.error());
        return std::move(*video);
    }

    // The devices to record, as the sound server names them now; the
    // connection stays to follow them. None without a server.
    SoundDevices sound_devices(StreamSink& sink) {
        auto server = SoundServer::connect();
        SoundDevices devices;
        if (server) {
            if (auto asked = (*server)->defaults()) {
                devices = *asked;
                sound_server_ = std::move(*server);
            } else {
                QLOG_WARN(kTarget, "The sound server names no devices: {}: capturing without sound",
                          asked.error().text());
                return devices;
            }
        } else {
            QLOG_WARN(kTarget, "{}: capturing without sound", server.error().text());
            return devices;
        }
        if (devices.microphone_is_system_audio) {
            QLOG_INFO(kTarget,
                      "The default input is the default output's monitor ({}): recorded once, "
                      "as the system audio",
                      *devices.system_audio);
        }
        if (!devices.system_audio && config_.captures_audio &&
            sink.has_output(StreamOutputType::Audio)) {
            QLOG_WARN(kTarget,
                      "The sound server names no monitor of the default output: capturing {}",
                      devices.microphone ? "the microphone alone" : "without sound");
            sink.report_warning(std::string(kNoSystemAudio));
        }
        return devices;
    }

    // A started sound output; none (with a warning) when it cannot start.
    std::unique_ptr<OutputPipeline> start_audio(StreamOutputType type, const std::string& device,
                                                std::uint32_t channels, StreamSink& sink) {
        const char* what = type == StreamOutputType::Audio ? "system audio" : "microphone";
        // The server answered and named the device: a device that does not
        // open fails the start below.
        const auto description = fmt::format(
            "pulsesrc name=sound latency-time=20000 ! audioconvert ! audioresample ! "
            "audio/x-raw,format=F32LE,layout=interleaved,rate={},channels={} ! {}",
            config_.sample_rate, channels, kSoundSink);
        auto pipeline = OutputPipeline::launch(description, type, config_);
        if (!pipeline) {
            QLOG_WARN(kTarget, "The {} cannot be captured: {}", what, pipeline.error().text());
            return nullptr;
        }
        g_object_set((*pipeline)->element("sound").get(), "device", device.c_str(), nullptr);
        (*pipeline)->set_sink(&sink);
        if (auto played = (*pipeline)->play(); !played) {
            QLOG_WARN(kTarget, "The {} cannot be captured: {}", what, played.error().text());
            return nullptr;
        }
        return std::move(*pipeline);
    }

    // A recording that follows its default device: the server moves the
    // running stream, so the capture goes on without a gap or a restart.
    struct FollowedRecording {
        GObjectPtr<GstElement> source;  // the pulsesrc
        std::string device;
        const char* what = "";
    };

    static std::optional<FollowedRecording> followed(OutputPipeline* pipeline,
                                                     const std::optional<std::string>& device,
                                                     const char* what) {
        if (!pipeline || !device) return std::nullopt;
        return FollowedRecording{pipeline->element("sound"), *device, what};
    }

    void follow_defaults(const SoundDevices& devices, OutputPipeline* system_audio,
                         OutputPipeline* microphone) {
        if (!sound_server_) return;
        system_audio_ = followed(system_audio, devices.system_audio, "system audio");
        microphone_ = followed(microphone, devices.microphone, "microphone");
        if (!system_audio_ && !microphone_) {
            sound_server_.reset();
            return;
        }
        sound_server_->follow(devices, [this](const SoundDevices& now) { move_to(now); });
    }

    // On the sound server's thread.
    void move_to(const SoundDevices& now) {
        const auto move = [this](std::optional<FollowedRecording>& recording,
                                 const std::optional<std::string>& device) {
            if (!recording || !device || *device == recording->device) return;
            // Asked now: the source makes its stream once its data flows.
            guint index = PA_INVALID_INDEX;
            g_object_get(recording->source.get(), "source-output-index", &index, nullptr);
            if (index == PA_INVALID_INDEX) {
                QLOG_WARN(kTarget, "The {} stays on {}: its recording has no number yet",
                          recording->what, recording->device);
                return;
            }
            QLOG_INFO(kTarget, "The {} follows the default device from {} to {}", recording->what,
                      recording->device, *device);
            sound_server_->move_recording(index, *device);
            recording->device = *device;
        };
        move(system_audio_, now.system_audio);
        move(microphone_, now.microphone);
        if (now.microphone_is_system_audio && microphone_ && system_audio_) {
            QLOG_INFO(kTarget,
                      "The default input is now the default output's monitor ({}): the "
                      "microphone stays on {}",
                      *now.system_audio, microphone_->device);
        }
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
            if (!window_feed_ && !pipelines_.empty() && pipelines_.front()->source_stopped()) {
                sink_->end_with_error(Error::message(std::string(kPicturesStopped)));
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
    LocatePictures locate_;
    std::function<bool()> exists_;
    StartPictureFeed start_feed_;
    PrepareGraph prepare_;
    std::shared_ptr<StreamSink> sink_;
    std::unique_ptr<XWindowFeed> window_feed_;
    std::vector<std::unique_ptr<OutputPipeline>> pipelines_;
    std::unique_ptr<SoundServer> sound_server_;
    std::optional<FollowedRecording> system_audio_;  // on the sound server's thread
    std::optional<FollowedRecording> microphone_;
    std::atomic<bool> halting_ = false;
    std::thread watcher_;
};

}  // namespace

std::uint32_t frames_per_second(PresentationTime interval) {
    if (interval.value <= 0 || interval.timescale <= 0) return 30;
    const auto fps = interval.timescale / interval.value;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(fps, 1, 30));
}

std::string x_picture_source(const XCaptureArea& area, const StreamConfiguration& config) {
    std::string source =
        fmt::format("ximagesrc display-name=\"{}\" use-damage=false show-pointer={}",
                    area.display_name, config.shows_cursor ? "true" : "false");
    if (area.xid != 0) {
        source += fmt::format(" xid={}", area.xid);
    } else {
        source += fmt::format(" startx={} starty={} endx={} endy={}", area.x, area.y,
                              area.x + std::int64_t{area.width} - 1,
                              area.y + std::int64_t{area.height} - 1);
    }
    return fmt::format("{} ! video/x-raw,framerate={}/1", source,
                       frames_per_second(config.minimum_frame_interval));
}

std::unique_ptr<StreamSource> make_stream_source(ContentFilter filter, StreamConfiguration config,
                                                 LocatePictures locate,
                                                 std::function<bool()> exists,
                                                 PrepareGraph prepare) {
    return std::make_unique<LinuxStreamSource>(filter, config, std::move(locate), std::move(exists),
                                               StartPictureFeed{}, std::move(prepare));
}

std::unique_ptr<StreamSource> make_stream_source(ContentFilter filter, StreamConfiguration config,
                                                 std::function<Result<XCaptureArea>()> locate,
                                                 std::function<bool()> exists) {
    auto located = std::make_shared<std::optional<XCaptureArea>>();
    LocatePictures pictures = [locate = std::move(locate),
                               located](const StreamConfiguration& c) -> Result<std::string> {
        auto area = locate();
        if (!area) return std::unexpected(area.error());
        *located = *area;
        return x_picture_source(*area, c);
    };
    // A window is read from its own pixels, whatever covers it; from the
    // screen only where the server cannot redirect windows.
    StartPictureFeed window_feed =
        [located](const StreamConfiguration& c,
                  std::shared_ptr<StreamSink> sink) -> Result<std::unique_ptr<XWindowFeed>> {
        if (!*located || (*located)->xid == 0) return nullptr;
        auto feed = XWindowFeed::start(**located, c, std::move(sink));
        if (feed) return std::move(*feed);
        if (feed.error().text() == kContentUnavailable) return std::unexpected(feed.error());
        QLOG_WARN(kTarget, "Capturing the window from the screen instead: {}", feed.error().text());
        return nullptr;
    };
    return std::make_unique<LinuxStreamSource>(filter, config, std::move(pictures),
                                               std::move(exists), std::move(window_feed));
}

}  // namespace quinsely::platform::linux_desktop
