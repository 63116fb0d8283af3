#include "util/geometry.hpp"

#include <gtest/gtest.h>

namespace quinsely::util {
namespace {

TEST(FitToWidth, Table) {
    struct Case {
        std::uint32_t w, h, max;
        Size expected;
    };
    const Case cases[] = {
        {1366, 768, 640, {640, 358}},    // 768*640/1366 = 359.8 -> 359 -> even 358
        {1920, 1080, 640, {640, 360}},
        {640, 480, 640, {640, 480}},     // at the maximum: kept
        {641, 481, 640, {640, 480}},
        {333, 333, 640, {332, 332}},     // odd sides rounded down
        {1, 1, 640, {2, 2}},             // raised to 2
        {0, 0, 320, {2, 2}},
        {1000, 1, 320, {320, 2}},        // scaled height below 2
        {3840, 2160, 1920, {1920, 1080}},
        {5120, 1440, 1920, {1920, 540}},
        {1440, 900, 320, {320, 200}},
        {4294967295u, 4294967295u, 1920, {1920, 1920}},  // 64-bit product does not overflow
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_to_width(c.w, c.h, c.max), c.expected) << c.w << "x" << c.h << " max " << c.max;
    }
}

}  // namespace
}  // namespace quinsely::util
