// Reading the boxes of an MP4 file: big-endian fields, the boxes inside a
// box, and the top-level boxes of a file on disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace media_engine::detail {

inline std::uint32_t read32(const std::uint8_t* at) {
    return (std::uint32_t(at[0]) << 24) | (std::uint32_t(at[1]) << 16) |
           (std::uint32_t(at[2]) << 8) | at[3];
}
inline std::uint64_t read64(const std::uint8_t* at) {
    return (std::uint64_t(read32(at)) << 32) | read32(at + 4);
}
inline void write32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) {
        at[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}
inline void write64(std::uint8_t* at, std::uint64_t value) {
    write32(at, static_cast<std::uint32_t>(value >> 32));
    write32(at + 4, static_cast<std::uint32_t>(value));
}

// The boxes directly inside `bytes`, as (type, payload) pairs.
struct Box {
    std::string_view type;
    std::span<std::uint8_t> payload;
};
inline std::vector<Box> children(std::span<std::uint8_t> bytes) {
    std::vector<Box> boxes;
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        std::uint64_t size = read32(&bytes[at]);
        std::size_t header = 8;
        if (size == 1 && at + 16 <= bytes.size()) {
            size = read64(&bytes[at + 8]);
            header = 16;
        } else if (size == 0) {
            size = bytes.size() - at;
        }
        if (size < header || size > bytes.size() - at) break;
        boxes.push_back({std::string_view(reinterpret_cast<const char*>(&bytes[at + 4]), 4),
                         bytes.subspan(at + header, size - header)});
        at += size;
    }
    return boxes;
}
inline std::optional<std::span<std::uint8_t>> child(std::span<std::uint8_t> bytes,
                                                    std::string_view type) {
    for (const auto& box : children(bytes)) {
        if (box.type == type) return box.payload;
    }
    return std::nullopt;
}

struct FileBox {
    off_t offset = 0;        // of its header
    std::uint64_t size = 0;  // header included
    std::size_t header = 8;  // 16 with a 64-bit size
};

// The first top-level box of `type` in the open file; none when the file
// ends (or stops making sense) first.
std::optional<FileBox> find_top_level_box(int fd, std::string_view type);

// True when the MP4 file at `path` is fragmented: its movie extends into
// fragments ("mvex"), or fragments ("moof") follow at the top level.
bool is_fragmented_mp4(const std::string& path);

}  // namespace media_engine::detail
