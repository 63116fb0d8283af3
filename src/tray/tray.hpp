// The tray icon with its "Quit" menu, and bringing the main window back.
#pragma once

#include <string>

#include "error/error.hpp"
#include "shell/app.hpp"

namespace quinsely::tray {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kQuitItem = "quit";

// Creates the tray: the default window icon ("Missing icon" without one), one
// menu item "quit" / "Quit", and the two handlers below.
Result<void> build(const shell::AppHandle& app);

// "quit" exits with code 0; other items are ignored.
void on_menu_event(shell::AppHandle& app, const std::string& item_id);
// Release of the left button shows and focuses the main window; every other
// tray event is ignored.
void on_tray_event(shell::AppHandle& app, const shell::TrayEvent& event);
// The application was started again (from a launcher, without links): shows
// and focuses the main window as a click does. Without a tray host this is the
// only way back to a hidden window.
void on_reopen(const shell::AppHandle& app);

Result<void> show_and_focus_main_window(const shell::AppHandle& app);
// False when there is no main window or its visibility cannot be read.
bool is_main_window_visible(const shell::AppHandle& app);

}  // namespace quinsely::tray
