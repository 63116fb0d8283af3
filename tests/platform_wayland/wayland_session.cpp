#include "wayland_session.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/wait.hpp"

namespace quinsely::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "quinsely-wl-test";

bool have(const char* path) {
    return ::access(path, X_OK) == 0;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

void chown_tree(const std::filesystem::path& root, uid_t uid, gid_t gid) {
    ::chown(root.c_str(), uid, gid);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        ::lchown(entry.path().c_str(), uid, gid);
    }
}

}  // namespace

WaylandSession::WaylandSession(int outputs) : outputs_(outputs) {
    if (!prepare(outputs) || !launch_desktop()) end_session_processes();
}

WaylandSession::WaylandSession(Kind kind) : kind_(kind) {
    if (kind == Kind::Sway) {
        if (!prepare(1) || !launch_desktop()) end_session_processes();
        return;
    }
    for (const char* program : {"/usr/bin/gnome-shell", "/usr/libexec/xdg-desktop-portal-gnome"}) {
        if (!have(program)) {
            skip_reason_ = std::string(program) + " is not installed";
            return;
        }
    }
    if (!prepare(1) || !launch_gnome()) end_session_processes();
}

WaylandSession::~WaylandSession() {
    end_session_processes();
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

bool WaylandSession::prepare(int outputs) {
    for (const char* program :
         {"/usr/bin/sway", "/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pipewire-pulse",
          "/usr/bin/dbus-daemon", "/usr/libexec/xdg-desktop-portal",
          "/usr/libexec/xdg-desktop-portal-wlr"}) {
        if (!have(program)) {
            skip_reason_ = std::string(program) + " is not installed";
            return false;
        }
    }
    if (::getuid() == 0) {
        // sway will not run as root: a user of the tests' own runs the session.
        if (!::getpwnam(kUser)) {
            const auto made = run_process(
                "/usr/sbin/useradd",
                {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kUser});
            if (!::getpwnam(kUser)) {
                skip_reason_ = "no unprivileged user could be made for the desktop: " + made.err;
                return false;
            }
        }
        const passwd* user = ::getpwnam(kUser);
        uid_ = user->pw_uid;
        gid_ = user->pw_gid;
    }
    char pattern[] = "/tmp/quinsely-wayland-XXXXXX";
    if (!::mkdtemp(pattern)) {
        skip_reason_ = "no runtime folder";
        return false;
    }
    root_ = pattern;
    const auto config = root_ / "home/.config";
    std::string sway_config = "output HEADLESS-1 mode 1920x1080@60Hz position 0 0\n";
    if (outputs > 1) {
        // The blue probe window goes to the second output.
        sway_config +=
            "output HEADLESS-2 mode 1280x720@60Hz position 1920 0\n"
            "workspace 1 output HEADLESS-1\nworkspace 2 output HEADLESS-2\n"
            "assign [app_id=\"quinsely-wayland-probe-blue\"] workspace 2\n";
    }
    write_file(root_ / "sway.conf", sway_config);
    // The chooser stands for the picker: it notes each question and answers
    // with the output a user would pick (the first unless told otherwise).
    write_file(root_ / "picked-output", "HEADLESS-1\n");
    write_file(root_ / "chooser", "#!/bin/sh\necho asked >> '" + picker_log().string() +
                                      "'\ncat '" + (root_ / "picked-output").string() + "'\n");
    ::chmod((root_ / "chooser").c_str(), 0755);
    write_file(config / "xdg-desktop-portal-wlr/config",
               "[screencast]\nchooser_type=simple\nchooser_cmd=" + (root_ / "chooser").string() +
                   "\nmax_fps=30\n");
    write_file(picker_log(), "");
    ::chmod(root_.c_str(), 0700);
    if (uid_) chown_tree(root_, *uid_, gid_);
    return true;
}

std::map<std::string, std::string> WaylandSession::environment() const {
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", (root_ / "home").string()},
        {"XDG_RUNTIME_DIR", root_.string()},
        {"XDG_CONFIG_HOME", (root_ / "home/.config").string()},
        {"XDG_DATA_HOME", (root_ / "home/.local/share").string()},
        {"XDG_CACHE_HOME", (root_ / "home/.cache").string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "bus").string()},
        {"XDG_SESSION_TYPE", "wayland"},
        {"LANG", "C.UTF-8"},
    };
    if (kind_ == Kind::Gnome) {
        env["XDG_CURRENT_DESKTOP"] = "GNOME";
        env["XDG_SESSION_DESKTOP"] = "gnome";
        env["LIBGL_ALWAYS_SOFTWARE"] = "1";
        env["GSETTINGS_BACKEND"] = "memory";
        // gnome-shell will not start without a system bus: a private one stands in.
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (root_ / "system_bus").string();
    } else {
        env["XDG_CURRENT_DESKTOP"] = "sway";
        env["WLR_BACKENDS"] = "headless";
        env["WLR_HEADLESS_OUTPUTS"] = std::to_string(outputs_);
        env["WLR_LIBINPUT_NO_DEVICES"] = "1";
        env["WLR_RENDERER"] = "pixman";
    }
    if (!wayland_display_.empty()) env["WAYLAND_DISPLAY"] = wayland_display_;
    env["GST_REGISTRY"] = registry_;
    for (const auto& [name, value] : sanitizer_env_) env[name] = value;
    return env;
}

