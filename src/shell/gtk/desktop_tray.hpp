// The tray the desktop can show: a StatusNotifierItem whenever a
// StatusNotifierWatcher is on the session bus (registered again when a watcher
// appears later), otherwise a `GtkStatusIcon` for XEmbed trays.
#pragma once

#include <gio/gio.h>

#include <memory>

#include "shell/backend.hpp"
#include "shell/config.hpp"
#include "shell/gtk/status_notifier.hpp"
#include "shell/gtk/tray_icon.hpp"

namespace quinsely::shell::gtk {

// The icon sizes the item offers: the tray's image and every PNG among the
// application's icons of another size, smallest first.
std::vector<IconPixmap> icon_pixmaps(const Image& icon, const std::vector<PackageIcon>& icons);

class DesktopTray {
  public:
    // Fails when the icon image is unusable.
    static Result<std::unique_ptr<DesktopTray>> create(LoopHost& host, GApplication* application,
                                                       const TrayConfig& config);
    ~DesktopTray();
    DesktopTray(const DesktopTray&) = delete;
    DesktopTray& operator=(const DesktopTray&) = delete;

  private:
    DesktopTray(LoopHost& host, TrayConfig config);
    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);
    void use_status_icon(bool wanted);
    // Whether the display can hold a status icon (an X11 tray, XEmbed).
    static bool xembed_possible();

    LoopHost& host_;
    TrayConfig config_;
    std::unique_ptr<StatusNotifierItem> item_;
    std::unique_ptr<TrayIcon> status_icon_;
    guint watch_ = 0;
};

}  // namespace quinsely::shell::gtk
