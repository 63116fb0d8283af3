// The values a screen-capture stream is set up with: its configuration, the
// handlers its outputs deliver to and the delegate that hears of its ending.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "platform/sample_buffer.hpp"

namespace quinsely::platform {

struct StreamConfiguration {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    // A window whose size the desktop tells only through its stream (on
    // Wayland) is captured at the stream's size fit to this width; width ×
    // height stand for it until the stream starts.
    std::uint32_t max_width = 1920;
    // Pictures come no closer together than this; anything shorter than
    // 1/30 s (or not a positive time) means 30 a second.
    PresentationTime minimum_frame_interval{1, 30};
    // Bytes after each picture row, as the platform's row alignment leaves them.
    std::uint32_t row_padding_bytes = 0;
    // Whether the pointer is drawn into the pictures.
    bool shows_cursor = true;
    bool captures_audio = false;
    bool captures_microphone = false;
    std::uint32_t sample_rate = 48000;
    std::uint32_t channel_count = 2;  // of the system audio; the microphone is mono
};

// Called on the output's delivery thread, one buffer at a time.
using SampleHandler = std::function<void(SampleBuffer buffer, StreamOutputType type)>;

// Called on the stream's delegate thread. After an error the stream delivers
// nothing more; becoming inactive only reports.
struct StreamDelegate {
    std::function<void(const Error& error)> did_stop_with_error;
    std::function<void()> did_become_inactive;
    // The stream goes on without something it was asked for; the text says
    // what, in words.
    std::function<void(const std::string& text)> did_warn;
};

// Now on the clock that presentation times use, in nanoseconds. Pictures and
// audio of every backend are stamped on it.
PresentationTime host_time_now();

inline constexpr std::string_view kMicrophoneOutputRejected =
    "The microphone output is not available";
inline constexpr std::string_view kNoSystemAudio =
    "The system's sound cannot be recorded: the sound server names no monitor of the default "
    "output. The recording carries the microphone alone.";
inline constexpr std::string_view kScreenRecordingRevoked =
    "Screen recording permission was withdrawn";

}  // namespace quinsely::platform