std::unique_ptr<ChildProcess> WaylandSession::start(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& extra_env) {
    auto env = environment();
    for (const auto& [name, value] : extra_env) env[name] = value;
    // A clean environment: nothing of the runner's desktop leaks in.
    std::vector<std::string> command;
    if (uid_) {
        command = {"--reuid=" + std::to_string(*uid_),
                   "--regid=" + std::to_string(gid_),
                   "--clear-groups",
                   "--",
                   "/usr/bin/env",
                   "-i"};
    } else {
        command = {"-i"};
    }
    for (const auto& [name, value] : env) command.push_back(name + "=" + value);
    command.push_back(program.string());
    command.insert(command.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(uid_ ? "/usr/bin/setpriv" : "/usr/bin/env", command);
}

void WaylandSession::prepare_environment() {
    // A sanitizer build's options, with its suppressions where the user can read them.
    for (const char* name : {"LSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        if (!value) continue;
        std::string options = value;
        constexpr std::string_view kKey = "suppressions=";
        if (const auto at = options.find(kKey); at != std::string::npos) {
            const auto from = at + kKey.size();
            const auto end = options.find(':', from);
            const std::string file =
                options.substr(from, end == std::string::npos ? std::string::npos : end - from);
            options.replace(from, file.size(), reachable(file).string());
        }
        sanitizer_env_[name] = options;
    }
    // The tests' shared plugin registry where the user may read it, else one of its own.
    registry_ = (root_ / "home/gst-registry.bin").string();
    if (const char* shared = std::getenv("GST_REGISTRY"); shared && user_can_read(shared)) {
        registry_ = shared;
    }
}

bool WaylandSession::start_pipewire() {
    daemons_.push_back(start("/usr/bin/pipewire", {}));
    if (!wait_until([&] { return std::filesystem::exists(root_ / "pipewire-0"); })) {
        skip_reason_ = "PipeWire did not start";
        return false;
    }
    daemons_.push_back(start("/usr/bin/wireplumber", {}));
    daemons_.push_back(start("/usr/bin/pipewire-pulse", {}));
    return true;
}

bool WaylandSession::portal_answers(const std::string& backend) {
    // Started by hand, not by the bus: a call before they own their names
    // would have the bus start second copies. A busy machine takes seconds.
    for (const std::string& name : {std::string("org.freedesktop.portal.Desktop"), backend}) {
        const bool owned = wait_until(
            [&] {
                const auto answer =
                    start("/usr/bin/gdbus", {"call", "--session", "--dest", "org.freedesktop.DBus",
                                             "--object-path", "/org/freedesktop/DBus", "--method",
                                             "org.freedesktop.DBus.NameHasOwner", name})
                        ->wait(30s);
                return answer.out.find("true") != std::string::npos;
            },
            90s, 100ms);
        if (!owned) {
            skip_reason_ = name + " did not come on the session bus";
            // What the session's programs that ended said on their way out.
            for (auto& daemon : daemons_) {
                if (daemon->running()) continue;
                const auto ended = daemon->wait();
                skip_reason_ += fmt::format("; a program ended ({}): {}", ended.exit_status,
                                            ended.err.substr(0, 2000));
            }
            return false;
        }
    }
    return true;
}

bool WaylandSession::pulse_answers() {
    if (wait_until([&] { return std::filesystem::exists(root_ / "pulse/native"); })) return true;
    skip_reason_ = "PipeWire's PulseAudio server did not start";
    return false;
}

bool WaylandSession::launch_desktop() {
    prepare_environment();
    const auto bus = root_ / "bus";
    daemons_.push_back(start("/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile",
                                                      "--address=unix:path=" + bus.string()}));
    if (!wait_until([&] { return std::filesystem::exists(bus); })) {
        skip_reason_ = "the session bus did not start";
        return false;
    }
    daemons_.push_back(start("/usr/bin/sway", {"-c", (root_ / "sway.conf").string()}));
    const bool up = wait_until([&] {
        for (const auto& entry : std::filesystem::directory_iterator(root_)) {
            const auto name = entry.path().filename().string();
            if (name.starts_with("wayland-") && !name.ends_with(".lock")) {
                wayland_display_ = name;
                return true;
            }
        }
        return false;
    });
    if (!up) {
        skip_reason_ = "sway did not start: " + daemons_.back()->wait().err;
        return false;
    }
    if (!start_pipewire()) return false;
    daemons_.push_back(
        start("/usr/libexec/xdg-desktop-portal-wlr", {}, {{"LD_PRELOAD", QUINSELY_PORTAL_SHIM}}));
    daemons_.push_back(start("/usr/libexec/xdg-desktop-portal", {}));
    return portal_answers("org.freedesktop.impl.portal.desktop.wlr") && pulse_answers();
}

bool WaylandSession::launch_gnome() {
    prepare_environment();
    for (const char* bus : {"bus", "system_bus"}) {
        daemons_.push_back(
            start("/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile",
                                           "--address=unix:path=" + (root_ / bus).string()}));
    }
    if (!wait_until([&] {
            return std::filesystem::exists(root_ / "bus") &&
                   std::filesystem::exists(root_ / "system_bus");
        })) {
        skip_reason_ = "the buses did not start";
        return false;
    }
    if (!start_pipewire()) return false;
    daemons_.push_back(start("/usr/bin/gnome-shell", {"--headless", "--wayland", "--no-x11",
                                                      "--virtual-monitor", "1280x720"}));
    if (!wait_until([&] { return std::filesystem::exists(root_ / "wayland-0"); }, 60s)) {
        skip_reason_ = "gnome-shell did not start: " + daemons_.back()->wait().err;
        return false;
    }
    wayland_display_ = "wayland-0";
    daemons_.push_back(start("/usr/libexec/xdg-desktop-portal-gnome", {}));
    daemons_.push_back(start("/usr/libexec/xdg-desktop-portal", {}));
    return portal_answers("org.freedesktop.impl.portal.desktop.gnome") && pulse_answers();
}

