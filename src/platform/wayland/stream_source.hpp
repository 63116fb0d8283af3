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

// The GStreamer source of a portal stream, up to raw video. pipewiresrc
// copies each picture out and hands its buffer back at once (holding them in
// a queue starves the portal of buffers), stamps pictures on the pipeline's
// system clock (on PipeWire's, recordings came out compressed in time), and
// repeats the last picture of a still screen (which sends none otherwise).
std::string pipewire_source(int fd, std::uint32_t node);

}  // namespace quinsely::platform::wayland
