/*
 * Checks how OggPages sorts pages flagged as header or not. Header pages are held back. When the
 * first non-header page arrives, they leave as one init chunk, followed by that page as media.
 * Every page after that is media, even one flagged as a header.
 */
#include "capture/ogg_pages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quinsely::capture {
namespace {

Bytes bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

std::string describe(const std::vector<TrackChunk>& chunks) {
    std::string out;
    for (const auto& chunk : chunks) {
        out += (chunk.is_init ? "init:" : "media:") +
               std::string(chunk.data.begin(), chunk.data.end()) + ";";
    }
    return out;
}

TEST(OggPages, HeadersBecomeOneInitSegmentThenEveryPageIsMedia) {
    OggPages pages;
    const std::pair<const char*, bool> input[] = {
        {"H1", true}, {"H2", true}, {"D1", false}, {"D2", false}, {"H3", true}};
    const char* expected[] = {"", "", "init:H1H2;media:D1;", "media:D2;", "media:H3;"};
    for (std::size_t i = 0; i < std::size(input); ++i) {
        EXPECT_EQ(describe(pages.route(bytes(input[i].first), input[i].second)), expected[i])
            << "page " << i;
    }
}

TEST(OggPages, FirstPageWithoutHeadersGivesAnEmptyInitSegment) {
    OggPages pages;
    // With no header page first, the init chunk is still emitted, empty, ahead of the media chunk.
    EXPECT_EQ(describe(pages.route(bytes("D1"), false)), "init:;media:D1;");
}

}  // namespace
}  // namespace quinsely::capture
