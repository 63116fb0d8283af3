/*
 * Builds and runs the capture graph. Raw video is converted to I420 at the encode size and split
 * by a tee into an H.264 branch, parsed into the fragmented-MP4 muxer, and a WebP preview branch.
 * System and microphone audio are mixed to stereo F32LE at 48000 Hz, Opus-encoded and split by a
 * second tee into the muxer and an Ogg muxer. Three application sinks hand muxer output, Ogg pages
 * and preview pictures to byte callbacks. CapturePipeline owns the graph: with_source builds it,
 * start sets it playing, wait blocks on the bus, and the destructor stops it and releases the
 * callbacks.
 */
#include "capture/gstreamer/pipeline.hpp"

#include <fmt/format.h>
#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <optional>

#include "capture/gstreamer/elements.hpp"
#include "capture/gstreamer/encoders.hpp"
#include "logging/log.hpp"
#include "util/geometry.hpp"

namespace quinsely::capture::gstreamer {

namespace {

constexpr std::string_view kTarget = "quinsely_desktop::capture::gstreamer::pipeline";
// Aggregation latency of the audio mixer in nanoseconds, i.e. 100 ms.
constexpr std::uint64_t kMixerLatencyNs = 100'000'000;
constexpr std::uint32_t kPreviewMaxWidth = 640;
// Preview pictures are thinned to this rate by the preview branch's videorate and capsfilter.
constexpr std::uint32_t kPreviewFps = 15;
constexpr std::uint32_t kWebpMinSide = 16;
// Detail text for a state change that returned GST_STATE_CHANGE_FAILURE, used when starting and
// when stopping.
constexpr const char* kStateChangeFailed = "the element failed to change its state";

// Adds the elements in order and stops at the first one the bin refuses, naming it under
// `context`; elements added before the failure stay in the bin.
Result<void> add_all(GstElement* pipeline, std::initializer_list<GstElement*> elements,
                     const char* context) {
    for (GstElement* element : elements) {
        if (!gst_bin_add(GST_BIN(pipeline), element)) {
            return std::unexpected(gst_failure(
                context, fmt::format("could not add '{}' to the pipeline", element_name(element))));
        }
    }
    return {};
}

// Links each element to the next; a single element links nothing, and the first failing pair is
// named in the error.
Result<void> link_chain(std::initializer_list<GstElement*> elements, const char* context) {
    GstElement* previous = nullptr;
    for (GstElement* element : elements) {
        if (previous && !gst_element_link(previous, element)) {
            return std::unexpected(
                gst_failure(context, fmt::format("could not link '{}' to '{}'",
                                                 element_name(previous), element_name(element))));
        }
        previous = element;
    }
    return {};
}

// Links the "src" pad of `upstream` to a new request pad of `downstream`.
Result<void> link_to_request_pad(GstElement* upstream, GstElement* downstream,
                                 const char* pad_template, const char* context) {
    // The template name makes the downstream element request a new pad, so linking twice to the
    // same template gives two separate inputs, as the system and microphone audio get on the
    // mixer.
    if (!gst_element_link_pads(upstream, "src", downstream, pad_template)) {
        return std::unexpected(gst_failure(
            context, fmt::format("could not link '{}' to a new '{}' pad of '{}'",
                                 element_name(upstream), pad_template, element_name(downstream))));
    }
    return {};
}

// Lets a byte callback see one sample; a callback that throws fails the graph
// with an error on the bus instead of unwinding through GStreamer.
GstFlowReturn deliver_sample(GstAppSink* sink, gpointer user_data) {
    // The heap copy made by install_callback; appsink frees it only through the destroy notify, so
    // it outlives every call here.
    const auto& callback = *static_cast<const ByteCallback*>(user_data);
    auto sample = MiniObjectPtr<GstSample>::adopt(gst_app_sink_pull_sample(sink));
    // A null sample means the sink is at end of stream or stopped, passed upstream as EOS.
    if (!sample) return GST_FLOW_EOS;
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (!buffer) return GST_FLOW_ERROR;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_FLOW_ERROR;
    // Set on mp4mux output by the header probe in encoders.cpp, so the callback can tell header
    // buffers from media data.
    const bool is_header = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER);
    GstFlowReturn flow = GST_FLOW_OK;
    try {
        (*callback)(std::span<const std::uint8_t>(map.data, map.size), is_header);
    } catch (...) {
        std::string what = "unknown exception";
        // Rethrowing inside a nested try recovers the message of a std::exception; any other
        // exception keeps the generic text.
        try {
            throw;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        // Posts an error on the pipeline bus, which wait() returns as a failure, so the exception
        // never crosses into GStreamer's C code.
        GST_ELEMENT_ERROR(sink, LIBRARY, FAILED, ("Byte callback failed: %s", what.c_str()),
                          (nullptr));
        flow = GST_FLOW_ERROR;
    }
    // Unmapped on both paths after the callback returns, so the span it receives is valid only
    // during that call.
    gst_buffer_unmap(buffer, &map);
    return flow;
}

void install_callback(GstElement* sink, ByteCallback callback) {
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = deliver_sample;
    // The callback moves to the heap and is deleted by the destroy notify when the sink's
    // callbacks are replaced, as the destructor does, or when the sink is finalised.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks,
                               new ByteCallback(std::move(callback)),
                               [](gpointer data) { delete static_cast<ByteCallback*>(data); });
}

}  // namespace

