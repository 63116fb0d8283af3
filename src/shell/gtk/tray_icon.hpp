// The tray: a `GtkStatusIcon` (shown by any XEmbed system tray) with a menu on
// the right button. Clicks and menu choices go to the shell core.
#pragma once

#include <gtk/gtk.h>

#include "shell/backend.hpp"
#include "shell/gtk/glib_ptr.hpp"

namespace quinsely::shell::gtk {

// Straight RGBA pixels as a pixbuf; null for an empty or inconsistent image.
GObjectPtr<GdkPixbuf> to_pixbuf(const Image& image);

class TrayIcon {
  public:
    // Fails when the icon image is unusable.
    static Result<std::unique_ptr<TrayIcon>> create(LoopHost& host, const TrayConfig& config);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

  private:
    TrayIcon(LoopHost& host, const TrayConfig& config, GObjectPtr<GdkPixbuf> pixbuf);
    static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self);
    static void on_popup_menu(GtkStatusIcon*, guint button, guint time, gpointer self);
    static void on_item(GtkMenuItem* item, gpointer self);

    LoopHost& host_;
    GObjectPtr<GtkStatusIcon> icon_;
    GObjectPtr<GtkWidget> menu_;
};

}  // namespace quinsely::shell::gtk
