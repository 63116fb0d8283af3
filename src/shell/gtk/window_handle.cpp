/*
 * Turns a realized GTK window into a handle string that another process can use as a dialog
 * parent, choosing by the GDK backend at run time. X11 answers at once with the XID. Wayland asks
 * the compositor for an exported handle and answers later from GDK's callback. Any other case
 * calls nothing.
 */
#include "shell/gtk/window_handle.hpp"

#include <fmt/format.h>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <memory>
#include <utility>

#include "logging/log.hpp"

namespace quinsely::shell::gtk {
namespace {

constexpr const char* kTarget = "quinsely_desktop::shell::gtk::window_handle";

#ifdef GDK_WINDOWING_WAYLAND
using HandleListener = std::function<void(std::string)>;

// Null or empty handles are dropped, so the listener only ever receives a usable "wayland:"
// string.
void on_exported(GdkWindow*, const char* handle, gpointer data) {
    if (!handle || !*handle) return;
    (*static_cast<HandleListener*>(data))(std::string("wayland:") + handle);
}
#endif

}  // namespace

std::string x11_window_handle(unsigned long xid) {
    return fmt::format("x11:{:x}", xid);
}

void export_window_handle(GtkWindow* window, std::function<void(std::string)> on_handle) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    // An unrealized window has no GDK window yet, so the callback is never called.
    if (!surface) return;
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_WINDOW(surface)) {
        on_handle(x11_window_handle(gdk_x11_window_get_xid(surface)));
        return;
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_WINDOW(surface)) {
        if (!gdk_wayland_display_query_registry(gdk_window_get_display(surface),
                                                "zxdg_exporter_v1")) {
            QLOG_INFO(kTarget,
                      "The compositor lets no window be named to other programs: the system's "
                      "dialogs open without a parent");
            return;
        }
        // GDK keeps the listener until the export ends (the window unrealized).
        auto listener = std::make_unique<HandleListener>(std::move(on_handle));
        if (gdk_wayland_window_export_handle(
                surface, &on_exported, listener.get(),
                [](gpointer data) { delete static_cast<HandleListener*>(data); })) {
            // On success GDK owns the listener and frees it through the destroy notifier; on
            // failure the unique_ptr still owns it and frees it on return.
            listener.release();
        }
        return;
    }
#endif
}

}  // namespace quinsely::shell::gtk
