// The capture thread "gstreamer-capture": waits for the first captured video
// frame, builds the graph session sized after it, runs it until it has
// drained, and cuts the encoded streams into upload segments meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "capture/figures.hpp"
#include "capture/frame.hpp"
#include "capture/gstreamer/pipeline.hpp"
#include "capture/gstreamer/source.hpp"
#include "capture/track.hpp"
#include "error/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace quinsely::capture::gstreamer {

// What the capture thread needs of the application: events to the web content
// ("capture-blank"), the forwarder of preview images to its channel, and who
// hears that the first picture arrived (optional).
struct CaptureApp {
    EventEmitter emit;
    std::function<void(Bytes image)> send_preview;
    // Whether a page is subscribed to the preview images; empty: always.
    PreviewWanted preview_wanted;
    std::function<void()> first_picture;
};

using CaptureThread = runtime::JoinHandle<Result<void>>;

// What the capture thread may know before the first picture: the size the
// stream delivers (the graph is then made and readied before the first
// picture; otherwise it is sized after it) and the figures to count in.
struct CaptureSetup {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::shared_ptr<CaptureFigures> figures = std::make_shared<CaptureFigures>();
};

// Starts the capture thread. Its result is the capture's outcome: success once
// the graph has drained, or the error that ended it. The video track gets the
// MP4 init segment and then one chunk per fragment; the audio track the Ogg
// header pages and then one chunk per page. Both senders are released when the
// thread ends. Fails only when no thread can be started.
Result<CaptureThread> spawn_gstreamer_capture_thread(runtime::Receiver<CaptureFrame> frames,
                                                     CaptureApp app, TrackSender video_tx,
                                                     TrackSender audio_tx, CaptureSetup setup = {});

// Waits for the first video frame; audio before it is dropped. Fails once the
// channel has closed without one.
Result<CaptureFrame> first_video_frame(runtime::Receiver<CaptureFrame>& frames);

}  // namespace quinsely::capture::gstreamer
