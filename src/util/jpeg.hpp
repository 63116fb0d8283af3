// JPEG encoding of plain pixel buffers (libturbojpeg).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace quinsely::util {

// Encodes a picture of 4-byte BGRX pixels (the fourth byte is ignored, so
// BGRA pictures lose their alpha) with 4:2:0 chroma subsampling. `stride` is
// the distance between rows in bytes. Fails for empty or too small buffers
// and for sizes the encoder refuses.
Result<std::vector<std::uint8_t>> encode_jpeg_bgrx(std::span<const std::uint8_t> pixels,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::size_t stride, int quality);

}  // namespace quinsely::util
