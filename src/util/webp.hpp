// Lossless WebP images from packed RGBA pictures (libwebp).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace quinsely::util {

// Encodes the first width x height x 4 bytes of `rgba` (rows top to bottom)
// losslessly, as fast as the encoder goes, keeping the colour of transparent
// pixels. Fails with the encoder's reason (too few bytes, sizes beyond
// WebP's 16383-pixel limit, out of memory …).
Result<std::vector<std::uint8_t>> encode_lossless_webp(std::span<const std::uint8_t> rgba,
                                                       std::uint32_t width, std::uint32_t height);

}  // namespace quinsely::util
