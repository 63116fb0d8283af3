/*
 * Starts the "gstreamer-capture" thread and connects the graph's three byte outputs to the
 * application and the upload tracks. Preview blocks are copied out to the app. MP4 blocks go
 * through a shared, mutex-guarded VideoSegments, whose splitter yields init and media chunks and
 * whose Mp4InitSegment learns the tracks and their end times from them. Ogg blocks are routed into
 * pages for the audio track. The session is built early when the size is known, otherwise from the
 * first video frame. After the session returns, the thread flushes the splitter, sends the init
 * segment again with the recording's length, and closes the video track.
 */
#include "capture/gstreamer/thread.hpp"

#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "capture/gstreamer/session.hpp"
#include "capture/mp4_init_segment.hpp"
#include "capture/mp4_splitter.hpp"
#include "capture/ogg_pages.hpp"
#include "logging/log.hpp"
#include "media_engine/error.hpp"
#include "runtime/guarded.hpp"

namespace quinsely::capture::gstreamer {

namespace {

constexpr std::string_view kTarget = "quinsely_desktop::capture::gstreamer::thread";

// The video track's segmenter and what it learns of the recording on the way.
struct VideoSegments {
    Mp4Splitter splitter;
    Mp4InitSegment init;

    // Every chunk the splitter completes passes through `seen`, so the init segment and each
    // fragment are observed before they are handed on.
    std::optional<TrackChunk> push(std::span<const std::uint8_t> bytes, bool is_header) {
        return seen(splitter.push(bytes, is_header));
    }
    std::optional<TrackChunk> flush() { return seen(splitter.flush()); }

