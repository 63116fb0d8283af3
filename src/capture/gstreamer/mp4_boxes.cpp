/*
 * Walks the top-level MP4 boxes of a byte stream spread over buffers, reading only each box's size
 * and type and skipping its body, to report buffers whose first byte starts an ftyp, moov or moof
 * box. Body bytes still to skip carry over in remaining_, a header split across buffers is
 * gathered in header_, and a size field of 1 extends the header to 16 bytes.
 */
#include "capture/gstreamer/mp4_boxes.hpp"

#include <algorithm>
#include <cstring>

namespace quinsely::capture::gstreamer {

namespace {

// Big-endian unsigned value of n bytes; n is 4 or 8 here, so it fits 64 bits.
std::uint64_t read_be(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

bool is_header_type(const std::uint8_t* type) {
    return std::memcmp(type, "ftyp", 4) == 0 || std::memcmp(type, "moov", 4) == 0 ||
           std::memcmp(type, "moof", 4) == 0;
}

}  // namespace

bool Mp4BoxTracker::begins_header_box(std::span<const std::uint8_t> bytes) {
    bool begins = false;
    std::size_t pos = 0;
    while (pos < bytes.size() && !lost_ && !open_ended_) {
        if (remaining_ > 0) {
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - pos));
            pos += take;
            remaining_ -= take;
            continue;
        }
        // At a box header: gather its 8 bytes (16 for a 64-bit size), which
        // may arrive split over buffers.
        const bool starts_at_buffer_start = header_len_ == 0 && pos == 0;
        // 16 only once the first 8 bytes are in and their size field reads 1.
        const std::size_t wanted = (header_len_ >= 8 && read_be(header_.data(), 4) == 1) ? 16 : 8;
        const std::size_t take = std::min(wanted - header_len_, bytes.size() - pos);
        std::copy_n(bytes.data() + pos, take, header_.data() + header_len_);
        header_len_ += take;
        pos += take;
        if (header_len_ < 8) break;
        // Only a header starting at the buffer's first byte counts; one completed from an earlier
        // buffer does not.
        if (starts_at_buffer_start && is_header_type(header_.data() + 4)) begins = true;
        const std::uint64_t size32 = read_be(header_.data(), 4);
        if (size32 == 1 && header_len_ < 16) continue;
        const std::uint64_t header_size = size32 == 1 ? 16 : 8;
        header_len_ = 0;
        if (size32 == 0) {
            open_ended_ = true;
        } else {
            const std::uint64_t size = size32 == 1 ? read_be(header_.data() + 8, 8) : size32;
            if (size < header_size) {
                lost_ = true;
                return false;
            }
            // Example: an 8-byte header with size 24 leaves 16 body bytes to skip, possibly over
            // later buffers.
            remaining_ = size - header_size;
        }
    }
    return begins;
}

}  // namespace quinsely::capture::gstreamer
