/*
 * Builds and drives one capture's GStreamer graph: encode_settings_for derives the encoded size
 * and bit rate from the captured size, and create initialises GStreamer, makes the video source
 * and the two audio sources and builds the graph around their elements. The calls run in order:
 * create, then optionally prepare to reach PAUSED early, then run on an rvalue, which consumes the
 * session. run attaches a counter to the encoder's output, plays the graph, hands the sources to a
 * frame pump thread, waits for the bus and finally joins the pump.
 */
#include "capture/gstreamer/session.hpp"

#include <algorithm>
#include <utility>

#include "capture/gstreamer/elements.hpp"
#include "logging/log.hpp"
#include "media_engine/init.hpp"
#include "util/geometry.hpp"

namespace quinsely::capture::gstreamer {

namespace {

constexpr std::string_view kTarget = "quinsely_desktop::capture::gstreamer::session";
constexpr std::uint32_t kSourceFps = 30;
// Each fragment of the MP4 output covers this many milliseconds.
constexpr std::uint64_t kFragmentMs = 2000;
constexpr std::uint64_t kSysAudioMaxBytes = 5242880;  // 5 MiB
constexpr std::uint64_t kMicAudioMaxBytes = 2097152;  // 2 MiB

}  // namespace

EncodeSettings encode_settings_for(std::uint32_t width, std::uint32_t height) {
    const util::Size encoded = util::fit_to_width(width, height, kMaxEncodedWidth);
    // Widened to 64 bits before multiplying, so large sizes cannot wrap in 32 bits.
    const std::uint64_t pixels = std::uint64_t{encoded.width} * encoded.height;
    // The rate follows the 30 fps the capture is encoded at, not a setting.
    const auto bps = static_cast<std::uint64_t>(static_cast<double>(pixels) * 0.1 * 30.0);
    // For example, an encoded 1920x1080 gives 2,073,600 × 0.1 × 30 = 6,220,800 bit/s, or 6220
    // kbps; an encoded 1920x2400 would give 13,824,000 and is capped to 12000. The division by
    // 1000 truncates.
    const auto kbps =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(bps, kMaxBitrateBps) / 1000);
    return {kFragmentMs, encoded.width, encoded.height, kSourceFps, kbps};
}

GstCaptureSession::GstCaptureSession(std::shared_ptr<VideoSource> video,
                                     std::shared_ptr<AudioPusher> sys_audio,
                                     std::shared_ptr<AudioPusher> mic_audio,
                                     CapturePipeline pipeline, EncodeSettings settings)
    : video_(std::move(video)),
      sys_audio_(std::move(sys_audio)),
      mic_audio_(std::move(mic_audio)),
      pipeline_(std::move(pipeline)),
      settings_(settings) {}

Result<GstCaptureSession> GstCaptureSession::create(std::uint32_t width, std::uint32_t height,
                                                    ByteCallback on_preview, ByteCallback on_mp4,
                                                    ByteCallback on_ogg,
                                                    PreviewWanted preview_wanted) {
    if (auto ready = media_engine::init(); !ready) {
        return std::unexpected(Error::context("Failed to initialize GStreamer", ready.error()));
    }
    // Frames enter at their captured size; the graph scales them.
    auto video = VideoSource::create(width, height, kSourceFps);
    if (!video) return std::unexpected(std::move(video.error()));
    auto sys_element = audio_appsrc("sys_audio_source", 2, kSysAudioMaxBytes);
    if (!sys_element) return std::unexpected(std::move(sys_element.error()));
    // System audio keeps its 2 ch / 48 kHz format; the microphone's first block
    // sets its format.
    auto sys_audio = std::make_shared<AudioPusher>(std::move(*sys_element), true);
    auto mic_element = audio_appsrc("mic_audio_source", 1, kMicAudioMaxBytes);
    if (!mic_element) return std::unexpected(std::move(mic_element.error()));
    // The flag is caps_set: push_samples sets the source's caps only while it is false, so system
    // audio keeps its caps and the mic takes its caps from the first block.
    auto mic_audio = std::make_shared<AudioPusher>(std::move(*mic_element), false);

    const EncodeSettings settings = encode_settings_for(width, height);
    auto pipeline = CapturePipeline::with_source(
        settings, (*video)->element(), sys_audio->element(), mic_audio->element(),
        std::move(on_preview), std::move(on_mp4), std::move(on_ogg), std::move(preview_wanted));
    // On failure the three sources go out of scope here and are released.
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    QLOG_INFO(kTarget, "[GStreamer] Session created: source {}x{} → encoding {}x{} @ {}kbps A/V",
              width, height, settings.width, settings.height, settings.bitrate_kbps);
    return GstCaptureSession(std::move(*video), std::move(sys_audio), std::move(mic_audio),
                             std::move(*pipeline), settings);
}

Result<void> GstCaptureSession::prepare() {
    // Only FAILURE is an error; an ASYNC or NO_PREROLL answer, which live sources commonly give,
    // counts as ready.
    if (gst_element_set_state(pipeline_.element(), GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        return fail("Failed to ready the capture graph");
    }
    return {};
}

namespace {

// Counts the pictures that leave the encoder.
void count_encoded(GstElement* pipeline, std::shared_ptr<CaptureFigures> figures) {
    // A graph without an element named "encoder", or an encoder without a "src" pad, is not an
    // error: counting is simply skipped.
    auto encoder = GObjectPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline), "encoder"));
    if (!encoder) return;
    auto pad = GObjectPtr<GstPad>::adopt(gst_element_get_static_pad(encoder.get(), "src"));
    if (!pad) return;
    // The probe's data is a heap-held copy of the shared pointer, so the figures outlive the
    // session; the destroy function deletes it when the probe goes away. The count runs on a
    // streaming thread, hence the atomic add.
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            (*static_cast<std::shared_ptr<CaptureFigures>*>(data))->encoded.fetch_add(1);
            return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<CaptureFigures>(std::move(figures)),
        [](gpointer data) { delete static_cast<std::shared_ptr<CaptureFigures>*>(data); });
}

}  // namespace

Result<void> GstCaptureSession::run(CaptureFrame first, runtime::Receiver<CaptureFrame> frames,
                                    EventEmitter emit, std::shared_ptr<CaptureFigures> figures) && {
    // Owned here so that every way out stops the graph before returning.
    GstCaptureSession session = std::move(*this);
    // Attached before the graph plays, so the first encoded picture is counted too.
    count_encoded(session.pipeline_.element(), figures);
    // A failed start returns before the pump exists, so no frame is taken from the channel.
    if (auto started = session.pipeline_.start(); !started) return started;
    auto pump = start_frame_pump(FrameSequence(std::move(first), std::move(frames)),
                                 std::move(emit), session.video_, session.sys_audio_,
                                 session.mic_audio_, std::move(figures));
    QLOG_INFO(kTarget, "[GStreamer] Capture session started");
    // On a graph error the pump is left to end by itself when the frame
    // channel closes; its pushes into the stopped sources are harmless.
    if (auto drained = session.pipeline_.wait(); !drained) return drained;
    // Joining after the wait is quick: the pump sends end-of-stream on all three sources as it
    // finishes, and that is what let the wait succeed.
    if (!pump.join()) return fail("Frame pump thread panicked");
    return {};
}

}  // namespace quinsely::capture::gstreamer
