#include "capture/gstreamer/source.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/audio/audio.h>
#include <gst/video/video.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <utility>

#include "capture/gstreamer/elements.hpp"
#include "logging/log.hpp"

namespace quinsely::capture::gstreamer {

namespace {

constexpr const char* kLogTarget = "quinsely_desktop::capture::gstreamer::source";

GstAppSrc* as_appsrc(const GObjectPtr<GstElement>& element) {
    return GST_APP_SRC(element.get());
}

// Flushing and end-of-stream mean the graph is stopping: the push is not a
// failure of the capture.
bool push_accepted(GstFlowReturn flow) {
    return flow >= GST_FLOW_OK || flow == GST_FLOW_FLUSHING || flow == GST_FLOW_EOS;
}

// Nanoseconds of a microsecond count, none when they do not fit.
std::optional<GstClockTime> us_to_ns(std::uint64_t us) {
    std::uint64_t ns = 0;
    if (__builtin_mul_overflow(us, std::uint64_t{1000}, &ns)) return std::nullopt;
    return ns;
}

GstBuffer* wrap_bytes(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) return gst_buffer_new();
    auto* owned = new std::vector<std::uint8_t>(std::move(bytes));
    return gst_buffer_new_wrapped_full(
        static_cast<GstMemoryFlags>(0), owned->data(), owned->size(), 0, owned->size(), owned,
        [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); });
}

// The picture's own memory as a buffer; the picture lives until the graph
// lets go of the buffer.
GstBuffer* wrap_picture(PictureBytes picture) {
    if (picture.empty()) return gst_buffer_new();
    auto* owned = new PictureBytes(std::move(picture));
    return gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(owned->data()), owned->size(), 0,
        owned->size(), owned, [](gpointer data) { delete static_cast<PictureBytes*>(data); });
}

std::vector<std::uint8_t> little_endian_bytes(std::span<const float> samples) {
    std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
    if (bytes.empty()) return bytes;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(bytes.data(), samples.data(), bytes.size());
    } else {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
            for (std::size_t b = 0; b < 4; ++b) bytes[4 * i + b] = (bits >> (8 * b)) & 0xff;
        }
    }
    return bytes;
}

// The name of the thread that starts the pump: a thread started without a
// name of its own keeps its creator's.
std::string current_thread_name() {
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

}  // namespace

// ---- PtsOrigin ----

std::uint64_t PtsOrigin::relative(std::uint64_t pts_us) {
    std::lock_guard lock(mutex_);
    if (!origin_) {
        origin_ = pts_us;
        return 0;
    }
    return pts_us > *origin_ ? pts_us - *origin_ : 0;
}

void PtsOrigin::seed(std::uint64_t pts_us) {
    std::lock_guard lock(mutex_);
    if (!origin_) origin_ = pts_us;
}

std::optional<std::uint64_t> PtsOrigin::origin() const {
    std::lock_guard lock(mutex_);
    return origin_;
}

// ---- the start's fill ----

std::vector<std::uint64_t> start_fill_times(std::uint64_t first_us, std::uint64_t second_us,
                                            std::uint32_t fps) {
    std::vector<std::uint64_t> times;
    if (fps == 0 || second_us <= first_us) return times;
    // In whole microseconds, as the capture stamps its pictures.
    const std::uint64_t interval = 1'000'000 / fps;
    if (interval == 0) return times;
    const std::uint64_t gap = second_us - first_us;
    for (std::uint64_t after = interval; after <= kStartFillMaxUs && 2 * after + interval < 2 * gap;
         after += interval) {
        times.push_back(first_us + after);
    }
    return times;
}

// ---- errors ----

std::string FlowError::text() const {
    switch (flow) {
        case GST_FLOW_OK:
            return "Ok";
        case GST_FLOW_NOT_LINKED:
            return "NotLinked";
        case GST_FLOW_FLUSHING:
            return "Flushing";
        case GST_FLOW_EOS:
            return "Eos";
        case GST_FLOW_NOT_NEGOTIATED:
            return "NotNegotiated";
        case GST_FLOW_ERROR:
            return "Error";
        case GST_FLOW_NOT_SUPPORTED:
            return "NotSupported";
        case GST_FLOW_CUSTOM_ERROR:
            return "CustomError";
        case GST_FLOW_CUSTOM_ERROR_1:
            return "CustomError1";
        case GST_FLOW_CUSTOM_ERROR_2:
            return "CustomError2";
        default:
            break;
    }
    if (flow > GST_FLOW_OK) return "CustomSuccess";
    return flow < GST_FLOW_CUSTOM_ERROR ? "CustomError2" : "Error";
}

