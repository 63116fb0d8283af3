// Capture streams of a Wayland session: pictures through the ScreenCast
// portal's PipeWire stream, fed into the same picture and sound path as the
// X11 desktop's streams (system audio and microphone from the sound server).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.hpp"
#include "platform/wayland/compositor.hpp"
#include "platform/wayland/window_crop.hpp"
#include "util/geometry.hpp"

namespace quinsely::platform::wayland {

// Why a capture ends when the desktop stops sharing: its "Stop sharing"
// control, the portal or its stream gone.
inline constexpr std::string_view kSharingStopped =
    "Screen sharing was stopped by the desktop: the recording ends here and is kept; start a "
    "new capture to share again";

// What a portal stream must show: a monitor's output (checked against the
// stream before the capture starts), or a window.
struct PortalTarget {
    std::optional<Output> output;  // none: a window
    // Where the picker's choice for this target is kept between captures.
    std::optional<std::filesystem::path> token_file;
    // How a window's part of its stream's pictures is found.
    WindowPart window_part = WindowPart::Metadata;
    // The window the picker opens over, in the portal's form (empty: none).
    std::string parent_window;
};

// `present` tells, when the stream starts, whether the filter's content still
// exists.
std::unique_ptr<StreamSource> make_portal_stream_source(ContentFilter filter,
                                                        StreamConfiguration config,
                                                        std::function<bool()> present,
                                                        PortalTarget target);

// Whether a portal's stream shows `output`: the same size (in pixels or in the
// layout's units) and, where the portal reports a monitor's place, the same
// place. A portal that reports no size is taken at its word.
bool stream_shows(const Output& output, std::uint32_t width, std::uint32_t height,
                  std::optional<std::pair<std::int32_t, std::int32_t>> position,
                  std::optional<std::uint32_t> source_type);

// The GStreamer source of a portal stream, up to raw video: every picture
// the portal sends, stamped as it comes, none repeated (a still screen sends
// few). pipewiresrc copies each picture out and hands its buffer back at once
// (holding them in a queue starves the portal of buffers) and stamps pictures
// on the pipeline's system clock (on PipeWire's, recordings came out
// compressed in time). Pictures of another size than width × height (a
// resized window) are scaled in keeping their shape, with bars. A window's
// pictures pass a videocrop named `kWindowCrop` first, which
// `follow_window_part` keeps on the window's part of them.
std::string pipewire_source(int fd, std::uint32_t node, std::uint32_t width, std::uint32_t height,
                            bool window);
inline constexpr const char* kPortalSource = "portal";
inline constexpr const char* kWindowCrop = "window_crop";

// The capture size of a window whose stream is `width` × `height`: that size
// fit to `max_width`, or none when the portal tells no size one could record.
std::optional<util::Size> window_capture_size(std::uint32_t width, std::uint32_t height,
                                              std::uint32_t max_width);

}  // namespace quinsely::platform::wayland
