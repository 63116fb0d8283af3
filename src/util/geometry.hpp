// Picture sizes: scaling to a maximum width with even dimensions.
#pragma once

#include <cstdint>
#include <utility>

namespace quinsely::util {

struct Size {
    std::uint32_t width;
    std::uint32_t height;
    friend bool operator==(const Size&, const Size&) = default;
};

// Even (lowest bit cleared), at least 2.
constexpr std::uint32_t even_at_least_2(std::uint32_t v) {
    v &= ~std::uint32_t{1};
    return v < 2 ? 2 : v;
}

// Keeps the width when it is at most `max_width`, otherwise scales down to it
// keeping the aspect; both sides end up even and at least 2.
constexpr Size fit_to_width(std::uint32_t width, std::uint32_t height, std::uint32_t max_width) {
    if (width <= max_width) return {even_at_least_2(width), even_at_least_2(height)};
    const std::uint64_t scaled = std::uint64_t{height} * max_width / width;
    return {even_at_least_2(max_width), even_at_least_2(static_cast<std::uint32_t>(scaled))};
}

}  // namespace quinsely::util
