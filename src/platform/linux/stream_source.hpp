// Capture streams of the Linux desktop: pictures from `ximagesrc` (a monitor's
// rectangle, or one window that it follows), system audio and microphone from
// `pulsesrc`, each output a GStreamer pipeline of its own on the system's
// monotonic clock, so presentation times of pictures and audio agree with
// `host_time_now`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop.hpp"

typedef struct _GstBin GstBin;

namespace quinsely::platform::linux_desktop {

// Why a stream ends whose picture source stopped streaming on its own.
inline constexpr std::string_view kPicturesStopped = "The pictures of the capture stopped coming";

struct XCaptureArea {
    std::string display_name;
    // A window's XID, or none for the rectangle.
    std::uint32_t xid = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Pictures a second for a minimum frame interval: 1 to 30, 30 when unset.
std::uint32_t frames_per_second(PresentationTime interval);

// The picture source of a stream as a GStreamer description of a source and
// what it needs to give raw video at the stream's rate ("ximagesrc … !
// video/x-raw,framerate=30/1", a PipeWire source …), found when the stream
// starts (fails: content gone). Its pictures go the same way whatever the
// source: scaled to the configured size only when they differ, handed on in
// their own buffers.
using LocatePictures = std::function<Result<std::string>(const StreamConfiguration&)>;

// Called with the picture graph once it is built, before it plays: for a
// source that steers elements it named in its description while pictures flow.
using PrepareGraph = std::function<void(GstBin* graph)>;

// `exists` tells whether the captured window is still there.
std::unique_ptr<StreamSource> make_stream_source(ContentFilter filter, StreamConfiguration config,
                                                 LocatePictures locate,
                                                 std::function<bool()> exists,
                                                 PrepareGraph prepare = {});

// The X server's pictures of `area`.
std::string x_picture_source(const XCaptureArea& area, const StreamConfiguration& config);

// `locate` finds the filter's area when the stream starts (fails: content
// gone); `exists` tells whether the captured window is still there.
std::unique_ptr<StreamSource> make_stream_source(ContentFilter filter, StreamConfiguration config,
                                                 std::function<Result<XCaptureArea>()> locate,
                                                 std::function<bool()> exists);

}  // namespace quinsely::platform::linux_desktop
