// One GStreamer plugin registry for every test process of the build, so a
// test that moves the XDG cache folder does not rescan every plugin (seconds
// each, and much more on a loaded machine).
#pragma once

#include <filesystem>

namespace quinsely::testing {

// The registry's path; made first when missing (by the agent's media
// self-test against a private registry, which is then put in place unless
// another process was first, so a registry in use is never replaced).
std::filesystem::path shared_gst_registry();

}  // namespace quinsely::testing
