// A window's handle as another process names it as the parent of a dialog it
// shows for this application (the desktop portal's `parent_window`):
// "x11:<XID in hex>" on X11, "wayland:<handle>" on Wayland where the
// compositor lets windows be exported (xdg-foreign).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace quinsely::shell::gtk {

// "x11:<xid in lower-case hex>".
std::string x11_window_handle(unsigned long xid);

// Calls `on_handle` on the main thread once the realized `window`'s handle is
// known: at once on X11, once the compositor answers on Wayland, never where
// the window cannot be named. The export lasts until the window is
// unrealized.
void export_window_handle(GtkWindow* window, std::function<void(std::string)> on_handle);

}  // namespace quinsely::shell::gtk
