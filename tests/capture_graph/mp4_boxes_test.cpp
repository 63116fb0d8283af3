/*
 * Checks Mp4BoxTracker::begins_header_box, which is fed a stream's buffers in order and must say
 * whether each buffer begins an ftyp, moov or moof box. The helpers build boxes with a 32-bit
 * size, or with size 1 and a 64-bit size, then join or cut them so that box boundaries fall
 * mid-buffer, at buffer starts, or inside a header split over two buffers. Each case gets its own
 * tracker, because the tracker carries its position in the stream from one call to the next.
 */
#include "capture/gstreamer/mp4_boxes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quinsely::capture::gstreamer {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Big-endian 32-bit size counting the 8-byte header, then the type, then 0xAB filler; box("moof",
// 100) is 108 bytes starting 00 00 00 6C.
Bytes box(const std::string& type, std::size_t payload) {
    const std::size_t size = payload + 8;
    Bytes b = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
               static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    b.insert(b.end(), type.begin(), type.end());
    b.resize(size, 0xAB);
    return b;
}

// A size field of 1 means the real size follows the type as 64 bits, giving a 16-byte header;
// large_box("mdat", 40) is 56 bytes long.
Bytes large_box(const std::string& type, std::size_t payload) {
    const std::uint64_t size = payload + 16;
    Bytes b = {0, 0, 0, 1};
    b.insert(b.end(), type.begin(), type.end());
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(size >> (i * 8)));
    b.resize(size, 0xCD);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Half-open range: from is included, to is not.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + from, b.begin() + to);
}

TEST(Mp4BoxTracker, MarksBuffersThatBeginHeaderBoxes) {
    const Bytes moof = box("moof", 100);
    const Bytes mdat = box("mdat", 1000);
    const Bytes big = large_box("mdat", 40);
    struct Case {
        const char* name;
        std::vector<Bytes> buffers;
        std::vector<bool> marked;
    };
    // In the second case the 12-byte moof is marked, then an mdat header claims 1008 bytes, so the
    // moov after it lies inside that payload and is not marked.
    const Case cases[] = {
        {"ftyp and moov together, then a fragment in pieces",
         {cat({box("ftyp", 16), box("moov", 300)}), moof, slice(mdat, 0, 8), slice(mdat, 8, 500),
          slice(mdat, 500, mdat.size()), moof},
         {true, true, false, false, false, true}},
        {"a sample that happens to contain a box type is not a box",
         {box("moof", 4), slice(mdat, 0, 8), box("moov", 0)},
         {true, false, false}},
        {"a buffer that ends one box and begins another is not a box start",
         {slice(moof, 0, 50), cat({slice(moof, 50, moof.size()), box("moof", 2)})},
         {true, false}},
        {"a header split over buffers is followed but not marked",
         {slice(moof, 0, 6), slice(moof, 6, moof.size()), box("moof", 0)},
         {false, false, true}},
        {"64-bit sizes",
         {slice(big, 0, 12), slice(big, 12, big.size()), moof},
         {false, false, true}},
        {"a box smaller than its header ends the tracking",
         {Bytes{0, 0, 0, 4, 'm', 'o', 'o', 'f'}, moof},
         {false, false}},
        {"a box of size 0 runs to the end",
         {Bytes{0, 0, 0, 0, 'm', 'd', 'a', 't', 1, 2}, moof},
         {false, false}},
    };
    // A fresh tracker per case, since state left by one case would shift the next case's box
    // positions.
    for (const auto& c : cases) {
        Mp4BoxTracker tracker;
        for (std::size_t i = 0; i < c.buffers.size(); ++i) {
            EXPECT_EQ(tracker.begins_header_box(c.buffers[i]), c.marked[i])
                << c.name << ", buffer " << i;
        }
    }
}

}  // namespace
}  // namespace quinsely::capture::gstreamer
