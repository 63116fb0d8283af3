/*
 * Checks utf8_lossy and is_valid_utf8 on the same inputs. Valid text passes through unchanged, and
 * each invalid input is marked invalid and decoded with the number of U+FFFD replacements its case
 * fixes.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace quinsely::text {
namespace {

TEST(Utf8, LossyDecoding) {
    struct Case {
        std::string in, out;
        bool valid;
    };
    // U+FFFD, the replacement character, encoded as UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    // The "\xFF" "b" literal is split so that b is not read as part of the hex escape. A truncated
    // sequence yields one replacement, while a surrogate, an overlong form or a code point past
    // U+10FFFF yields one per byte.
    const Case cases[] = {
        {"plain", "plain", true},
        {"caf\xC3\xA9", "caf\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
        {"a\xFF" "b", "a" + r + "b", false},
        {"\xC3", r, false},                       // truncated
        {"\xE2\x82", r, false},                   // truncated 3-byte: one replacement
        {"\xED\xA0\x80", r + r + r, false},       // surrogate
        {"\xC0\xAF", r + r, false},               // overlong
        {"\xF4\x90\x80\x80", r + r + r + r, false},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    }
}

}  // namespace
}  // namespace quinsely::text