std::string PushError::text() const {
    if (kind_ == Kind::Backpressure)
        return fmt::format("Backpressure: {} frames queued", queued_frames_);
    return message_;
}

// ---- VideoSource ----

namespace {

CapsPtr bgra_caps(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    return CapsPtr::adopt(gst_caps_new_simple(
        "video/x-raw", "format", G_TYPE_STRING, gst_video_format_to_string(GST_VIDEO_FORMAT_BGRA),
        "width", G_TYPE_INT, static_cast<gint>(width), "height", G_TYPE_INT,
        static_cast<gint>(height), "framerate", GST_TYPE_FRACTION, static_cast<gint>(fps), 1,
        nullptr));
}

}  // namespace

Result<std::shared_ptr<VideoSource>> VideoSource::create(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t fps) {
    CapsPtr caps = bgra_caps(width, height, fps);
    // The queue is bounded in pictures and time by `push_frame`, not in bytes.
    auto appsrc = live_appsrc("video_source", caps.get(), 0);
    if (!appsrc) return std::unexpected(std::move(appsrc.error()));
    gst_app_src_set_max_buffers(GST_APP_SRC(appsrc->get()), kVideoBackpressureFrames);
    QLOG_INFO(kLogTarget, "[GStreamer] VideoSource: {}x{} @ {}fps BGRA", width, height, fps);
    auto source = std::make_shared<VideoSource>(std::move(*appsrc));
    source->width_ = width;
    source->height_ = height;
    source->fps_ = fps;
    return source;
}

VideoSource::VideoSource(GObjectPtr<GstElement> appsrc) : appsrc_(std::move(appsrc)) {}

void VideoSource::follow_size(std::uint32_t width, std::uint32_t height) {
    if (width == width_ && height == height_) return;
    QLOG_INFO(kLogTarget, "[GStreamer] VideoSource: pictures now {}x{}", width, height);
    width_ = width;
    height_ = height;
    CapsPtr caps = bgra_caps(width, height, fps_);
    gst_app_src_set_caps(as_appsrc(appsrc_), caps.get());
}

std::expected<void, PushError> VideoSource::check_room() const {
    const std::uint64_t queued = gst_app_src_get_current_level_buffers(as_appsrc(appsrc_));
    if (queued >= kVideoBackpressureFrames) return std::unexpected(PushError::backpressure(queued));
    return {};
}

std::expected<void, PushError> VideoSource::push_buffer(MiniObjectPtr<GstBuffer> buffer,
                                                        std::uint64_t pts_us) {
    const std::uint64_t relative = origin_.relative(pts_us);
    const auto pts = us_to_ns(relative);
    if (!pts) {
        return std::unexpected(
            PushError::other(fmt::format("Timestamp out of range: {} µs", relative)));
    }
    if (!buffer || !gst_buffer_is_writable(buffer.get())) {
        return std::unexpected(PushError::other("Failed to get mutable buffer"));
    }
    GST_BUFFER_PTS(buffer.get()) = *pts;

    const GstFlowReturn flow = gst_app_src_push_buffer(as_appsrc(appsrc_), buffer.release());
    if (!push_accepted(flow)) {
        return std::unexpected(
            PushError::other(fmt::format("Flow error: {}", FlowError{flow}.text())));
    }
    return {};
}

std::expected<void, PushError> VideoSource::push_frame(PictureBytes data, std::uint32_t width,
                                                       std::uint32_t height, std::uint64_t pts_us) {
    if (auto room = check_room(); !room) return room;

    const std::uint64_t expected = std::uint64_t{width} * height * 4;
    if (data.size() < expected) {
        return std::unexpected(PushError::other(
            fmt::format("Invalid buffer size: got {}, expected {}", data.size(), expected)));
    }

    if (width != 0 && height != 0 && width_ != 0) follow_size(width, height);
    auto buffer = MiniObjectPtr<GstBuffer>::adopt(wrap_picture(std::move(data)));
    // The newest picture's memory stays shared with its repeats; the pushed
    // buffer itself belongs to the graph.
    auto newest = buffer ? MiniObjectPtr<GstBuffer>::adopt(gst_buffer_copy(buffer.get()))
                         : MiniObjectPtr<GstBuffer>();
    auto pushed = push_buffer(std::move(buffer), pts_us);
    if (!pushed) return pushed;
    newest_ = std::move(newest);
    return {};
}

