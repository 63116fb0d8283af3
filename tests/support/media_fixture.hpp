// Short media files made with GStreamer at test time (H.264 video and Opus
// audio from test sources), for tests that need a real source recording.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quinsely::testing {

struct TestMediaSpec {
    enum class Container { Matroska, Mp4 };

    std::uint32_t width = 320;
    std::uint32_t height = 240;
    std::uint32_t fps = 15;
    double seconds = 2.0;
    Container container = Container::Matroska;
    bool with_video = true;
    bool with_audio = true;
    // A stereo sine tone at 48 kHz; `audio_volume` is its peak amplitude
    // (1.0 = full scale).
    double audio_volume = 0.3;
    std::uint32_t audio_frequency = 440;
    // The videotestsrc pattern; "ball" moves, so every frame differs.
    std::string video_pattern = "smpte";
};

// The path of a file made to `spec` (when it cannot be made, the test gets a
// failure and the path names no file). Files are kept in a per-user folder under the
// system's temporary directory, keyed by what they hold, so the many processes of
// one test run share each file; a file appears there only when complete and,
// once there, is never replaced.
std::filesystem::path test_media(const TestMediaSpec& spec = {});

// A non-existent path in a fresh folder that is removed at process exit.
std::filesystem::path scratch_path(const std::string& file_name);

}  // namespace quinsely::testing
