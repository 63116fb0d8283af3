// Capture streams of the Linux desktop: pictures from `ximagesrc` (a monitor's
// rectangle, or one window that it follows), system audio and microphone from
// `pulsesrc`, each output a GStreamer pipeline of its own on the system's
// monotonic clock, so presentation times of pictures and audio agree with
// `host_time_now`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/desktop.hpp"

namespace quinsely::platform::linux_desktop {

struct XCaptureArea {
    std::string display_name;
    // A window's XID, or none for the rectangle.
    std::uint32_t xid = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Another backend's picture source (elements up to raw video) in place
    // of `ximagesrc`; the fields above are then unused.
    std::string source;
};

// `locate` finds the filter's area when the stream starts (fails: content
// gone); `exists` tells whether the captured window is still there.
std::unique_ptr<StreamSource> make_stream_source(ContentFilter filter, StreamConfiguration config,
                                                 std::function<Result<XCaptureArea>()> locate,
                                                 std::function<bool()> exists);

}  // namespace quinsely::platform::linux_desktop
