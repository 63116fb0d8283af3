// The sound server as GStreamer's `pulsesrc` reaches it (PulseAudio, or
// PipeWire's pulse server). System audio is the default output's monitor and
// the microphone the default input, both named by the server itself: the
// `@DEFAULT_MONITOR@` alias reaches PipeWire as a target it links to the
// default input, so the devices are asked for by name and followed here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error/error.hpp"

namespace quinsely::platform::linux_desktop {

// What the permission check opens: the server's default input.
inline constexpr const char* kMicrophoneDevice = "@DEFAULT_SOURCE@";

// The server answers and the device opens.
bool sound_source_answers(const char* device);

// The devices a capture records from, as the server names them.
struct SoundDevices {
    // The default output's monitor; none when the server has no default
    // output or names no monitor for it.
    std::optional<std::string> system_audio;
    // The default input, unless it is the system audio's own device.
    std::optional<std::string> microphone;
    // The default input is the default output's monitor: recorded once.
    bool microphone_is_system_audio = false;

    bool operator==(const SoundDevices&) const = default;
};

// The defaults as named by the server: `microphone` is none when it is the
// system audio's device, so one device is never recorded twice.
SoundDevices sound_devices(std::optional<std::string> output_monitor,
                           std::optional<std::string> default_input);

// A connection to the sound server on a main loop thread of its own that
// tells the default devices and hears when they change.
class SoundServer {
  public:
    // Fails when no server answers.
    static Result<std::unique_ptr<SoundServer>> connect();
    // Ends the connection and its thread: no callback runs once it returns.
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // Asks the server now; waits for its answer. Not from `follow`'s callback.
    Result<SoundDevices> defaults();
    // From now on `changed` is called on the connection's thread with the
    // devices each time they differ from the last ones (`current` first).
    void follow(SoundDevices current, std::function<void(const SoundDevices&)> changed);
    // Moves a recording stream (a `pulsesrc`'s source output) to another
    // source without stopping it; does not wait. Any thread.
    void move_recording(std::uint32_t source_output, const std::string& source);

    struct Connection;

  private:
    explicit SoundServer(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connection_;
};

}  // namespace quinsely::platform::linux_desktop
