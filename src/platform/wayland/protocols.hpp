// Client-side descriptions of the two compositor protocols the Wayland
// backend reads beside the core ones: xdg-output (an output's name and its
// place in the desktop's layout) and wlroots' foreign-toplevel management
// (every window's title, app id and state). Written against libwayland's
// generic proxy API; only the messages' shapes are described here.
#pragma once

#include <cstdint>

struct wl_interface;

namespace quinsely::platform::wayland {

extern const wl_interface xdg_output_manager_interface;  // zxdg_output_manager_v1
extern const wl_interface xdg_output_interface;          // zxdg_output_v1
extern const wl_interface toplevel_manager_interface;    // zwlr_foreign_toplevel_manager_v1
extern const wl_interface toplevel_handle_interface;     // zwlr_foreign_toplevel_handle_v1

// Request numbers used by the backend.
inline constexpr std::uint32_t kXdgOutputManagerDestroy = 0;
inline constexpr std::uint32_t kXdgOutputManagerGetOutput = 1;
inline constexpr std::uint32_t kXdgOutputDestroy = 0;
inline constexpr std::uint32_t kToplevelManagerStop = 0;
inline constexpr std::uint32_t kToplevelHandleDestroy = 7;

// Values in a toplevel's state array.
inline constexpr std::uint32_t kToplevelStateMinimized = 1;
inline constexpr std::uint32_t kToplevelStateActivated = 2;

}  // namespace quinsely::platform::wayland
