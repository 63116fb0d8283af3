/*
 * Checks encode_lossless_webp by decoding its output with libwebp. The RGBA bytes must come back
 * exactly, including colour under zero alpha and at odd sizes, and bytes past width*height*4 must
 * be ignored. Zero or oversized dimensions and short buffers must be refused with the reason
 * named.
 */
#include "util/webp.hpp"

#include <gtest/gtest.h>
#include <webp/decode.h>

namespace quinsely::util {
namespace {

// Copies libwebp's decoded buffer into a vector of width*height*4 bytes and frees the original. It
// returns an empty vector when decoding fails.
std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& webp, int& width, int& height) {
    std::uint8_t* pixels = WebPDecodeRGBA(webp.data(), webp.size(), &width, &height);
    if (!pixels) return {};
    std::vector<std::uint8_t> rgba(pixels, pixels + std::size_t(width) * height * 4);
    WebPFree(pixels);
    return rgba;
}

TEST(LosslessWebp, RoundTripKeepsEveryByteIncludingUnderTransparency) {
    const std::uint32_t width = 37, height = 11;  // odd sizes on purpose
    std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
    // Steps by 20 bytes, which is 5 pixels, zeroing the alpha of every fifth pixel while leaving
    // its colour.
    for (std::size_t p = 0; p < rgba.size(); p += 4 * 5) rgba[p + 3] = 0;  // transparent, coloured
    // Extra bytes after the picture are not part of it.
    auto padded = rgba;
    padded.insert(padded.end(), {1, 2, 3, 4, 5});

    auto webp = encode_lossless_webp(padded, width, height);
    ASSERT_TRUE(webp) << webp.error().text();
    ASSERT_GT(webp->size(), 12u);
    // A WebP file is a RIFF container: "RIFF" at offset 0 and "WEBP" at offset 8.
    EXPECT_EQ(std::string(webp->begin(), webp->begin() + 4), "RIFF");
    EXPECT_EQ(std::string(webp->begin() + 8, webp->begin() + 12), "WEBP");
    int w = 0, h = 0;
    EXPECT_EQ(decode(*webp, w, h), rgba);
    EXPECT_EQ(w, int(width));
    EXPECT_EQ(h, int(height));
}

TEST(LosslessWebp, RefusedPictures) {
    // 16 bytes make a 2x2 RGBA picture. Each case passes only the first bytes of it, so 15 bytes
    // at 2x2 is one byte short.
    const std::vector<std::uint8_t> four_pixels(16, 200);
    const struct {
        std::uint32_t width, height;
        std::size_t bytes;
        std::string reason;
    } cases[] = {
        {2, 2, 15, "picture has fewer bytes than its size needs"},
        {0, 4, 16, "picture width or height is out of range"},
        {4, 0, 16, "picture width or height is out of range"},
        {16384, 1, 16, "picture width or height is out of range"},
        {1, 20000, 16, "picture width or height is out of range"},
    };
    for (const auto& c : cases) {
        auto webp = encode_lossless_webp(std::span(four_pixels).first(c.bytes), c.width, c.height);
        ASSERT_FALSE(webp) << c.width << "x" << c.height;
        EXPECT_EQ(webp.error().text(), c.reason);
    }
}

}  // namespace
}  // namespace quinsely::util