std::expected<void, PushError> VideoSource::repeat_newest(std::uint64_t pts_us) {
    if (!newest_) return std::unexpected(PushError::other("No picture to repeat"));
    if (auto room = check_room(); !room) return room;
    // A copy of the buffer, not of the picture: the memory is shared.
    return push_buffer(MiniObjectPtr<GstBuffer>::adopt(gst_buffer_copy(newest_.get())), pts_us);
}

std::expected<void, FlowError> VideoSource::end_of_stream() {
    const GstFlowReturn flow = gst_app_src_end_of_stream(as_appsrc(appsrc_));
    if (flow != GST_FLOW_OK) return std::unexpected(FlowError{flow});
    return {};
}

// ---- AudioPusher ----

AudioPusher::AudioPusher(GObjectPtr<GstElement> appsrc, bool caps_set)
    : appsrc_(std::move(appsrc)), caps_set_(caps_set) {}

Result<void> AudioPusher::push_samples(std::span<const float> samples, std::uint32_t sample_rate,
                                       std::uint32_t channels, std::uint64_t pts_us) {
    // Zero would make invalid caps and an undefined duration.
    if (sample_rate == 0 || channels == 0) {
        return fail(
            fmt::format("Invalid audio block: {} channels at {} Hz", channels, sample_rate));
    }

    if (!caps_set_.exchange(true)) {
        CapsPtr caps = audio_caps(GST_AUDIO_FORMAT_F32LE, channels, sample_rate);
        gst_app_src_set_caps(as_appsrc(appsrc_), caps.get());
        QLOG_INFO(kLogTarget, "[AudioPusher] Mic caps: F32LE {}ch @ {}Hz", channels, sample_rate);
    }

    std::vector<std::uint8_t> bytes = little_endian_bytes(samples);
    const std::uint64_t relative = origin_.relative(pts_us);
    const auto pts = us_to_ns(relative);
    if (!pts) return fail(fmt::format("Timestamp out of range: {} µs", relative));

    MiniObjectPtr<GstBuffer> buffer = MiniObjectPtr<GstBuffer>::adopt(wrap_bytes(std::move(bytes)));
    if (!buffer || !gst_buffer_is_writable(buffer.get())) {
        return fail("Failed to get mutable buffer");
    }
    // Whole microseconds, so durations add up exactly as the capture counted them.
    const std::uint64_t frames = samples.size() / channels;
    const std::uint64_t duration_us = frames * 1'000'000 / sample_rate;
    GST_BUFFER_PTS(buffer.get()) = *pts;
    GST_BUFFER_DURATION(buffer.get()) = duration_us * 1000;

    const GstFlowReturn flow = gst_app_src_push_buffer(as_appsrc(appsrc_), buffer.release());
    if (!push_accepted(flow))
        return std::unexpected(Error::context("Audio push error", FlowError{flow}));
    return {};
}

void AudioPusher::seed_base_timestamp(std::uint64_t pts_us) {
    origin_.seed(pts_us);
}

std::expected<void, FlowError> AudioPusher::end_of_stream() {
    const GstFlowReturn flow = gst_app_src_end_of_stream(as_appsrc(appsrc_));
    if (flow != GST_FLOW_OK) return std::unexpected(FlowError{flow});
    return {};
}

// ---- frame pump ----

FrameSequence::FrameSequence(runtime::Receiver<CaptureFrame> rest) {
    auto receiver = std::make_shared<runtime::Receiver<CaptureFrame>>(std::move(rest));
    next_ = [receiver] { return receiver->recv(); };
}

FrameSequence::FrameSequence(CaptureFrame first, runtime::Receiver<CaptureFrame> rest)
    : FrameSequence(std::move(rest)) {
    first_.emplace(std::move(first));
}

std::optional<CaptureFrame> FrameSequence::next() {
    if (first_) return std::exchange(first_, std::nullopt);
    return next_ ? next_() : std::nullopt;
}

namespace {

// Audio this far behind the newest picture counts as late.
constexpr std::uint64_t kAudioLateUs = 500'000;
// How long the graph shows one picture (it encodes at 30 a second).
constexpr std::uint64_t kPictureUs = 1'000'000 / 30;
// The sound is filled to the last picture's end when it falls short by more
// than this, and by at most a second: a sound source's buffer, not a sound
// that stopped long before (the live mix has filled that already).
constexpr std::uint64_t kSoundFillFloorUs = 10'000;
constexpr std::uint64_t kSoundFillMaxUs = 1'000'000;

class FramePump {
  public:
    FramePump(EventEmitter emit, std::shared_ptr<VideoSource> video,
              std::shared_ptr<AudioPusher> sys_audio, std::shared_ptr<AudioPusher> mic_audio,
              std::shared_ptr<CaptureFigures> figures)
        : emit_(std::move(emit)),
          video_(std::move(video)),
          sys_audio_(std::move(sys_audio)),
          mic_audio_(std::move(mic_audio)),
          figures_(std::move(figures)),
          figure_log_(figures_) {}

