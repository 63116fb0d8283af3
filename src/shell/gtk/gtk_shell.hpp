// The desktop shell backend on GTK 3 + WebKitGTK: a `GtkApplication` (single
// instance, links opened with the app arrive through its `open`), one window
// with a web view per label, the page bridge over the "quinsely-ipc" scheme,
// a tray (a StatusNotifierItem where the desktop hosts one, else a
// `GtkStatusIcon`), the application menu and `GNotification`s. A second start
// without links brings the application back (`reopen_requested`).
//
// GTK headers stay out of this header; the implementation lives in `Impl`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/backend.hpp"

namespace quinsely::shell::gtk {

class Impl;

// Hears a window's handle as other programs name it as the parent of a dialog
// they show for this application ("x11:<hex XID>", "wayland:<exported
// handle>"; empty: the window has none any more). Called on the main thread.
using WindowHandleListener =
    std::function<void(const std::string& label, const std::string& handle)>;

// The environment variable through which a start may hand the running agent a
// link (as a second start with the link as its argument does).
inline constexpr const char* kDeepLinkVariable = "QUINSELY_DEEP_LINK";

class GtkShell final : public Backend {
  public:
    // `args`: the command line the application sees (program first); empty:
    // this process's own. `on_window_handle` hears the windows' handles.
    explicit GtkShell(std::vector<std::string> args = {},
                      WindowHandleListener on_window_handle = {});
    ~GtkShell() override;

    std::string_view name() const override { return "gtk"; }
    void run_loop(LoopHost& host) override;
    void quit_loop() override;
    void post(std::function<void()> task) override;
    bool on_main_thread() const override;

    Result<void> create_window(const WindowConfig& config) override;
    bool has_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    Result<void> show_window(std::string_view label) override;
    Result<void> hide_window(std::string_view label) override;
    Result<void> focus_window(std::string_view label) override;
    Result<bool> is_window_visible(std::string_view label) const override;
    Result<void> destroy_window(std::string_view label) override;

    void emit_to_pages(std::string_view event, std::string_view payload_json) override;
    Result<void> send_channel(std::string_view window_label, std::uint64_t channel_id,
                              std::span<const std::uint8_t> message) override;

    Result<void> create_tray(const TrayConfig& tray) override;
    Result<void> set_app_menu(const Menu& menu) override;

    Result<void> notify(const Notification& notification) override;
    Result<void> open_url(std::string_view url) override;

  private:
    std::shared_ptr<Impl> impl_;
};

// True when the environment names a display (X11 or Wayland).
bool display_available();

// The backend for this process: `GtkShell` (with `on_window_handle`) when a
// display is available, otherwise the headless shell. QUINSELY_SHELL=gtk or
// =headless chooses.
std::shared_ptr<Backend> make_desktop_backend(WindowHandleListener on_window_handle = {});

}  // namespace quinsely::shell::gtk
