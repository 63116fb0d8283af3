// Pointing GStreamer at the application package's plugins, and the media self-test.
#pragma once

#include <optional>
#include <string>

#include "error/error.hpp"

namespace quinsely::media {

// When "../Resources/gstreamer/plugins" beside the executable's folder exists,
// sets GST_PLUGIN_SYSTEM_PATH, GST_PLUGIN_PATH (its canonical path) and
// GST_REGISTRY_FORK=no and returns the path; otherwise touches nothing.
std::optional<std::string> use_bundled_gstreamer();

// Bootstraps and initialises the media stack and prints where it came from.
Result<void> check_media();

}  // namespace quinsely::media
