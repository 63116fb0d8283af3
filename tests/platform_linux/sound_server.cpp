/*
 * Starts a private sound server for one test and wires it up through pactl. The constructor makes
 * a temporary folder with home and runtime directories and launches either PulseAudio or the
 * PipeWire set of child processes: a private dbus-daemon, pipewire, wireplumber and
 * pipewire-pulse. It then points this process's PULSE_SERVER at the server's socket and waits
 * until pactl answers. Only then does it load the sinks and the remapped source, set both defaults
 * and start the microphone tone. Every query and change goes through pactl, and every sound goes
 * through a gst-launch child, both run with PULSE_SERVER set to `address_`. The destructor ends
 * the players before the servers, restores PULSE_SERVER and deletes the folder.
 */
#include "sound_server.hpp"

#include <stdlib.h>

#include <fstream>
#include <map>
#include <stdexcept>

#include "support/wait.hpp"

namespace quinsely::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Sets or clears PULSE_SERVER for the whole process and returns its previous value, or none when
// it was unset, so passing that result back in restores it. The old value is copied into a string
// before setenv, which may reuse the storage getenv pointed to.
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

// Drops only trailing newlines and spaces, so "unix:path=/x/bus\n" becomes "unix:path=/x/bus";
// leading and inner text is kept.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The null sink that the microphone tone plays into; the `mic` source reads this sink's monitor,
// so a recording of the default input hears the tone.
constexpr const char* kMicrophoneFeed = "microphone_feed";

}  // namespace

