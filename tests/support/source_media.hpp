// Source recordings written by a test at a path of its choosing (in any
// container GStreamer can write), and the sound of media files as samples,
// for tests that check what a file or a render holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quinsely::testing {

// Runs `elements`, a pipeline description whose branches end in an element
// named "mux", into a file sink writing `path`. The error text, "" on success.
std::string write_media(const std::filesystem::path& path, const std::string& elements);

// Writes `bytes` (a snippet, a render held in memory) to a new file named
// after `file_name` in the process's scratch folder; its path.
std::filesystem::path scratch_file(const std::string& file_name,
                                   std::span<const std::uint8_t> bytes);

// The sound of a media file, mixed down to one channel of 32-bit float samples.
struct DecodedAudio {
    std::string error;  // "" when the file could be decoded
    int rate = 48000;
    std::vector<float> samples;
};

DecodedAudio decode_audio(const std::filesystem::path& path, int rate = 48000);

// The peak amplitude (1.0 = full scale) of the `frequency` component of the
// samples, measured over a Hann window (Goertzel).
double tone_amplitude(std::span<const float> samples, int rate, double frequency);

// `tone_amplitude` over successive windows of `window` samples (half
// overlapping), one value per window.
std::vector<double> tone_track(std::span<const float> samples, int rate, double frequency,
                               std::size_t window);

}  // namespace quinsely::testing
