// A private sound server for one test, PulseAudio or PipeWire's PulseAudio
// server with WirePlumber, set up as a desktop with a speaker and a
// microphone: a null sink `speakers` as the default output, a second one
// `headphones` to switch to, and as the default input a source `mic` remapped
// from a third null sink's monitor, into which a steady sine of
// `kMicrophoneHz` is played. It is reached through a socket in a temporary
// folder that also holds its HOME, XDG_RUNTIME_DIR and (for PipeWire) a
// session bus of its own. While it lives, PULSE_SERVER points this process
// at it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace quinsely::testing {

enum class SoundServerKind { PulseAudio, PipeWire };

class SoundServer {
  public:
    static constexpr int kMicrophoneHz = 1000;
    static constexpr const char* kSpeakers = "speakers";
    static constexpr const char* kHeadphones = "headphones";
    static constexpr const char* kMicrophone = "mic";

    explicit SoundServer(SoundServerKind kind = SoundServerKind::PulseAudio);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    const std::string& address() const { return address_; }
    // Plays a steady sine of `hz` into `sink` (by default the speakers)
    // until the server ends.
    void play_tone(int hz, const std::string& sink = kSpeakers);
    // Makes `sink` the default output, as a user choosing it does; true once
    // the server names it so.
    bool set_default_output(const std::string& sink);
    // Runs pactl against this server; its output, none when it fails.
    std::optional<std::string> pactl(const std::vector<std::string>& args) const;

  private:
    std::unique_ptr<ChildProcess> play(const std::string& sink, int hz) const;
    void start_pulseaudio();
    void start_pipewire();
    bool names_default(const char* what, const std::string& name) const;

    std::filesystem::path root_;
    std::string address_;
    std::optional<std::string> old_server_;
    // In start order; they end in reverse.
    std::vector<std::unique_ptr<ChildProcess>> servers_;
    std::vector<std::unique_ptr<ChildProcess>> players_;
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
