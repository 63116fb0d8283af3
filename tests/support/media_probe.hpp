// What a media file holds, as GStreamer's discoverer reads it: for checking
// rendered files in tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quinsely::testing {

struct MediaProbe {
    std::string error;      // empty when the file could be read
    std::string container;  // media type of the container ("" when there is none)
    // Media types of the elementary streams, e.g. "video/x-h264", "audio/x-opus".
    std::vector<std::string> streams;
    std::uint64_t duration_ns = 0;
    // The first video stream's size (0 without video).
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The first video stream's "profile" as its caps name it, e.g. "high"
    // for H.264 ("" when the caps carry none).
    std::string video_profile;
};

MediaProbe probe_media(const std::filesystem::path& path);

// Frames in the file's first picture stream, as ffprobe counts its packets.
double video_frames(const std::filesystem::path& path);

}  // namespace quinsely::testing
