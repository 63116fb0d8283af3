#include "support/gst_registry.hpp"

namespace quinsely::testing {

std::filesystem::path shared_gst_registry() {
    return std::filesystem::path(QUINSELY_BINARY_DIR) / "tests" / "gst-registry.bin";
}

}  // namespace quinsely::testing
