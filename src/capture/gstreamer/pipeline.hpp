// The one GStreamer graph of a capture: three live sources in, a fragmented MP4
// (H.264 + Opus), an Ogg/Opus stream and WebP preview images out, each handed
// buffer by buffer to a byte callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "error/error.hpp"

typedef struct _GstElement GstElement;

namespace quinsely::capture::gstreamer {

struct EncodeSettings {
    std::uint64_t fragment_ms;
    std::uint32_t width;   // even
    std::uint32_t height;  // even
    std::uint32_t fps;
    std::uint32_t bitrate_kbps;
    friend bool operator==(const EncodeSettings&, const EncodeSettings&) = default;
};

// Receives every buffer of one output: its bytes (valid only during the call)
// and whether GStreamer marked it as a header. Called on a streaming thread,
// never twice at once for one output.
using ByteCallbackFn = std::function<void(std::span<const std::uint8_t> bytes, bool is_header)>;
using ByteCallback = std::shared_ptr<const ByteCallbackFn>;

template <class F>
ByteCallback make_byte_callback(F&& f) {
    return std::make_shared<const ByteCallbackFn>(std::forward<F>(f));
}

// Asked for each picture on a streaming thread: whether anyone looks at the
// preview images now. Pictures nobody wants are dropped before the preview's
// scaling and WebP encoding. An empty function wants every picture.
using PreviewWanted = std::function<bool()>;

class CapturePipeline {
  public:
    // Builds and links the whole graph around the three sources, in the NULL
    // state. The sources are borrowed: the graph takes its own references.
    static Result<CapturePipeline> with_source(
        const EncodeSettings& settings, GstElement* video_source, GstElement* sys_audio_source,
        GstElement* mic_audio_source, ByteCallback on_preview, ByteCallback on_mp4,
        ByteCallback on_ogg, PreviewWanted preview_wanted = {});

    CapturePipeline(CapturePipeline&&) noexcept;
    CapturePipeline& operator=(CapturePipeline&&) noexcept;
    CapturePipeline(const CapturePipeline&) = delete;
    CapturePipeline& operator=(const CapturePipeline&) = delete;
    // Sets the graph to NULL (stopping every streaming thread) and releases the
    // byte callbacks.
    ~CapturePipeline();

    // Sets the graph PLAYING.
    Result<void> start();
    // Blocks until end-of-stream reaches the bus (success) or an error does.
    Result<void> wait();

    // The graph itself, for inspection (element lookup by name in tests).
    GstElement* element() const;

    struct Parts;

  private:
    explicit CapturePipeline(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

}  // namespace quinsely::capture::gstreamer
