// The simulated screen's picture: colour bars that scroll and a box that
// bounces, so consecutive frames differ and a frozen capture shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quinsely::platform {

// Draws frame `frame_index` as opaque BGRA rows of `bytes_per_row` bytes into
// `out` (which holds height × bytes_per_row bytes); bytes past each row's
// pixels are zero. `seed` shifts the colours, so different windows differ;
// `blank` draws black.
void draw_test_picture(std::span<std::uint8_t> out, std::uint32_t width, std::uint32_t height,
                       std::size_t bytes_per_row, std::uint64_t frame_index, std::uint32_t seed,
                       bool blank);

}  // namespace quinsely::platform
