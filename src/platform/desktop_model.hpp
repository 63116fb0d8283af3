// The state of the simulated desktop that stands in for the operating system:
// displays, windows, running applications with their Accessibility trees,
// privacy permissions and a few injectable platform faults. Plain values; the
// `SimulatedDesktop` holds the current one and hands out immutable snapshots.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quinsely::platform {

// A rectangle in points, as the window system reports frames (fractions allowed).
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Display {
    std::uint32_t id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Rect frame;
    // Captures of this display deliver black pictures.
    bool blank = false;
    // What the user knows a real monitor by ("HDMI-1"); empty where the
    // platform names none.
    std::string name;
    friend bool operator==(const Display&, const Display&) = default;
};

// One Accessibility element below an application. Immutable once shared: a
// change builds new nodes, which makes handles to the old ones stale.
struct AxNode;
using AxNodePtr = std::shared_ptr<const AxNode>;
// Values of additional attributes: text, number or flag.
using AxScalar = std::variant<std::string, double, bool>;

struct AxNode {
    std::string role;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> value;
    // Further attributes by name, in declaration order; they take precedence
    // over the fields above (to give a title that is not text, for example).
    std::vector<std::pair<std::string, AxScalar>> attributes;
    std::vector<AxNodePtr> children;
    // Every read of a stale element fails, as with an element whose UI is gone.
    bool stale = false;
};

struct Window {
    std::uint32_t id = 0;
    // Absent and empty titles are different things to the window system.
    std::optional<std::string> title;
    std::int32_t layer = 0;
    Rect frame;
    std::optional<std::int32_t> owner_pid;
    // Name reported for the owner when no running application has its pid.
    std::optional<std::string> owner_name;
    bool on_screen = true;
    bool blank = false;
    // Children of the window's Accessibility element (role "AXWindow").
    std::vector<AxNodePtr> accessibility;
    friend bool operator==(const Window&, const Window&) = default;
};

struct App {
    std::int32_t pid = 0;
    std::optional<std::string> name;
    std::optional<std::string> bundle_id;
    bool active = false;
    // What a browser's scripting answers for its front tab and front window.
    std::optional<std::string> front_tab_url;
    std::optional<std::string> front_window_title;
    // Children of the application element. Absent: one "AXWindow" element per
    // window the application owns, in window order.
    std::optional<std::vector<AxNodePtr>> accessibility;
    friend bool operator==(const App&, const App&) = default;
};

enum class MicrophoneAuthorization : std::int32_t {
    NotDetermined = 0,
    Restricted = 1,
    Denied = 2,
    Authorized = 3,
};

struct PermissionStates {
    MicrophoneAuthorization microphone = MicrophoneAuthorization::Authorized;
    bool screen_recording = true;
    bool accessibility = true;
    friend bool operator==(const PermissionStates&, const PermissionStates&) = default;
};

// Refusals the capture platform can be made to give.
struct CaptureFaults {
    bool reject_microphone_output = false;
    // A start of any capture stream fails with this text.
    std::optional<std::string> start_error;
    friend bool operator==(const CaptureFaults&, const CaptureFaults&) = default;
};

struct DesktopModel {
    std::vector<Display> displays;
    std::vector<Window> windows;
    std::vector<App> apps;
    PermissionStates permissions;
    CaptureFaults capture_faults;
    // The system URL opener fails with this OS error code.
    std::optional<int> opener_os_error;

    // One 1920×1080 display (id 1), nothing else, every permission granted.
    static DesktopModel builtin_default();
    static Display default_display();
};

}  // namespace quinsely::platform