// Held through a unique_ptr, so a moved-from CapturePipeline has null parts_, which the destructor
// checks before touching the graph.
struct CapturePipeline::Parts {
    ElementPtr pipeline;
    // The application sinks, whose callbacks are released with the graph.
    std::vector<ElementPtr> sinks;
};

namespace {

// `caps`, when given, restricts what the sink accepts; only the preview sink passes any
// (image/webp).
Result<ElementPtr> bytes_appsink(std::string_view name, std::optional<CapsPtr> caps,
                                 ByteCallback callback) {
    auto sink = appsink(name);
    if (!sink) return sink;
    if (caps) gst_app_sink_set_caps(GST_APP_SINK(sink->get()), caps->get());
    install_callback(sink->get(), std::move(callback));
    return sink;
}

// Appends audioconvert, opusenc at 96000 bit/s and a tee after `mix`, and returns the tee for the
// MP4 and Ogg branches to request pads from; the mix link and the encoder chain fail under
// separate contexts.
Result<ElementPtr> add_opus_encoder(GstElement* pipeline, GstElement* mix) {
    auto convert = make("audioconvert", "opus_convert");
    if (!convert) return std::unexpected(convert.error());
    auto opusenc = make_with("opusenc", "opusenc",
                             [](ElementBuilder& b) { b.property("bitrate", std::int32_t{96000}); });
    if (!opusenc) return std::unexpected(opusenc.error());
    // audio-type is an enum property, so it is given as text and converted when applied.
    set_properties(opusenc->get(),
                   [](ElementBuilder& b) { b.property_from_str("audio-type", "voice"); });
    auto tee = make("tee", "opus_tee");
    if (!tee) return std::unexpected(tee.error());
    if (auto r = add_all(pipeline, {convert->get(), opusenc->get(), tee->get()},
                         "Failed to add the Opus encoder");
        !r) {
        return std::unexpected(r.error());
    }
    if (auto r = link_chain({mix, convert->get()}, "Failed to link the mix to the Opus encoder");
        !r) {
        return std::unexpected(r.error());
    }
    if (auto r = link_chain({convert->get(), opusenc->get(), tee->get()},
                            "Failed to link the Opus encoder");
        !r) {
        return std::unexpected(r.error());
    }
    return tee;
}

// Adds queue, oggmux and appsink on a new pad of the Opus tee; both oggmux delays are 1 000 000
// 000 ns, one second.
Result<void> add_ogg_branch(GstElement* pipeline, GstElement* tee, ByteCallback on_ogg,
                            CapturePipeline::Parts& parts) {
    auto queue = make("queue", "ogg_queue");
    if (!queue) return std::unexpected(queue.error());
    auto oggmux = make_with("oggmux", "oggmux", [](ElementBuilder& b) {
        b.property("max-delay", std::uint64_t{1'000'000'000})
            .property("max-page-delay", std::uint64_t{1'000'000'000});
    });
    if (!oggmux) return std::unexpected(oggmux.error());
    auto sink = bytes_appsink("ogg_sink", std::nullopt, std::move(on_ogg));
    if (!sink) return std::unexpected(sink.error());
    // Recorded in parts before any step that can fail, so the destructor clears this sink's
    // callback on every way out.
    parts.sinks.push_back(*sink);
    if (auto r = add_all(pipeline, {queue->get(), oggmux->get(), sink->get()},
                         "Failed to add OGG elements");
        !r) {
        return r;
    }
    // The queue gives the Ogg branch its own streaming thread after the tee.
    if (auto r = link_tee_src(tee, queue->get()); !r) return r;
    return link_chain({queue->get(), oggmux->get(), sink->get()}, "Failed to link OGG branch");
}

// Muxer output passes a queue into the streaming appsink, whose callback receives MP4 bytes with
// the header flag described at deliver_sample.
Result<void> add_muxer_output(GstElement* pipeline, GstElement* muxer, ByteCallback on_mp4,
                              CapturePipeline::Parts& parts) {
    auto queue = make("queue", "streaming_queue");
    if (!queue) return std::unexpected(queue.error());
    auto sink = bytes_appsink("streaming_sink", std::nullopt, std::move(on_mp4));
    if (!sink) return std::unexpected(sink.error());
    parts.sinks.push_back(*sink);
    if (auto r = add_all(pipeline, {queue->get(), sink->get()}, "Failed to add streaming elements");
        !r) {
        return r;
    }
    return link_chain({muxer, queue->get(), sink->get()},
                      "Failed to link muxer → streaming appsink");
}

// Drops the pictures nobody wants at the preview branch's entry.
void gate_preview(GstElement* queue, PreviewWanted wanted) {
    // A null `wanted` installs nothing and every picture passes; otherwise each buffer is checked
    // before the queue stores it, and a false answer drops it before any scaling or WebP encoding.
    if (!wanted) return;
    auto pad = GObjectPtr<GstPad>::adopt(gst_element_get_static_pad(queue, "sink"));
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            return (*static_cast<PreviewWanted*>(data))() ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
        },
        new PreviewWanted(std::move(wanted)),
        [](gpointer data) { delete static_cast<PreviewWanted*>(data); });
}

// Builds queue, videorate, videoscale, videoconvert, capsfilter, webpenc and appsink on a new pad
// of the raw tee.
Result<void> add_preview_branch(GstElement* pipeline, std::uint32_t width, std::uint32_t height,
                                GstElement* tee, ByteCallback on_preview, PreviewWanted wanted,
                                CapturePipeline::Parts& parts) {
    auto queue = make_with("queue", "preview_queue", [](ElementBuilder& b) {
        b.property("max-size-buffers", std::uint32_t{3});
    });
    if (!queue) return std::unexpected(queue.error());
    // A leaky-downstream queue of at most 3 buffers discards its oldest pictures when full instead
    // of blocking the tee, which also feeds the encoder branch.
    set_properties(queue->get(),
                   [](ElementBuilder& b) { b.property_from_str("leaky", "downstream"); });
    // drop-only lets videorate remove frames to reach the preview rate but never duplicate them.
    auto rate = make_with("videorate", "preview_videorate",
                          [](ElementBuilder& b) { b.property("drop-only", true); });
    if (!rate) return std::unexpected(rate.error());
    auto scale = make("videoscale", "preview_videoscale");
    if (!scale) return std::unexpected(scale.error());
    auto convert = make("videoconvert", "preview_convert");
    if (!convert) return std::unexpected(convert.error());

    // Preview size from util::fit_to_width with a width limit of 640.
    util::Size preview = util::fit_to_width(width, height, kPreviewMaxWidth);
    // webpenc takes no picture under 16 pixels a side: a tiny capture gets a
    // preview raised to that rather than a graph that cannot be linked.
    preview.width = std::max(preview.width, kWebpMinSide);
    // Each side is raised on its own: a fitted size of 20x8 becomes 20x16, changing the aspect
    // ratio.
    preview.height = std::max(preview.height, kWebpMinSide);
    // Fixing width, height and framerate here makes videoscale and videorate negotiate to the
    // preview size and 15/1.
    const auto caps = CapsPtr::adopt(
        gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, static_cast<gint>(preview.width),
                            "height", G_TYPE_INT, static_cast<gint>(preview.height), "framerate",
                            GST_TYPE_FRACTION, static_cast<gint>(kPreviewFps), 1, nullptr));
    auto capsfilter = make_with("capsfilter", "preview_capsfilter",
                                [&](ElementBuilder& b) { b.property("caps", caps.get()); });
    if (!capsfilter) return std::unexpected(capsfilter.error());
    auto webpenc = make_with("webpenc", "preview_webpenc", [](ElementBuilder& b) {
        // speed is given as text and converted to the property's own type when applied; quality is
        // a float property.
        b.property_from_str("speed", "0").property("quality", 80.0f);
    });
    if (!webpenc) return std::unexpected(webpenc.error());
    auto sink =
        bytes_appsink("preview_sink", CapsPtr::adopt(gst_caps_new_empty_simple("image/webp")),
                      std::move(on_preview));
    if (!sink) return std::unexpected(sink.error());
    parts.sinks.push_back(*sink);

    if (auto r = add_all(pipeline,
                         {queue->get(), rate->get(), scale->get(), convert->get(),
                          capsfilter->get(), webpenc->get(), sink->get()},
                         "Failed to add preview elements");
        !r) {
        return r;
    }
    if (auto r = link_tee_src(tee, queue->get()); !r) return r;
    gate_preview(queue->get(), std::move(wanted));
    if (auto r = link_chain({queue->get(), rate->get(), scale->get(), convert->get(),
                             capsfilter->get(), webpenc->get(), sink->get()},
                            "Failed to link preview branch");
        !r) {
        return r;
    }
    QLOG_INFO(kTarget, "[GStreamer] Preview branch enabled ({}x{} @ {}fps WebP)", preview.width,
              preview.height, kPreviewFps);
    return {};
}

}  // namespace

CapturePipeline::CapturePipeline(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// A move transfers parts_ and leaves the source with null parts_, so only one object stops the
// graph.
CapturePipeline::CapturePipeline(CapturePipeline&&) noexcept = default;
CapturePipeline& CapturePipeline::operator=(CapturePipeline&&) noexcept = default;

CapturePipeline::~CapturePipeline() {
    if (!parts_) return;
    // GST_STATE_NULL stops the streaming threads before the callbacks are cleared; a failed change
    // is only logged and the callbacks are cleared regardless.
    if (gst_element_set_state(parts_->pipeline.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
        QLOG_WARN(kTarget, "[GStreamer] Error stopping pipeline: {}", kStateChangeFailed);
    }
    // The streaming threads have stopped: the callbacks (and whatever they
    // hold) can go now rather than whenever the sinks are finalised.
    for (const ElementPtr& sink : parts_->sinks) {
        GstAppSinkCallbacks none{};
        // Replacing the callbacks with empty ones and no data runs the previous destroy notify,
        // deleting the heap ByteCallback.
        gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &none, nullptr, nullptr);
    }
}

// Not valid on a moved-from object, whose parts_ is null.
GstElement* CapturePipeline::element() const {
    return parts_->pipeline.get();
}

// Builds the graph around the caller's three source elements, which add_all puts into the pipeline
// bin. The main elements are created first, then added, then linked, because gst_element_link only
// links elements in the same bin; the Opus, Ogg, streaming and preview branches follow, each
// adding and linking its own elements.
Result<CapturePipeline> CapturePipeline::with_source(
    const EncodeSettings& settings, GstElement* video_source, GstElement* sys_audio_source,
    GstElement* mic_audio_source, ByteCallback on_preview, ByteCallback on_mp4, ByteCallback on_ogg,
    PreviewWanted preview_wanted) {
    auto parts = std::make_unique<Parts>();
    parts->pipeline = ElementPtr::adopt(gst_pipeline_new(nullptr));
    // From here on every way out drops the graph through its destructor.
    CapturePipeline graph(std::move(parts));
    Parts& p = *graph.parts_;
    GstElement* pipeline = p.pipeline.get();

// Binds `var` to the Result of `expr` and returns its error from with_source when it holds no
// value; both macros are undefined after their last use.
#define QUINSELY_TRY_MAKE(var, expr) \
    auto var = (expr);               \
    if (!var) return std::unexpected(std::move(var.error()));
#define QUINSELY_TRY(expr)                               \
    if (auto quinsely_result = (expr); !quinsely_result) \
        return std::unexpected(std::move(quinsely_result.error()));

    QUINSELY_TRY_MAKE(videoconvert, make("videoconvert", "videoconvert"));
    QUINSELY_TRY_MAKE(videoscale, make("videoscale", "videoscale"));
    // I420 at the encode size and rate: videoconvert and videoscale turn the source into it, so
    // the encoder and the preview branch both start from these frames.
    const auto video_caps = CapsPtr::adopt(gst_caps_new_simple(
        "video/x-raw", "format", G_TYPE_STRING, gst_video_format_to_string(GST_VIDEO_FORMAT_I420),
        "width", G_TYPE_INT, static_cast<gint>(settings.width), "height", G_TYPE_INT,
        static_cast<gint>(settings.height), "framerate", GST_TYPE_FRACTION,
        static_cast<gint>(settings.fps), 1, nullptr));
    QUINSELY_TRY_MAKE(video_capsfilter,
                      make_with("capsfilter", "video_capsfilter",
                                [&](ElementBuilder& b) { b.property("caps", video_caps.get()); }));
    // vtenc_h264 or x264enc from create_video_encoder; an fps of 30 gives a key frame every 60
    // frames.
    QUINSELY_TRY_MAKE(encoder, create_video_encoder(settings));
    QUINSELY_TRY_MAKE(raw_tee, make("tee", "raw_tee"));
    QUINSELY_TRY_MAKE(enc_queue, make("queue", "enc_queue"));
    QUINSELY_TRY_MAKE(rec_queue, make("queue", "rec_queue"));
    // config-interval -1 makes h264parse insert SPS and PPS with every IDR frame.
    QUINSELY_TRY_MAKE(rec_parser, make_with("h264parse", "rec_parser", [](ElementBuilder& b) {
                          b.property("config-interval", std::int32_t{-1});
                      }));
    QUINSELY_TRY_MAKE(audiomixer, make("audiomixer", "audiomixer"));
    // Applied after construction; 100 ms of aggregation latency for late audio inputs, in
    // nanoseconds.
    set_properties(audiomixer->get(),
                   [](ElementBuilder& b) { b.property("latency", kMixerLatencyNs); });
    QUINSELY_TRY_MAKE(audioresample, make("audioresample", "audioresample"));
    QUINSELY_TRY_MAKE(mic_audioconvert, make("audioconvert", "mic_audioconvert"));
    // Stereo interleaved F32LE at 48000 Hz, the format the Opus branch receives.
    const CapsPtr mix_caps = audio_caps(GST_AUDIO_FORMAT_F32LE, 2, 48000);
    QUINSELY_TRY_MAKE(mix_capsfilter,
                      make_with("capsfilter", "mix_capsfilter",
                                [&](ElementBuilder& b) { b.property("caps", mix_caps.get()); }));
    // isofmp4mux, or a fragmented mp4mux with the header probe, from create_muxer.
    QUINSELY_TRY_MAKE(muxer, create_muxer(settings));

    QUINSELY_TRY(
        add_all(pipeline,
                {video_source, videoconvert->get(), videoscale->get(), video_capsfilter->get(),
                 raw_tee->get(), enc_queue->get(), encoder->get(), rec_queue->get(),
                 rec_parser->get(), sys_audio_source, mic_audio_source, audioresample->get(),
                 mic_audioconvert->get(), audiomixer->get(), mix_capsfilter->get(), muxer->get()},
                "Failed to add elements"));
    QUINSELY_TRY(link_chain({video_source, videoconvert->get(), videoscale->get(),
                             video_capsfilter->get(), raw_tee->get()},
                            "Failed to link video source chain"));
    // The tee's first src pad feeds the encoder; the preview branch requests another one later.
    QUINSELY_TRY(link_tee_src(raw_tee->get(), enc_queue->get()));
    QUINSELY_TRY(link_chain({enc_queue->get(), encoder->get(), rec_queue->get(), rec_parser->get()},
                            "Failed to link recording branch"));
    // The muxer's own pad templates decide between "sink_%u" and "video_%u" or "audio_%u".
    QUINSELY_TRY(link_to_request_pad(rec_parser->get(), muxer->get(),
                                     muxer_sink_template(muxer->get(), true),
                                     "Failed to link video to muxer"));
    // System audio goes straight into a mixer request pad; only the microphone passes
    // audioresample and audioconvert first.
    QUINSELY_TRY(link_to_request_pad(sys_audio_source, audiomixer->get(), "sink_%u",
                                     "Failed to link sys_appsrc → audiomixer"));
    QUINSELY_TRY(link_chain({mic_audio_source, audioresample->get(), mic_audioconvert->get()},
                            "Failed to link mic chain"));
    QUINSELY_TRY(link_to_request_pad(mic_audioconvert->get(), audiomixer->get(), "sink_%u",
                                     "Failed to link mic_audioconvert → audiomixer"));
    QUINSELY_TRY(
        link_chain({audiomixer->get(), mix_capsfilter->get()}, "Failed to link audio mix chain"));
    // opus_tee feeds two consumers: the MP4 audio queue next and the Ogg branch after it.
    QUINSELY_TRY_MAKE(opus_tee, add_opus_encoder(pipeline, mix_capsfilter->get()));

    QUINSELY_TRY_MAKE(mp4_audio_queue, make("queue", "mp4_audio_queue"));
    QUINSELY_TRY(add_all(pipeline, {mp4_audio_queue->get()}, "Failed to add the MP4 audio queue"));
    QUINSELY_TRY(link_tee_src(opus_tee->get(), mp4_audio_queue->get()));
    // The queue after the tee gives the MP4 audio path its own thread into the muxer.
    QUINSELY_TRY(link_to_request_pad(mp4_audio_queue->get(), muxer->get(),
                                     muxer_sink_template(muxer->get(), false),
                                     "Failed to link Opus to muxer"));

    // Callbacks are moved into their sinks here; after an earlier failure they are destroyed
    // unused with this function's arguments.
    QUINSELY_TRY(add_ogg_branch(pipeline, opus_tee->get(), std::move(on_ogg), p));
    QUINSELY_TRY(add_muxer_output(pipeline, muxer->get(), std::move(on_mp4), p));
    QUINSELY_TRY(add_preview_branch(pipeline, settings.width, settings.height, raw_tee->get(),
                                    std::move(on_preview), std::move(preview_wanted), p));
#undef QUINSELY_TRY
#undef QUINSELY_TRY_MAKE

    QLOG_INFO(kTarget, "[GStreamer] Pipeline created: encoding {}x{} @ {}fps", settings.width,
              settings.height, settings.fps);
    // Returned by move or elided; either way only the returned object owns the graph.
    return graph;
}

Result<void> CapturePipeline::start() {
    // Only GST_STATE_CHANGE_FAILURE counts as failure; an asynchronous change returns success
    // while the state is still being reached, and later errors reach wait() through the bus.
    if (gst_element_set_state(parts_->pipeline.get(), GST_STATE_PLAYING) ==
        GST_STATE_CHANGE_FAILURE) {
        return std::unexpected(gst_failure("Failed to start pipeline", kStateChangeFailed));
    }
    QLOG_INFO(kTarget, "[GStreamer] Pipeline started");
    return {};
}

Result<void> CapturePipeline::wait() {
    // The pipeline's bus; every message is popped here, waiting with no time limit.
    auto bus = GObjectPtr<GstBus>::adopt(gst_element_get_bus(parts_->pipeline.get()));
    if (!bus) return fail("No bus on pipeline");
    while (auto message = MiniObjectPtr<GstMessage>::adopt(
               gst_bus_timed_pop(bus.get(), GST_CLOCK_TIME_NONE))) {
        // Only end of stream and errors end the wait; all other messages are dropped.
        switch (GST_MESSAGE_TYPE(message.get())) {
            case GST_MESSAGE_EOS:
                return {};
            case GST_MESSAGE_ERROR: {
                GError* raw_error = nullptr;
                gchar* raw_debug = nullptr;
                gst_message_parse_error(message.get(), &raw_error, &raw_debug);
                const GErrorPtr error(raw_error);
                const GCharPtr debug(raw_debug);
                // The GError message and the debug string joined by ": ", each empty when absent;
                // a byte-callback failure from deliver_sample arrives here with its text first.
                return fail(fmt::format("{}: {}", error && error->message ? error->message : "",
                                        debug ? debug.get() : ""));
            }
            default:
                break;
        }
    }
    return fail("The pipeline ended without draining");
}

}  // namespace quinsely::capture::gstreamer
