// Reading an X server's screen: its monitors (RandR), its top-level windows
// in stacking order with their properties, whether a window still exists, and
// still pictures of a rectangle or a window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "platform/desktop_model.hpp"
#include "platform/linux/applications.hpp"
#include "platform/linux/x_connection.hpp"
#include "platform/screen_types.hpp"

namespace quinsely::platform::linux_desktop {

struct XWindowRecord {
    std::uint32_t id = 0;
    std::optional<std::string> title;
    Rect frame;
    bool on_screen = false;
    // 0 for normal and dialog windows; docks, desktops and other types not.
    std::int32_t layer = 0;
    std::optional<std::int32_t> pid;
    std::optional<WmClass> wm_class;
};

// Monitors with stable ids (their first output's id; the screen as display 1
// when RandR lists none); frames in pixels.
std::vector<Display> monitors(x11::XConnection& x);
// Front first: `_NET_CLIENT_LIST_STACKING` when a window manager keeps it,
// else the root's mapped children with WM_STATE, else (no window manager)
// the root's mapped children with WM_CLASS.
std::vector<XWindowRecord> top_level_windows(x11::XConnection& x);
// The pid owning `_NET_ACTIVE_WINDOW`, if any.
std::optional<std::int32_t> active_pid(x11::XConnection& x);
bool window_exists(x11::XConnection& x, std::uint32_t window);
// Raises and focuses the window (through the window manager when one runs).
void activate_window(x11::XConnection& x, std::uint32_t window);

// The root's rectangle or the window's content, scaled to width × height.
Result<Image> grab(x11::XConnection& x, const ContentFilter& filter,
                   const std::vector<Display>& displays, std::uint32_t width, std::uint32_t height);

}  // namespace quinsely::platform::linux_desktop
