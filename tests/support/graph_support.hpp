// Shared pieces of the capture graph tests: GStreamer set up once, the three
// sources as the capture session makes them, element lookup and inspection.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "capture/gstreamer/elements.hpp"
#include "capture/gstreamer/pipeline.hpp"

namespace quinsely::capture::gstreamer::testing {

// Initialises the media engine (GStreamer) once for the test program.
void require_gstreamer();

struct Sources {
    ElementPtr video;
    ElementPtr sys_audio;
    ElementPtr mic_audio;
};
// A BGRA video source at `width` x `height`, 30 fps, and the two audio sources.
Sources make_sources(std::uint32_t width, std::uint32_t height);

// The element of that name inside `bin`; fails the test when it is missing.
ElementPtr child(GstElement* bin, const char* name);

// A property as GStreamer writes it ("6220", "zerolatency", "video/x-raw, …").
std::string property_text(GstElement* element, const char* property);

// The names of the elements linked downstream of `element`, in src pad order.
std::vector<std::string> downstream_peers(GstElement* element);

// A buffer-by-buffer recording of one byte callback.
struct Recorded {
    std::vector<std::uint8_t> bytes;
    bool is_header = false;
};

// Top-level MP4 boxes of a whole stream: where each starts and its type. A
// stream that does not divide into whole boxes fails the test.
struct Box {
    std::size_t offset;
    std::string type;
};
std::vector<Box> top_level_boxes(const std::vector<std::uint8_t>& stream);

// The byte length of the one Ogg page that starts `bytes`, or 0 when `bytes`
// do not start with a whole page.
std::size_t ogg_page_length(std::span<const std::uint8_t> bytes);

// Moving BGRA test picture: a gradient that shifts with `frame`.
std::vector<std::uint8_t> moving_bgra(std::uint32_t width, std::uint32_t height,
                                      std::uint32_t frame);

// Interleaved float sine samples (frames x channels) starting at sample `first`.
std::vector<float> sine_block(std::uint32_t frames, std::uint32_t channels, std::uint64_t first,
                              double hz);

// What a GStreamer decode pipeline delivered to its sinks named "video_out"
// and "audio_out" (either may be missing), or the error that stopped it.
struct Decoded {
    std::string error;  // empty when the pipeline reached its end
    std::size_t video_frames = 0;
    std::uint64_t audio_ns = 0;  // summed buffer durations
    // Seconds at which a GRAY8 "video_out" turns bright and an F32LE
    // "audio_out" turns loud after 100 ms of quiet.
    std::vector<double> video_onsets;
    std::vector<double> audio_onsets;
};
Decoded decode_with_gstreamer(const std::string& description);
// An H.264 + Opus MP4 file decoded by GStreamer: pictures and sound counted.
Decoded decode_mp4(const std::string& path);

// Writes bytes to a file.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

// The full path of a program found on PATH (the name itself when none is).
std::string program_on_path(const std::string& name);

}  // namespace quinsely::capture::gstreamer::testing