bool WaylandSession::user_can_read(const std::filesystem::path& file) {
    if (!uid_) return ::access(file.c_str(), R_OK) == 0;
    auto probe = start("/usr/bin/test", {"-r", file.string()});
    return probe->wait().exit_status == 0;
}

std::filesystem::path WaylandSession::reachable(const std::filesystem::path& file) {
    const auto copy = root_ / "programs" / file.filename();
    if (std::filesystem::exists(copy)) return copy;
    if (user_can_read(file)) return file;
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
    if (uid_) chown_tree(copy.parent_path(), *uid_, gid_);
    return copy;
}

int WaylandSession::picker_runs() const {
    std::ifstream log(picker_log());
    int lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
}

void WaylandSession::pick_output(const std::string& name) {
    const auto file = root_ / "picked-output";
    write_file(file, name + "\n");
    if (uid_) ::chown(file.c_str(), *uid_, gid_);
}

int WaylandSession::kill_program(const std::filesystem::path& program) {
    int killed = 0;
    for (const pid_t pid : session_processes()) {
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        std::string first;
        std::getline(cmdline, first, '\0');
        if (first == program.string() && ::kill(pid, SIGKILL) == 0) ++killed;
    }
    return killed;
}

void WaylandSession::end_session_processes() {
    daemons_.clear();  // kills and reaps the ones started here
    for (const pid_t pid : session_processes()) ::kill(pid, SIGKILL);
}

// Every process of the session, the bus's activated services included: those
// whose runtime folder is this session's.
std::vector<pid_t> WaylandSession::session_processes() const {
    std::vector<pid_t> found;
    if (root_.empty()) return found;
    const std::string marker = "XDG_RUNTIME_DIR=" + root_.string();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
        std::stringstream text;
        text << environ_file.rdbuf();
        const auto all = text.str();
        std::size_t at = 0;
        while (at < all.size()) {
            const auto end = all.find('\0', at);
            if (all.compare(at, end == std::string::npos ? std::string::npos : end - at, marker) ==
                0) {
                found.push_back(std::stoi(name));
                break;
            }
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return found;
}

}  // namespace quinsely::testing