SoundServer::SoundServer(SoundServerKind kind) {
    // mkdtemp overwrites the trailing XXXXXX in place with a unique suffix and creates the folder,
    // so `pattern` ends up holding the real path.
    std::string pattern = (fs::temp_directory_path() / "quinsely-sound-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    root_ = pattern;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "runtime");
    // Mode 0700, as an XDG_RUNTIME_DIR is expected to be private to its user.
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    if (kind == SoundServerKind::PulseAudio) {
        start_pulseaudio();
    } else {
        start_pipewire();
    }
    // The previous value is kept in `old_server_` so the destructor can put it back.
    old_server_ = swap_server(address_);
    // Polls `pactl info` every 50 ms for up to 20 s; the first success means the socket accepts
    // clients.
    if (!wait_until([&] { return pactl({"info"}).has_value(); }, 20s, 50ms)) {
        throw std::runtime_error("the private sound server did not answer");
    }
    // Each entry becomes `pactl load-module <name> <args>`. The remap source comes last because
    // its master, the microphone feed's monitor, must already exist.
    for (const auto& module : std::vector<std::vector<std::string>>{
             {"module-null-sink", std::string("sink_name=") + kSpeakers},
             {"module-null-sink", std::string("sink_name=") + kHeadphones},
             {"module-null-sink", std::string("sink_name=") + kMicrophoneFeed},
             {"module-remap-source", std::string("master=") + kMicrophoneFeed + ".monitor",
              std::string("source_name=") + kMicrophone}}) {
        std::vector<std::string> args{"load-module"};
        args.insert(args.end(), module.begin(), module.end());
        if (!pactl(args)) throw std::runtime_error("the private sound server refused " + module[0]);
    }
    // The session manager sets a default only once it has seen the device.
    if (!wait_until(
            [&] {
                // The default is set again on every round because the session manager may override
                // it until it has seen the device. Success is judged by what `pactl info` reports,
                // not by this call's exit status.
                pactl({"set-default-source", kMicrophone});
                return names_default("Default Source", kMicrophone);
            },
            20s, 100ms) ||
        !set_default_output(kSpeakers)) {
        throw std::runtime_error("the private sound server keeps other defaults");
    }
    // The tone starts only after the defaults are in place and is held for the server's lifetime.
    microphone_ = play(kMicrophoneFeed, kMicrophoneHz);
}

void SoundServer::start_pulseaudio() {
    const auto socket = root_ / "native";
    const auto script = root_ / "server.pa";
    // The temporary ofstream flushes and closes at the end of the statement, before pulseaudio
    // reads the script. The script loads only the native protocol, with anonymous authentication
    // so that pactl and gst connect without a cookie.
    std::ofstream(script) << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                          << socket.string() << "\n";
    // No session bus: a server on one claims org.PulseAudio1 there and quits
    // when another test's server holds that name already.
    const Env env{{"HOME", (root_ / "home").string()},
                  {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
                  {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                  {"DISPLAY", std::nullopt}};
    // --daemonize=no keeps pulseaudio a child that ChildProcess can end. --exit-idle-time=-1 stops
    // it quitting while no client is connected. -n skips the default script, so only the module
    // written above is loaded.
    servers_.push_back(std::make_unique<ChildProcess>(
        "/usr/bin/pulseaudio",
        std::vector<std::string>{"--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n",
                                 "-F", script.string(), "--log-target=stderr"},
        env));
    address_ = "unix:" + socket.string();
}

void SoundServer::start_pipewire() {
    // WirePlumber needs a session bus; this one is the server's alone and
    // starts no services, which would outlive it.
    fs::create_directories(root_ / "bus");
    const auto bus_config = root_ / "bus.conf";
    // A session bus listening on a socket directory inside the temporary folder, with EXTERNAL
    // authentication and a policy that allows every send and every name.
    std::ofstream(bus_config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << (root_ / "bus").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    // --nofork keeps dbus-daemon a child, and --print-address=1 writes the bus address to its
    // standard output.
    servers_.push_back(std::make_unique<ChildProcess>(
        "/usr/bin/dbus-daemon", std::vector<std::string>{"--config-file=" + bus_config.string(),
                                                         "--nofork", "--print-address=1"}));
    // The address ends with a newline, so a newline means the whole address has been printed.
    if (!wait_until([&] { return servers_.back()->out_so_far().find('\n') != std::string::npos; },
                    15s, 20ms)) {
        throw std::runtime_error("no answer from dbus-daemon");
    }
    const auto bus = trimmed(servers_.back()->out_so_far());
    // The XDG directories inside the folder keep WirePlumber's config and state away from the
    // user's. The unset PipeWire and Pulse variables make the servers fall back to sockets in
    // XDG_RUNTIME_DIR.
    const Env env{{"HOME", (root_ / "home").string()},
                  {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
                  {"XDG_CONFIG_HOME", (root_ / "home" / "config").string()},
                  {"XDG_STATE_HOME", (root_ / "home" / "state").string()},
                  {"XDG_DATA_HOME", (root_ / "home" / "data").string()},
                  {"PIPEWIRE_RUNTIME_DIR", std::nullopt},
                  {"PIPEWIRE_REMOTE", std::nullopt},
                  {"PULSE_SERVER", std::nullopt},
                  {"DBUS_SESSION_BUS_ADDRESS", bus},
                  {"DISPLAY", std::nullopt},
                  {"WAYLAND_DISPLAY", std::nullopt}};
    servers_.push_back(
        std::make_unique<ChildProcess>("/usr/bin/pipewire", std::vector<std::string>{}, env));
    // pipewire creates this socket when it is ready, and wireplumber and pipewire-pulse connect to
    // it, so they are started only after it exists.
    const auto core = root_ / "runtime" / "pipewire-0";
    if (!wait_until([&] { return fs::exists(core); }, 15s, 20ms)) {
        throw std::runtime_error("pipewire did not start");
    }
    servers_.push_back(
        std::make_unique<ChildProcess>("/usr/bin/wireplumber", std::vector<std::string>{}, env));
    servers_.push_back(
        std::make_unique<ChildProcess>("/usr/bin/pipewire-pulse", std::vector<std::string>{}, env));
    // pipewire-pulse is not waited for here; the constructor's polling of `pactl info` covers its
    // start.
    address_ = "unix:" + (root_ / "runtime" / "pulse" / "native").string();
}

// The players and the microphone disconnect before the servers end. The pop_back loop ends the
// servers in exact reverse start order, for PipeWire pipewire-pulse first and dbus-daemon last,
// which clear() would not promise.
SoundServer::~SoundServer() {
    players_.clear();
    microphone_.reset();
    while (!servers_.empty()) servers_.pop_back();
    swap_server(old_server_);
    // The error_code overload lets a failed removal pass without throwing from a destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::optional<std::string> SoundServer::pactl(const std::vector<std::string>& args) const {
    // PULSE_SERVER is passed to pactl explicitly, so the call does not depend on this process's
    // variable. Each call is given 10 s.
    auto result = run_process("/usr/bin/pactl", args, Env{{"PULSE_SERVER", address_}}, 10s);
    if (result.exit_status != 0) return std::nullopt;
    return result.out;
}

// The match includes the line's end, so "Default Sink: speakers\n" matches `speakers` but a sink
// named `speakers2` does not.
bool SoundServer::names_default(const char* what, const std::string& name) const {
    const auto info = pactl({"info"});
    return info && info->find(std::string(what) + ": " + name + "\n") != std::string::npos;
}

bool SoundServer::set_default_output(const std::string& sink) {
    // Retried every 100 ms for up to 20 s, for the same reason as the default source.
    return wait_until(
        [&] {
            pactl({"set-default-sink", sink});
            return names_default("Default Sink", sink);
        },
        20s, 100ms);
}

std::unique_ptr<ChildProcess> SoundServer::play(const std::string& sink, int hz) const {
    // A live sine at half volume, converted and played by pulsesink into `sink` on this server.
    return std::make_unique<ChildProcess>(
        "/usr/bin/gst-launch-1.0",
        std::vector<std::string>{"-q", "audiotestsrc", "is-live=true", "volume=0.5",
                                 "freq=" + std::to_string(hz), "!", "audioconvert", "!",
                                 "pulsesink", "device=" + sink},
        Env{{"PULSE_SERVER", address_}});
}

void SoundServer::play_tone(int hz, const std::string& sink) {
    // Each tone lives in `players_` until the server is destroyed; a single tone cannot be stopped
    // sooner.
    players_.push_back(play(sink, hz));
}

NoSoundServer::NoSoundServer()
    : old_server_(swap_server("unix:/nonexistent/quinsely-no-sound-server")) {}

NoSoundServer::~NoSoundServer() {
    // Puts back the PULSE_SERVER that the constructor replaced.
    swap_server(old_server_);
}

}  // namespace quinsely::testing
