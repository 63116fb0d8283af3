// Follows the top-level boxes of an MP4 byte stream delivered in arbitrary
// buffers, counting bytes only, to tell which buffers begin a header box
// ("ftyp", "moov", "moof"). The muxer standing in for a fragmented-MP4 muxer
// does not mark those buffers itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quinsely::capture::gstreamer {

class Mp4BoxTracker {
  public:
    // Consumes the next buffer of the stream; true when it begins an "ftyp",
    // "moov" or "moof" box (whose size and type lie inside this buffer).
    bool begins_header_box(std::span<const std::uint8_t> bytes);

    // False once a box header made no sense (a size smaller than its header);
    // from then on no buffer is reported as beginning a header box.
    bool in_sync() const { return !lost_; }

  private:
    std::uint64_t remaining_ = 0;  // bytes of the current box still to come
    bool open_ended_ = false;      // a box of size 0 runs to the end of the stream
    bool lost_ = false;
    std::array<std::uint8_t, 16> header_{};
    std::size_t header_len_ = 0;  // bytes of the next box header gathered so far
};

}  // namespace quinsely::capture::gstreamer
