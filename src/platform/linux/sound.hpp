// The sound server as GStreamer's `pulsesrc` reaches it (PulseAudio, or
// PipeWire's pulse server): system audio is the default output's monitor,
// the microphone the default input.
#pragma once

namespace quinsely::platform::linux_desktop {

inline constexpr const char* kSystemAudioDevice = "@DEFAULT_MONITOR@";
inline constexpr const char* kMicrophoneDevice = "@DEFAULT_SOURCE@";

// The server answers and the device opens.
bool sound_source_answers(const char* device);

}  // namespace quinsely::platform::linux_desktop
