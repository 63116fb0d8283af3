// The package icons compiled into the executable (resources/icons/*.png).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quinsely::config {

struct EmbeddedFile {
    std::string_view name;
    std::span<const std::uint8_t> bytes;
};

// In file-name order.
const std::vector<EmbeddedFile>& embedded_icons();

}  // namespace quinsely::config