    void run(FrameSequence& frames) {
        try {
            while (auto frame = frames.next()) {
                if (auto* audio = frame->audio()) {
                    on_audio(*audio);
                } else {
                    on_video(*frame->video());
                }
                // The frame ends here: its guard gives its bytes back to the budget.
                figure_log_.tick();
            }
        } catch (...) {
            // Still end the streams, so the graph drains and the capture
            // thread learns of the failure instead of waiting for ever.
            end_streams();
            throw;
        }
        hold_last_picture_to_sound_end();
        fill_sound_to_last_picture();
        QLOG_INFO(kLogTarget, "[GStreamer] Frame pump ended: {} pushed, {} dropped", pushed_,
                  figures_->dropped());
        end_streams();
    }

  private:
    void on_audio(const CaptureFrame::Audio& audio) {
        figures_->audio_blocks.fetch_add(1);
        if (audio.sample_rate != 0 && audio.channels != 0) {
            const std::uint64_t frames = audio.samples.size() / audio.channels;
            const std::uint64_t end = audio.pts_us + frames * 1'000'000 / audio.sample_rate;
            if (end >= sound_end_us_) {
                sound_end_us_ = end;
                last_sound_ = LastSound{audio.is_mic, audio.sample_rate, audio.channels};
            }
        }
        if (seen_video_ && audio.pts_us + kAudioLateUs < last_video_pts_us_) {
            figures_->audio_late.fetch_add(1);
        }
        AudioPusher& pusher = audio.is_mic ? *mic_audio_ : *sys_audio_;
        auto pushed =
            pusher.push_samples(audio.samples, audio.sample_rate, audio.channels, audio.pts_us);
        if (!pushed) {
            if (audio.is_mic) {
                QLOG_WARN(kLogTarget, "[GStreamer] Mic push: {}", pushed.error().text());
            } else {
                QLOG_WARN(kLogTarget, "[GStreamer] Sys audio push: {}", pushed.error().text());
            }
        }
    }

    void on_video(CaptureFrame::Video& video) {
        if (!seen_video_) {
            // Every source counts from the first picture; earlier audio gets 0.
            sys_audio_->seed_base_timestamp(video.pts_us);
            mic_audio_->seed_base_timestamp(video.pts_us);
        }
        last_video_pts_us_ = std::max(last_video_pts_us_, video.pts_us);
        if (blank_watch_.observe(video.data, video.pts_us)) {
            QLOG_WARN(kLogTarget, "[GStreamer] The capture has been blank for 10s");
            send_blank_event();
        }

        if (first_pts_us_) fill_start(*std::exchange(first_pts_us_, std::nullopt), video.pts_us);
        const std::size_t length = video.data.size();
        auto pushed =
            video_->push_frame(std::move(video.data), video.width, video.height, video.pts_us);
        if (pushed) {
            if (pushed_ == 0) first_pts_us_ = video.pts_us;
            ++pushed_;
            figures_->pushed.fetch_add(1);
            if (pushed_ == 1 || pushed_ % 300 == 0) {
                QLOG_INFO(kLogTarget, "[GStreamer] Frame {}: {}x{}, {} bytes (dropped: {})",
                          pushed_, video.width, video.height, length, figures_->dropped());
            }
        } else if (pushed.error().kind() == PushError::Kind::Backpressure) {
            figures_->dropped_encoder_full.fetch_add(1);
            if (encoder_full_++ % 30 == 0) {
                QLOG_WARN(kLogTarget, "[GStreamer] Backpressure: dropped {} frames", encoder_full_);
            }
        } else {
            figures_->refused.fetch_add(1);
            QLOG_WARN(kLogTarget, "[GStreamer] Video push error: {}", pushed.error().text());
        }
        seen_video_ = true;
    }

    // Sources deliver their second picture a while after the first (a
    // quarter of a second, more on a busy machine); the screen showed the
    // first meanwhile, so the recording does too, at the frame rate.
    void fill_start(std::uint64_t first_us, std::uint64_t second_us) {
        for (const std::uint64_t at : start_fill_times(first_us, second_us, video_->fps())) {
            // A full encoder input takes no copies: they are no captured pictures.
            if (!video_->repeat_newest(at)) return;
            ++pushed_;
            figures_->pushed.fetch_add(1);
        }
    }

