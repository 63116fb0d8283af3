/*
 * Returns the path of one GStreamer plugin registry shared by all test processes of the build. If
 * the file is missing, it is built first by running the agent's media self-test against a private
 * partial file, and that file is then published in its place.
 */
#include "support/gst_registry.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/shared_file.hpp"

namespace quinsely::testing {

namespace fs = std::filesystem;

std::filesystem::path shared_gst_registry() {
    const fs::path registry = fs::path(QUINSELY_BINARY_DIR) / "tests" / "gst-registry.bin";
    std::error_code ec;
    // Once an existing registry is found, later callers reuse it and skip the plugin scan
    // entirely.
    if (fs::exists(registry, ec)) return registry;
    const fs::path partial = private_partial_path(registry);
    // A full plugin scan: tens of seconds on a loaded machine.
    const auto made = run_process(agent_executable(), {"--check-media"},
                                  {{"GST_REGISTRY", partial.string()},
                                   {"GST_REGISTRY_FORK", std::nullopt},
                                   {"QUINSELY_SHELL", "headless"}},
                                  std::chrono::minutes(5));
    // A failed scan removes its partial file and fails the current test, but still returns the
    // path so the caller can carry on.
    if (made.exit_status != 0 || !fs::exists(partial, ec)) {
        fs::remove(partial, ec);
        ADD_FAILURE() << "cannot make the plugin registry: " << made.err;
        return registry;
    }
    // A non-empty result is an error text, which is reported as a test failure without stopping
    // the test.
    if (const auto placed = publish_first(partial, registry); !placed.empty()) {
        ADD_FAILURE() << placed;
    }
    return registry;
}

}  // namespace quinsely::testing
