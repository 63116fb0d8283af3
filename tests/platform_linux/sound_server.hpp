// A private PulseAudio server for one test: a null sink as the default output
// and, standing for the microphone, the monitor of a second null sink that a
// steady sine of `kMicrophoneHz` is played into as the default input, reached
// through a socket in a temporary folder that also holds its HOME and
// XDG_RUNTIME_DIR. While it lives, PULSE_SERVER points this process at it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/process.hpp"

namespace quinsely::testing {

class SoundServer {
  public:
    static constexpr int kMicrophoneHz = 1000;

    SoundServer();
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    const std::string& address() const { return address_; }
    // Plays a steady sine of `hz` into the default sink until the server ends.
    void play_tone(int hz);

  private:
    std::unique_ptr<ChildProcess> play(const std::string& sink, int hz) const;

    std::filesystem::path root_;
    std::string address_;
    std::optional<std::string> old_server_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> player_;
    std::unique_ptr<ChildProcess> microphone_;
};

// Points this process's sound clients at an address nothing answers on.
class NoSoundServer {
  public:
    NoSoundServer();
    ~NoSoundServer();

  private:
    std::optional<std::string> old_server_;
};

}  // namespace quinsely::testing