    // A picture stands until the next one comes, while the sound may run on
    // after the last one (a still screen sends few pictures): the last
    // picture is put once more where the sound ends, so both last as long.
    void hold_last_picture_to_sound_end() {
        if (!seen_video_ || sound_end_us_ < last_video_pts_us_ + 2 * kPictureUs) return;
        auto pushed = video_->repeat_newest(sound_end_us_ - kPictureUs);
        if (!pushed) {
            QLOG_WARN(kLogTarget, "[GStreamer] The last picture could not be held: {}",
                      pushed.error().text());
            return;
        }
        ++pushed_;
        figures_->pushed.fetch_add(1);
    }

    // The sound sources hand their blocks over a while after they were heard
    // (their buffers), and a capture that stops cuts off what they still
    // held: silence fills the sound to where the last picture ends, so both
    // last as long.
    void fill_sound_to_last_picture() {
        if (!seen_video_ || !last_sound_) return;
        const std::uint64_t picture_end = last_video_pts_us_ + kPictureUs;
        if (picture_end < sound_end_us_ + kSoundFillFloorUs) return;
        const std::uint64_t gap_us = std::min(picture_end - sound_end_us_, kSoundFillMaxUs);
        const auto& [is_mic, rate, channels] = *last_sound_;
        const std::vector<float> silence(gap_us * rate / 1'000'000 * channels, 0.0f);
        AudioPusher& pusher = is_mic ? *mic_audio_ : *sys_audio_;
        if (auto pushed = pusher.push_samples(silence, rate, channels, sound_end_us_); !pushed) {
            QLOG_WARN(kLogTarget,
                      "[GStreamer] The sound could not be filled to the picture's end: {}",
                      pushed.error().text());
        }
    }

    void send_blank_event() {
        if (!emit_) return;
        try {
            emit_("capture-blank", "null");
        } catch (...) {
            // The web content may be gone; the capture does not depend on it.
        }
    }

    void end_streams() {
        if (auto sent = video_->end_of_stream(); !sent) {
            QLOG_WARN(kLogTarget, "[GStreamer] Failed to send video EOS: {}",
                      Error::context("Failed to send video EOS", sent.error()).text());
        }
        if (auto sent = sys_audio_->end_of_stream(); !sent) {
            QLOG_WARN(kLogTarget, "[GStreamer] Failed to send sys audio EOS: {}",
                      Error::context("Failed to send audio EOS", sent.error()).text());
        }
        if (auto sent = mic_audio_->end_of_stream(); !sent) {
            QLOG_WARN(kLogTarget, "[GStreamer] Failed to send mic EOS: {}",
                      Error::context("Failed to send audio EOS", sent.error()).text());
        }
    }

    EventEmitter emit_;
    std::shared_ptr<VideoSource> video_;
    std::shared_ptr<AudioPusher> sys_audio_;
    std::shared_ptr<AudioPusher> mic_audio_;
    std::shared_ptr<CaptureFigures> figures_;
    FigureLog figure_log_;
    BlankWatch blank_watch_;
    std::uint64_t pushed_ = 0;
    std::uint64_t encoder_full_ = 0;
    std::uint64_t last_video_pts_us_ = 0;
    // The first picture's time until the next picture comes.
    std::optional<std::uint64_t> first_pts_us_;
    bool seen_video_ = false;
    // Where the newest sound ends, and the source and format it came in.
    std::uint64_t sound_end_us_ = 0;
    struct LastSound {
        bool is_mic = false;
        std::uint32_t sample_rate = 0;
        std::uint32_t channels = 0;
    };
    std::optional<LastSound> last_sound_;
};

}  // namespace

runtime::JoinHandle<void> start_frame_pump(FrameSequence frames, EventEmitter emit,
                                           std::shared_ptr<VideoSource> video,
                                           std::shared_ptr<AudioPusher> sys_audio,
                                           std::shared_ptr<AudioPusher> mic_audio,
                                           std::shared_ptr<CaptureFigures> figures) {
    auto pump = std::make_unique<FramePump>(std::move(emit), std::move(video), std::move(sys_audio),
                                            std::move(mic_audio), std::move(figures));
    return runtime::Runtime().spawn(
        [pump = std::move(pump), frames = std::move(frames)]() mutable {
            // Held as locals so the sources, the emitter and the channel are let
            // go before the thread reports its end, on every way out.
            const std::unique_ptr<FramePump> owned = std::move(pump);
            FrameSequence sequence = std::move(frames);
            owned->run(sequence);
        },
        current_thread_name());
}

}  // namespace quinsely::capture::gstreamer
