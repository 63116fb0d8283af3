#include "sound_server.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include "platform/linux/sound.hpp"
#include "support/wait.hpp"

namespace quinsely::testing {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> swap_server(const std::optional<std::string>& value) {
    std::optional<std::string> old;
    if (const char* current = getenv("PULSE_SERVER")) old = current;
    if (value) {
        setenv("PULSE_SERVER", value->c_str(), 1);
    } else {
        unsetenv("PULSE_SERVER");
    }
    return old;
}

}  // namespace

SoundServer::SoundServer() {
    std::string pattern = (fs::temp_directory_path() / "quinsely-sound-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    root_ = pattern;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "runtime");
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    const auto socket = root_ / "native";
    const auto script = root_ / "server.pa";
    std::ofstream(script) << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                          << socket.string() << "\n"
                          << "load-module module-null-sink sink_name=quinsely_sink\n"
                          << "load-module module-null-sink sink_name=quinsely_mic\n"
                          << "set-default-sink quinsely_sink\n"
                          << "set-default-source quinsely_mic.monitor\n";
    // No session bus: a server on one claims org.PulseAudio1 there and quits
    // when another test's server holds that name already.
    const std::map<std::string, std::optional<std::string>> env{
        {"HOME", (root_ / "home").string()},
        {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"DISPLAY", std::nullopt}};
    server_ = std::make_unique<ChildProcess>(
        "/usr/bin/pulseaudio",
        std::vector<std::string>{"--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n",
                                 "-F", script.string(), "--log-target=stderr"},
        env);
    address_ = "unix:" + socket.string();
    old_server_ = swap_server(address_);
    if (!wait_until([&] {
            return platform::linux_desktop::sound_source_answers(
                platform::linux_desktop::kMicrophoneDevice);
        })) {
        throw std::runtime_error("the private sound server did not answer");
    }
    microphone_ = play("quinsely_mic", kMicrophoneHz);
}

SoundServer::~SoundServer() {
    player_.reset();
    microphone_.reset();
    server_.reset();
    swap_server(old_server_);
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::unique_ptr<ChildProcess> SoundServer::play(const std::string& sink, int hz) const {
    return std::make_unique<ChildProcess>(
        "/usr/bin/gst-launch-1.0",
        std::vector<std::string>{"-q", "audiotestsrc", "is-live=true", "volume=0.5",
                                 "freq=" + std::to_string(hz), "!", "audioconvert", "!",
                                 "pulsesink", "device=" + sink},
        std::map<std::string, std::optional<std::string>>{{"PULSE_SERVER", address_}});
}

void SoundServer::play_tone(int hz) {
    player_ = play("quinsely_sink", hz);
}

NoSoundServer::NoSoundServer()
    : old_server_(swap_server("unix:/nonexistent/quinsely-no-sound-server")) {}

NoSoundServer::~NoSoundServer() {
    swap_server(old_server_);
}

}  // namespace quinsely::testing
