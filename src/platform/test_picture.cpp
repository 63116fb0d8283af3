/*
 * Draws one synthetic BGRA frame into a caller's buffer. A single row of eight colour bars,
 * shifted by the frame index and the seed, is built once and copied into every row. A square box
 * is then painted at a position that bounces back and forth as the frame index grows. A blank
 * frame stops after the black rows. Sizes that do not fit leave the buffer untouched.
 */
#include "platform/test_picture.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace quinsely::platform {
namespace {

using Bgra = std::array<std::uint8_t, 4>;

constexpr std::array<Bgra, 8> kBars{{
    {0xEB, 0xEB, 0xEB, 0xFF},  // white
    {0x10, 0xEB, 0xEB, 0xFF},  // yellow
    {0xEB, 0xEB, 0x10, 0xFF},  // cyan
    {0x10, 0xEB, 0x10, 0xFF},  // green
    {0xEB, 0x10, 0xEB, 0xFF},  // magenta
    {0x10, 0x10, 0xEB, 0xFF},  // red
    {0xEB, 0x10, 0x10, 0xFF},  // blue
    {0x30, 0x30, 0x30, 0xFF},  // grey
}};
constexpr Bgra kBox{0x20, 0x80, 0xF0, 0xFF};
constexpr Bgra kBlack{0x00, 0x00, 0x00, 0xFF};

// Position along a span of `room` that goes back and forth with `step`.
std::uint64_t bounce(std::uint64_t step, std::uint64_t room) {
    // The phase runs from 0 to 2·room−1: the rising half returns the phase and the falling half
    // returns 2·room−phase. With room 10, step 12 gives 8 and step 20 gives 0. A room of zero pins
    // the position at 0.
    if (room == 0) return 0;
    const std::uint64_t phase = step % (2 * room);
    return phase < room ? phase : 2 * room - phase;
}

void fill(std::uint8_t* pixels, std::size_t count, const Bgra& colour) {
    for (std::size_t i = 0; i < count; ++i) std::memcpy(pixels + i * 4, colour.data(), 4);
}

}  // namespace

void draw_test_picture(std::span<std::uint8_t> out, std::uint32_t width, std::uint32_t height,
                       std::size_t bytes_per_row, std::uint64_t frame_index, std::uint32_t seed,
                       bool blank) {
    const std::size_t row_bytes = std::size_t{width} * 4;
    // Zero sizes, rows shorter than the pixels, or a buffer smaller than height × bytes_per_row
    // return before anything is written.
    if (width == 0 || height == 0 || bytes_per_row < row_bytes ||
        out.size() < bytes_per_row * height) {
        return;
    }
    // Every row of the bars is the same: draw one, copy it down.
    std::vector<std::uint8_t> row(bytes_per_row, 0);
    if (blank) {
        fill(row.data(), width, kBlack);
    } else {
        const std::uint64_t bar_width = std::max<std::uint32_t>(1, width / 8);
        // About one bar per second at 30 frames a second.
        const std::uint64_t shift = frame_index * std::max<std::uint32_t>(1, width / 240) % width;
        // With width 1920 the shift grows by 8 pixels per frame, so one 240-pixel bar passes every
        // 30 frames; the modulo wraps it within the width.
        for (std::uint32_t x = 0; x < width; ++x) {
            // Adding width before subtracting the shift keeps the value unsigned. The seed adds
            // whole bars, so seed 3 starts at the fourth colour. The modulo on the next line wraps
            // any leftover pixels past eight bars back to the first colour.
            const std::uint64_t bar = ((x + width - shift) % width) / bar_width + seed;
            std::memcpy(row.data() + std::size_t{x} * 4, kBars[bar % kBars.size()].data(), 4);
        }
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        std::memcpy(out.data() + y * bytes_per_row, row.data(), bytes_per_row);
    }
    if (blank) return;

    // The side is an eighth of the smaller dimension, at least 2, so a picture only 1 pixel tall
    // gets no box.
    const std::uint32_t side = std::max<std::uint32_t>(2, std::min(width, height) / 8);
    if (side > width || side > height) return;
    // The room is width − side, so the box never crosses the right or bottom edge.
    const auto left = bounce(frame_index * std::max<std::uint32_t>(1, width / 120), width - side);
    const auto top = bounce(frame_index * std::max<std::uint32_t>(1, height / 90), height - side);
    for (std::uint64_t y = top; y < top + side; ++y) {
        fill(out.data() + y * bytes_per_row + left * 4, side, kBox);
    }
}

}  // namespace quinsely::platform
