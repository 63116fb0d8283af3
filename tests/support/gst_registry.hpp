// One GStreamer plugin registry for every test process of the build, so a
// test that moves the XDG cache folder does not rescan every plugin (seconds
// each, and much more on a loaded machine).
#pragma once

#include <filesystem>

namespace quinsely::testing {

std::filesystem::path shared_gst_registry();

}  // namespace quinsely::testing
