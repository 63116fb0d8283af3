/*
 * Checks UUID version 7 generation. The first six bytes carry a 48-bit millisecond timestamp, the
 * high nibble of byte 6 holds version 7, and the top bits of byte 8 are 10. One generator's ids
 * must rise strictly and stay unique within a millisecond and when the clock goes back. The
 * process-wide new_uuid_v7 must also give ordered ids.
 */
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quinsely::util {
namespace {

TEST(UuidV7, VersionVariantAndTimestamp) {
    UuidV7Generator gen;
    const std::uint64_t ms = 0x0123456789ABull;
    const auto bytes = gen.next_bytes(ms);
    EXPECT_EQ(bytes[6] >> 4, 7);
    EXPECT_EQ(bytes[8] >> 6, 0b10);
    std::uint64_t stamp = 0;
    // Rebuilds the big-endian timestamp from bytes 0 to 5.
    for (int i = 0; i < 6; ++i) stamp = (stamp << 8) | bytes[i];
    EXPECT_EQ(stamp, ms);
    const std::string text = format_uuid(bytes);
    EXPECT_EQ(text.size(), 36u);
    // The 12 hex digits of the timestamp fill the first group of 8 and the second group of 4.
    EXPECT_EQ(text.substr(0, 14), "01234567-89ab-");
    EXPECT_EQ(text[14], '7');
}

TEST(UuidV7, OrderedWithinOneMillisecondAndAcrossTime) {
    UuidV7Generator gen;
    std::vector<std::string> ids;
    // i / 5000 gives 5000 ids at millisecond 1000 and 5000 at 1001, so ordering within a
    // millisecond depends on the generator, not on the clock.
    for (int i = 0; i < 10000; ++i) ids.push_back(gen.next(1000 + i / 5000));
    // A clock that goes back must not break the order either.
    ids.push_back(gen.next(999));
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << i;
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(UuidV7, ProcessGeneratorGivesDistinctOrderedIds) {
    const auto a = new_uuid_v7();
    const auto b = new_uuid_v7();
    EXPECT_LT(a, b);
    EXPECT_EQ(a[14], '7');
}

}  // namespace
}  // namespace quinsely::util
