// Capture streams of a Wayland session: pictures through the ScreenCast
// portal's PipeWire stream, fed into the same picture and sound path as the
// X11 desktop's streams (system audio and microphone from the sound server).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop.hpp"

namespace quinsely::platform::wayland {

// `present` tells, when the stream starts, whether the filter's content still
// exists. `token_file` keeps the picker's choice between captures.
std::unique_ptr<StreamSource> make_portal_stream_source(
    ContentFilter filter, StreamConfiguration config, std::function<bool()> present,
    std::optional<std::filesystem::path> token_file);

// The GStreamer source of a portal stream, up to raw video. pipewiresrc is
// followed by a conversion at once (a queue straight after it starves the
// portal of buffers), runs on the pipeline's system clock through
// `do-timestamp`, and repeats the last picture of a still screen.
std::string pipewire_source(int fd, std::uint32_t node);

}  // namespace quinsely::platform::wayland