  private:
    // `observe` takes the chunk by reference and corrects its Opus settings in place, so the init
    // chunk that is uploaded carries the corrected bytes, not only the stored copy.
    std::optional<TrackChunk> seen(std::optional<TrackChunk> chunk) {
        if (chunk) init.observe(*chunk);
        return chunk;
    }
};

using SharedSplitter = std::shared_ptr<runtime::Guarded<VideoSegments>>;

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

ByteCallback mp4_segmenter(SharedSplitter splitter, TrackSender video_tx,
                           std::shared_ptr<CaptureFigures> figures) {
    return make_byte_callback([splitter = std::move(splitter), video_tx = std::move(video_tx),
                               figures = std::move(figures)](std::span<const std::uint8_t> bytes,
                                                             bool is_header) {
        // Counted before segmenting, so header blocks and bytes still held in the splitter count
        // too.
        figures->upload_bytes.fetch_add(bytes.size());
        std::optional<TrackChunk> chunk;
        {
            // The lock is held only while the splitter runs; the chunk is sent after it is
            // released.
            auto lock = lock_segmenter(*splitter);
            chunk = lock->push(bytes, is_header);
        }
        // Most blocks complete no segment, and then there is nothing to send.
        if (!chunk) return;
        QLOG_DEBUG(kTarget, "[HLS] {} segment: {} bytes", segment_kind(*chunk), chunk->data.size());
        // A failed send means the receiver is gone; the segment is logged and lost, and the
        // capture goes on.
        if (!video_tx.send(std::move(*chunk))) QLOG_ERROR(kTarget, "[HLS] Upload receiver dropped");
    });
}

ByteCallback ogg_segmenter(TrackSender audio_tx, std::shared_ptr<CaptureFigures> figures) {
    // The page router belongs to this callback alone; the MP4 splitter, by contrast, is shared
    // with the thread's closing flush.
    auto pages = std::make_shared<runtime::Guarded<OggPages>>();
    return make_byte_callback(
        [pages = std::move(pages), audio_tx = std::move(audio_tx), figures = std::move(figures)](
            std::span<const std::uint8_t> bytes, bool is_header) {
            figures->upload_bytes.fetch_add(bytes.size());
            std::vector<TrackChunk> chunks;
            {
                auto lock = lock_segmenter(*pages);
                // May return no chunk or several for one block.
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
    CaptureSetup setup;
    PreviewWanted preview_wanted;
    std::function<void()> first_picture;
};

Result<GstCaptureSession> make_session(CaptureInputs& in, std::uint32_t width,
                                       std::uint32_t height) {
    QLOG_INFO(kTarget, "[GStreamer] Capture thread: {}x{}", width, height);
    // The graph takes the only references to the callbacks, so that stopping
    // it releases the Ogg callback's audio sender.
    return GstCaptureSession::create(width, height, std::move(in.on_preview), std::move(in.on_mp4),
                                     std::move(in.on_ogg), std::move(in.preview_wanted));
}

Result<void> capture(CaptureInputs in) {
    // With the size known, the graph is ready before the first picture comes:
    // pictures never wait for it to be built.
    std::optional<GstCaptureSession> session;
    // Both dimensions are needed; a zero in either leaves the graph to be sized after the first
    // frame.
    if (in.setup.width != 0 && in.setup.height != 0) {
        auto made = make_session(in, in.setup.width, in.setup.height);
        if (!made) return std::unexpected(std::move(made.error()));
        session.emplace(std::move(*made));
        // On a failed prepare the session is destroyed on return, which releases the callbacks it
        // took.
        if (auto ready = session->prepare(); !ready) return ready;
    }
    // Blocks until a video frame arrives, dropping any audio before it.
    auto first = first_video_frame(in.frames);
    if (!first) return std::unexpected(std::move(first.error()));
    if (in.first_picture) in.first_picture();
    if (!session) {
        // `first_video_frame` returns only video frames, so the video part is present here.
        const CaptureFrame::Video& video = *first->video();
        auto made = make_session(in, video.width, video.height);
        if (!made) return std::unexpected(std::move(made.error()));
        session.emplace(std::move(*made));
    }
    // The session, the first frame and the rest of the channel are all consumed by `run`, which
    // returns when the graph has drained or failed.
    return std::move(*session).run(std::move(*first), std::move(in.frames), std::move(in.emit),
                                   std::move(in.setup.figures));
}

Result<void> run_capture_thread(CaptureInputs in, SharedSplitter splitter, TrackSender video_tx) {
    Result<void> result = capture(std::move(in));
    // A failed capture is only logged here: the flush and the close below still run, and the error
    // is returned afterwards.
    if (!result) QLOG_ERROR(kTarget, "[GStreamer] {}", result.error().text());

    // The graph has stopped: no MP4 callback can run any more.
    std::optional<TrackChunk> last, init;
    double seconds = 0;
    {
        auto lock = lock_segmenter(*splitter);
        // Yields whatever bytes the splitter still holds as a last segment, if any.
        last = lock->flush();
        // None unless an init segment and at least one fragment of a known track were seen.
        init = lock->init.with_length();
        seconds = lock->init.seconds();
    }
    if (last) {
        QLOG_INFO(kTarget, "[HLS] Final {} segment: {} bytes", segment_kind(*last),
                  last->data.size());
        video_tx.send(std::move(*last));  // a closed track drops it
    }
    // The muxer wrote its init segment before any sample existed: put it
    // again, now stating the recording's length, for readers that take the
    // length from it (GStreamer, browsers) rather than from every fragment.
    if (init) {
        QLOG_INFO(kTarget, "[HLS] Init segment with the recording's length: {:.3f} s", seconds);
        video_tx.send(std::move(*init));
    }
    // Closed only after the init segment with the length, so that segment is the last item on the
    // track.
    video_tx.close();
    QLOG_INFO(kTarget, "[GStreamer] Capture thread finished");
    return result;
}

}  // namespace

Result<CaptureFrame> first_video_frame(runtime::Receiver<CaptureFrame>& frames) {
    // Ends when `recv` returns none, that is, once the channel has closed.
    while (auto frame = frames.recv()) {
        if (frame->is_video()) return std::move(*frame);
        QLOG_DEBUG(kTarget, "[GStreamer] Dropping early audio frame before video init");
    }
    return std::unexpected(Error::context("No frames received from capture (channel closed)",
                                          Error::message("receiving on a closed channel")));
}

Result<CaptureThread> spawn_gstreamer_capture_thread(runtime::Receiver<CaptureFrame> frames,
                                                     CaptureApp app, TrackSender video_tx,
                                                     TrackSender audio_tx, CaptureSetup setup) {
    auto splitter = std::make_shared<runtime::Guarded<VideoSegments>>();
    // The same figures object is counted in by the segmenters and by the session (through
    // `setup`), so upload bytes and frame counts land together.
    auto figures = setup.figures ? setup.figures : std::make_shared<CaptureFigures>();
    setup.figures = figures;
    // The aggregate's order must match the fields of CaptureInputs.
    CaptureInputs inputs{
        std::move(frames),
        std::move(app.emit),
        preview_forwarder(std::move(app.send_preview)),
        mp4_segmenter(splitter, video_tx, figures),
        ogg_segmenter(std::move(audio_tx), figures),
        std::move(setup),
        std::move(app.preview_wanted),
        std::move(app.first_picture),
    };
    try {
        // The MP4 segmenter keeps its own copy of `video_tx`, released when the graph stops; the
        // copy moved in here is the one `run_capture_thread` closes.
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
