/*
 * Builds an isolated desktop: a temporary root folder, an Xvfb server whose display number is read
 * from its first output line, and a dbus-daemon session bus in a process group of its own whose
 * address is read the same way. env() gives programs the variables that point them at this
 * display, bus and the folders under the root. Window queries run xdotool as child processes, and
 * request_close talks to the X server through Xlib loaded at run time. The destructor undoes
 * construction in reverse: tray, the bus's whole process group, X server, then the folder.
 */
#include "support/private_desktop.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/gst_registry.hpp"

namespace quinsely::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The first line a helper program prints, once it is complete.
std::string first_line(ChildProcess& child, const char* what) {
    // Polls the child's captured stdout every kDesktopPollPace for up to 15 seconds until a
    // newline appears; throws when none does, and returns the text before it.
    bool got = wait_until([&] { return child.out_so_far().find('\n') != std::string::npos; }, 15s,
                          kDesktopPollPace);
    if (!got) throw std::runtime_error(std::string("no answer from ") + what);
    auto out = child.out_so_far();
    return out.substr(0, out.find('\n'));
}

}  // namespace

PrivateDesktop::PrivateDesktop() {
    std::string pattern = (fs::temp_directory_path() / "quinsely-desktop-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    root_ = pattern;
    // `-displayfd 1` makes Xvfb pick a free display and print its number on stdout. For example
    // "5\n" gives ":5". `-nolisten tcp` leaves only the local socket.
    x_server_ = std::make_unique<ChildProcess>(
        "/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x800x24",
                                                  "-nolisten", "tcp"});
    display_ = ":" + first_line(*x_server_, "Xvfb");
    // The bus socket and every program's scratch files (Chromium's singleton
    // folder, say) stay inside the desktop's folder, which goes with it.
    fs::create_directories(root_ / "tmp");
    // In a process group of its own, which the services it starts join.
    bus_ = std::make_unique<ChildProcess>(
        "/usr/bin/setsid", std::vector<std::string>{
                               "/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                               "--address=unix:dir=" + (root_ / "tmp").string()});
    // `--print-address=1` writes the bus address as the first stdout line.
    bus_address_ = first_line(*bus_, "dbus-daemon");
}

PrivateDesktop::~PrivateDesktop() {
    // The tray goes first, while its display and bus still exist.
    tray_.reset();
    // The services the bus started (the accessibility bus, portals) go with
    // it, before their folders do.
    if (bus_) ::kill(-bus_->pid(), SIGKILL);
    bus_.reset();
    x_server_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
}

Env PrivateDesktop::env(Env extra) const {
    // A nullopt value removes the variable from the inherited environment, so the host's Wayland
    // session and shell choice do not leak in.
    Env out = {
        {"DISPLAY", display_},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"GDK_BACKEND", "x11"},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
        {"NO_AT_BRIDGE", "1"},
        {"QUINSELY_SHELL", std::nullopt},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_DATA_HOME", (root_ / "data").string()},
        // A cache of this desktop's own: the web engine's caches are not made
        // for several processes at once. The costly plugin registry is the
        // tests' shared one (font caches come prebuilt with the system).
        {"XDG_CACHE_HOME", (root_ / "cache").string()},
        {"GST_REGISTRY", shared_gst_registry().string()},
        {"XDG_STATE_HOME", (root_ / "state").string()},
        {"XDG_DATA_DIRS", "/usr/share"},
        {"TMPDIR", (root_ / "tmp").string()},
    };
    // Entries in `extra` replace these, and a nullopt there removes one.
    for (auto& [name, value] : extra) out[name] = value;
    return out;
}

void PrivateDesktop::start_tray() {
    // Runs with env() so the tray shows on this display.
    tray_ = std::make_unique<ChildProcess>(
        "/usr/bin/trayer",
        std::vector<std::string>{"--edge", "bottom", "--align", "right", "--widthtype", "request",
                                 "--height", "32", "--SetDockType", "false", "--SetPartialStrut",
                                 "false"},
        env());
}

bool PrivateDesktop::xdotool(const std::vector<std::string>& args) const {
    // run_process kills xdotool and fails the test if it runs over 10 seconds.
    auto result = run_process("/usr/bin/xdotool", args, env(), 10s);
    return result.exit_status == 0;
}

std::string PrivateDesktop::focused_window() const {
    auto result = run_process("/usr/bin/xdotool", {"getwindowfocus", "-f"}, env(), 10s);
    if (result.exit_status != 0) return {};
    auto id = result.out;
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

std::vector<XWindow> PrivateDesktop::visible_windows(const std::string& name) const {
    // `search` prints one window id per line.
    auto found =
        run_process("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", name}, env(), 10s);
    std::vector<XWindow> windows;
    std::istringstream ids(found.out);
    for (std::string id; std::getline(ids, id);) {
        if (id.empty()) continue;
        auto geometry =
            run_process("/usr/bin/xdotool", {"getwindowgeometry", "--shell", id}, env(), 10s);
        XWindow window{id};
        std::istringstream lines(geometry.out);
        for (std::string line; std::getline(lines, line);) {
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            const auto key = line.substr(0, eq);
            const int value = std::atoi(line.c_str() + eq + 1);
            if (key == "X") window.x = value;
            if (key == "Y") window.y = value;
            if (key == "WIDTH") window.width = value;
            if (key == "HEIGHT") window.height = value;
        }
        windows.push_back(window);
    }
    return windows;
}

bool PrivateDesktop::request_close(const std::string& window_id) const {
    // Xlib is loaded at run time: the tests link nothing of X11 themselves.
    void* xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!xlib) return false;
    using Display = void;
    // Laid out as Xlib's XClientMessageEvent, and padded in the union to the 24 longs of an
    // XEvent.
    struct ClientMessage {
        int type;
        unsigned long serial;
        int send_event;
        Display* display;
        unsigned long window;
        unsigned long message_type;
        int format;
        long data[5];
    };
    union Event {
        int type;
        ClientMessage client;
        long pad[24];
    };
    auto open = reinterpret_cast<Display* (*)(const char*)>(dlsym(xlib, "XOpenDisplay"));
    auto atom =
        reinterpret_cast<unsigned long (*)(Display*, const char*, int)>(dlsym(xlib, "XInternAtom"));
    auto send = reinterpret_cast<int (*)(Display*, unsigned long, int, long, Event*)>(
        dlsym(xlib, "XSendEvent"));
    auto flush = reinterpret_cast<int (*)(Display*)>(dlsym(xlib, "XFlush"));
    auto close = reinterpret_cast<int (*)(Display*)>(dlsym(xlib, "XCloseDisplay"));
    bool sent = false;
    if (open && atom && send && flush && close) {
        if (Display* display = open(display_.c_str())) {
            // 33 is the X protocol's ClientMessage event code.
            constexpr int kClientMessage = 33;
            Event event{};
            event.client.type = kClientMessage;
            event.client.display = display;
            // xdotool prints window ids in decimal.
            event.client.window = std::stoul(window_id);
            event.client.message_type = atom(display, "WM_PROTOCOLS", 0);
            // Format 32 makes the server read `data` as 32-bit values.
            event.client.format = 32;
            event.client.data[0] = static_cast<long>(atom(display, "WM_DELETE_WINDOW", 0));
            event.client.data[1] = 0;  // CurrentTime
            // With propagation off and an empty event mask, the event goes to the client that made
            // the window. The result says only that it was sent, not that the window closed.
            sent = send(display, event.client.window, 0, 0, &event) != 0;
            // XSendEvent only queues; the flush sends it before the display closes.
            flush(display);
            close(display);
        }
    }
    dlclose(xlib);
    return sent;
}

}  // namespace quinsely::testing
