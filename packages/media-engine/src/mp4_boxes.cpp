/*
 * Walks the top-level boxes of an MP4 file on disk by reading each header with pread and jumping
 * ahead by the box's size. The lookup of one box type and the fragmentation check both run on that
 * walk and stop it as soon as they have their answer.
 */
#include "mp4_boxes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace media_engine::detail {
namespace {

// Calls `seen` with each top-level box until it returns true or the file ends.
template <class Seen>
bool walk_top_level(int fd, Seen seen) {
    // The walk itself reads only 16-byte headers; a callback that needs a payload reads it on its
    // own.
    off_t at = 0;
    for (;;) {
        std::array<std::uint8_t, 16> header{};
        const ssize_t got = ::pread(fd, header.data(), header.size(), at);
        // Fewer than 8 bytes means the file ended or the read failed (got is -1), so no header
        // fits.
        if (got < 8) return false;
        FileBox box{at, read32(header.data()), 8};
        // A 32-bit size of 1 points to a 64-bit size after the type. If the 16 bytes were not all
        // read, the size stays 1 and the next check stops the walk.
        if (box.size == 1 && got == 16) {
            box.size = read64(&header[8]);
            box.header = 16;
        }
        // A size of 0 or one below its own header would not move past the box, so the walk stops
        // rather than loop.
        if (box.size < box.header) return false;
        if (seen(std::string_view(reinterpret_cast<const char*>(&header[4]), 4), box)) return true;
        at += static_cast<off_t>(box.size);
    }
}

}  // namespace

std::optional<FileBox> find_top_level_box(int fd, std::string_view type) {
    std::optional<FileBox> found;
    walk_top_level(fd, [&](std::string_view seen, const FileBox& box) {
        if (seen == type) found = box;
        return found.has_value();
    });
    return found;
}

bool is_fragmented_mp4(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool fragmented = false;
    walk_top_level(fd, [&](std::string_view type, const FileBox& box) {
        if (type == "moof") fragmented = true;
        // The movie box is loaded only up to 64 MiB (64 << 20 bytes); a larger one leaves the
        // answer to later boxes.
        if (type == "moov" && box.size <= (64u << 20)) {
            std::vector<std::uint8_t> bytes(box.size);
            if (::pread(fd, bytes.data(), bytes.size(), box.offset) ==
                static_cast<ssize_t>(bytes.size())) {
                fragmented = child(std::span(bytes).subspan(box.header), "mvex").has_value();
            }
        }
        // The movie box comes before the fragments: it decides.
        return fragmented || type == "moov" || type == "mdat";
    });
    ::close(fd);
    return fragmented;
}

}  // namespace media_engine::detail
