// The desktop portal's ScreenCast interface (org.freedesktop.portal.ScreenCast)
// on the session bus: the one way a Wayland client may record the screen.
// A session is CreateSession → SelectSources → Start (the system's picker,
// skipped when a restore token from an earlier capture is accepted) →
// OpenPipeWireRemote, which hands over the PipeWire connection the stream's
// node is read from. Closing the session ends the stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "error/error.hpp"
#include "media_engine/gobject_ptr.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace quinsely::platform::wayland {

// Bits of the portal's source types.
inline constexpr std::uint32_t kSourceMonitor = 1;
inline constexpr std::uint32_t kSourceWindow = 2;

// What the portal offers, read from its properties.
struct PortalOffer {
    std::uint32_t version = 0;
    std::uint32_t source_types = 0;
    std::uint32_t cursor_modes = 0;
};

// The portal's offer; fails with a text naming what to install when no
// portal answers.
Result<PortalOffer> screencast_offer();

struct ScreencastRequest {
    std::uint32_t source_type = kSourceMonitor;
    bool show_cursor = true;
    // Where the restore token is kept between captures (none: not kept).
    std::optional<std::filesystem::path> token_file;
    // The window the picker opens over: "wayland:<exported handle>" or
    // "x11:<hex XID>" (anything else, or empty: none).
    std::string parent_window;
};

// `handle` when it is a parent window the portal understands, else empty: a
// handle of another form would have some portals refuse the whole request.
std::string portal_parent_window(std::string_view handle);

class SessionWatch;

// A started session: its stream's node on the PipeWire connection.
class ScreencastSession {
  public:
    // Runs the whole handshake; blocks while the system's picker is shown,
    // until `cancel` is requested. A cancelled picker fails with the screen
    // recording refusal.
    static Result<std::unique_ptr<ScreencastSession>> start(const ScreencastRequest& request,
                                                            std::stop_token cancel);
    ~ScreencastSession();  // closes the session and the connection
    ScreencastSession(const ScreencastSession&) = delete;
    ScreencastSession& operator=(const ScreencastSession&) = delete;

    int pipewire_fd() const { return fd_; }
    std::uint32_t node() const { return node_; }
    // The stream's size as the portal reports it (0 when it does not).
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // The stream's place in the desktop's layout and what it shows, where the
    // portal reports them.
    std::optional<std::pair<std::int32_t, std::int32_t>> position() const { return position_; }
    std::optional<std::uint32_t> source_type() const { return source_type_; }

    // Calls `on_closed` once, from a thread of its own, when the desktop ends
    // the session (its "Stop sharing" control) or the portal leaves the bus.
    // None after the session is gone.
    void watch_closed(std::function<void()> on_closed);

  private:
    ScreencastSession();
    // The portal ends a session when its caller's bus connection goes.
    media_engine::GObjectPtr<GDBusConnection> bus_;
    std::string handle_;
    int fd_ = -1;
    std::uint32_t node_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::optional<std::pair<std::int32_t, std::int32_t>> position_;
    std::optional<std::uint32_t> source_type_;
    std::unique_ptr<SessionWatch> watch_;
};

}  // namespace quinsely::platform::wayland
