#include "capture/gstreamer/thread.hpp"

#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "capture/gstreamer/session.hpp"
#include "capture/mp4_splitter.hpp"
#include "capture/ogg_pages.hpp"
#include "logging/log.hpp"
#include "media_engine/error.hpp"
#include "runtime/guarded.hpp"

namespace quinsely::capture::gstreamer {

namespace {

constexpr std::string_view kTarget = "quinsely_desktop::capture::gstreamer::thread";

using SharedSplitter = std::shared_ptr<runtime::Guarded<Mp4Splitter>>;

const char* segment_kind(const TrackChunk& chunk) {
    return chunk.is_init ? "init" : "media";
}

// A segmenter whose holder failed inside is a programming error.
template <class T>
typename runtime::Guarded<T>::Lock lock_segmenter(runtime::Guarded<T>& segmenter) {
    auto lock = segmenter.lock();
    if (lock.poisoned()) throw std::logic_error("segmenter lock poisoned");
    return lock;
}

ByteCallback preview_forwarder(std::function<void(Bytes)> send_preview) {
    return make_byte_callback(
        [send = std::move(send_preview)](std::span<const std::uint8_t> bytes, bool) {
            send(Bytes(bytes.begin(), bytes.end()));
        });
}

ByteCallback mp4_segmenter(SharedSplitter splitter, TrackSender video_tx) {
    return make_byte_callback([splitter = std::move(splitter), video_tx = std::move(video_tx)](
                                  std::span<const std::uint8_t> bytes, bool is_header) {
        std::optional<TrackChunk> chunk;
        {
            auto lock = lock_segmenter(*splitter);
            chunk = lock->push(bytes, is_header);
        }
        if (!chunk) return;
        QLOG_DEBUG(kTarget, "[HLS] {} segment: {} bytes", segment_kind(*chunk), chunk->data.size());
        if (!video_tx.send(std::move(*chunk))) QLOG_ERROR(kTarget, "[HLS] Upload receiver dropped");
    });
}

ByteCallback ogg_segmenter(TrackSender audio_tx) {
    auto pages = std::make_shared<runtime::Guarded<OggPages>>();
    return make_byte_callback([pages = std::move(pages), audio_tx = std::move(audio_tx)](
                                  std::span<const std::uint8_t> bytes, bool is_header) {
        std::vector<TrackChunk> chunks;
        {
            auto lock = lock_segmenter(*pages);
            chunks = lock->route(Bytes(bytes.begin(), bytes.end()), is_header);
        }
        for (TrackChunk& chunk : chunks) {
            if (!audio_tx.send(std::move(chunk)))
                QLOG_ERROR(kTarget, "[Ogg] Upload receiver dropped");
        }
    });
}

// What the capture hands on to its session; all of it is released when
// `capture` returns, on an early failure too (closing the audio track).
struct CaptureInputs {
    runtime::Receiver<CaptureFrame> frames;
    EventEmitter emit;
    ByteCallback on_preview;
    ByteCallback on_mp4;
    ByteCallback on_ogg;
    std::function<void()> first_picture;
};

Result<void> capture(CaptureInputs in) {
    auto first = first_video_frame(in.frames);
    if (!first) return std::unexpected(std::move(first.error()));
    if (in.first_picture) in.first_picture();
    const CaptureFrame::Video& video = *first->video();
    QLOG_INFO(kTarget, "[GStreamer] Capture thread: {}x{}", video.width, video.height);
    // The graph takes the only references to the callbacks, so that stopping
    // it releases the Ogg callback's audio sender.
    auto session = GstCaptureSession::create(video.width, video.height, std::move(in.on_preview),
                                             std::move(in.on_mp4), std::move(in.on_ogg));
    if (!session) return std::unexpected(std::move(session.error()));
    return std::move(*session).run(std::move(*first), std::move(in.frames), std::move(in.emit));
}

Result<void> run_capture_thread(CaptureInputs in, SharedSplitter splitter, TrackSender video_tx) {
    Result<void> result = capture(std::move(in));
    if (!result) QLOG_ERROR(kTarget, "[GStreamer] {}", result.error().text());

    // The graph has stopped: no MP4 callback can run any more.
    std::optional<TrackChunk> last;
    {
        auto lock = lock_segmenter(*splitter);
        last = lock->flush();
    }
    if (last) {
        QLOG_INFO(kTarget, "[HLS] Final {} segment: {} bytes", segment_kind(*last),
                  last->data.size());
        video_tx.send(std::move(*last));  // a closed track drops it
    }
    video_tx.close();
    QLOG_INFO(kTarget, "[GStreamer] Capture thread finished");
    return result;
}

}  // namespace

Result<CaptureFrame> first_video_frame(runtime::Receiver<CaptureFrame>& frames) {
    while (auto frame = frames.recv()) {
        if (frame->is_video()) return std::move(*frame);
        QLOG_DEBUG(kTarget, "[GStreamer] Dropping early audio frame before video init");
    }
    return std::unexpected(Error::context("No frames received from capture (channel closed)",
                                          Error::message("receiving on a closed channel")));
}

Result<CaptureThread> spawn_gstreamer_capture_thread(runtime::Receiver<CaptureFrame> frames,
                                                     CaptureApp app, TrackSender video_tx,
                                                     TrackSender audio_tx) {
    auto splitter = std::make_shared<runtime::Guarded<Mp4Splitter>>();
    CaptureInputs inputs{
        std::move(frames),
        std::move(app.emit),
        preview_forwarder(std::move(app.send_preview)),
        mp4_segmenter(splitter, video_tx),
        ogg_segmenter(std::move(audio_tx)),
        std::move(app.first_picture),
    };
    try {
        return runtime::Runtime().spawn(
            [inputs = std::move(inputs), splitter = std::move(splitter),
             video_tx = std::move(video_tx)]() mutable {
                return run_capture_thread(std::move(inputs), std::move(splitter),
                                          std::move(video_tx));
            },
            "gstreamer-capture");
    } catch (const std::system_error& e) {
        return std::unexpected(
            Error::context("Failed to spawn GStreamer thread",
                           Error::message(media_engine::os_error_text(e.code().value()))));
    }
}

}  // namespace quinsely::capture::gstreamer
