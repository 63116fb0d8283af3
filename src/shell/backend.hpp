// How a shell backend plugs in.
//
// The backend-neutral part of the shell (managed states, listeners, command
// dispatch with the origin check, extensions, the run/exit/restart rules, the
// setup step) lives in `detail::AppCore`. A backend only owns the event loop
// and the desktop objects:
//
//   1. Derive from `Backend` and implement its methods. Every method is called
//      on the main thread (the thread that called `App::run`), except `post`,
//      `on_main_thread` and `send_channel`, which must be safe from any thread.
//   2. `run_loop(host)` runs the loop on the calling thread. Once the loop can
//      process events, call `host.loop_ready()` exactly once (it runs the setup
//      step and may end the loop through `quit_loop`). Run posted tasks in
//      order. Return when `quit_loop` was called.
//   3. Report what the desktop and the pages do through `host` (main thread):
//      a window's close button -> `window_close_requested(label)` (close the
//      window yourself only when it returns true); a window gone ->
//      `window_destroyed(label)`; a tray click -> `tray_event`; a menu choice ->
//      `menu_event(id)`; the shell's own quit request (no code) ->
//      `exit_requested(std::nullopt)`; links opened with the app ->
//      `open_urls`; the application started again without links ->
//      `reopen_requested`; a page's command call -> `invoke(command, args_json,
//      origin, window_label, responder)` where the origin is the page's real
//      origin as the engine states it (refuse requests without one before
//      calling) and the responder carries the reply back to that page (its
//      sink may be called from any thread, once).
//   4. Construct the app with `Builder::build(std::make_shared<YourBackend>(),
//      config)`; `App::run` then calls `run_loop`.
//
// `HeadlessShell` (shell/headless.hpp) is the reference implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "shell/app.hpp"
#include "shell/types.hpp"

namespace quinsely::shell {

// The shell core as its backend sees it. Main thread only.
class LoopHost {
  public:
    virtual ~LoopHost() = default;
    virtual AppHandle app() = 0;
    virtual void loop_ready() = 0;
    // True when the close goes ahead (no handler prevented it).
    virtual bool window_close_requested(const std::string& label) = 0;
    virtual void window_destroyed(const std::string& label) = 0;
    virtual void window_focus_changed(const std::string& label, bool focused) = 0;
    virtual void exit_requested(std::optional<int> code) = 0;
    virtual void tray_event(const TrayEvent& event) = 0;
    virtual void menu_event(const std::string& item_id) = 0;
    virtual void open_urls(const std::vector<std::string>& urls) = 0;
    virtual void reopen_requested() = 0;
    virtual void invoke(const std::string& command, std::string_view args_json,
                        const std::string& origin, const std::string& window_label,
                        Responder responder) = 0;
    // An event a page emitted for the application's listeners.
    virtual void page_event(const std::string& event, const std::string& payload_json) = 0;
};

class Backend {
  public:
    virtual ~Backend() = default;
    virtual std::string_view name() const = 0;

    // --- loop ---
    virtual void run_loop(LoopHost& host) = 0;
    virtual void quit_loop() = 0;
    // Any thread: runs `task` on the main thread, in posting order. Tasks posted
    // after the loop ended are dropped.
    virtual void post(std::function<void()> task) = 0;
    // Any thread.
    virtual bool on_main_thread() const = 0;

    // --- windows ---
    virtual Result<void> create_window(const WindowConfig& config) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    virtual Result<void> show_window(std::string_view label) = 0;
    virtual Result<void> hide_window(std::string_view label) = 0;
    virtual Result<void> focus_window(std::string_view label) = 0;
    virtual Result<bool> is_window_visible(std::string_view label) const = 0;
    // Closes the window without asking the handlers; report it through
    // `window_destroyed`.
    virtual Result<void> destroy_window(std::string_view label) = 0;

    // --- pages ---
    // Delivers an event to the listeners of every page.
    virtual void emit_to_pages(std::string_view event, std::string_view payload_json) = 0;
    // Any thread: queues one binary message for a page's channel.
    virtual Result<void> send_channel(std::string_view window_label, std::uint64_t channel_id,
                                      std::span<const std::uint8_t> message) = 0;

    // --- tray and menus ---
    // Shows the tray; its handlers are kept by the core, which calls them when
    // the backend reports `tray_event` / `menu_event`.
    virtual Result<void> create_tray(const TrayConfig& tray) = 0;
    virtual Result<void> set_app_menu(const Menu& menu) = 0;

    // --- desktop services ---
    virtual Result<void> notify(const Notification& notification) = 0;
    virtual Result<void> open_url(std::string_view url) = 0;
};

}  // namespace quinsely::shell
