// The tray as a StatusNotifierItem: the D-Bus object through which today's
// Linux desktops (KDE Plasma, GNOME with its AppIndicator extension, Xfce,
// Cinnamon, Budgie...) show tray icons, with its menu exported over the
// com.canonical.dbusmenu interface (libdbusmenu-glib). `Activate` is the
// host's left click.
#pragma once

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/backend.hpp"
#include "shell/gtk/glib_ptr.hpp"

namespace quinsely::shell::gtk {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kItemMenuPath = "/MenuBar";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// One icon size as the item hands it out: ARGB32 in network byte order.
struct IconPixmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> argb;
};

// Straight RGBA pixels as ARGB32 in network byte order; none for an empty or
// inconsistent image.
std::optional<IconPixmap> to_icon_pixmap(const Image& image);

struct ItemIdentity {
    std::string id;     // stable per application
    std::string title;  // the product's name
    std::vector<IconPixmap> pixmaps;
};

class StatusNotifierItem {
  public:
    // Exports the item and its menu on `bus`; the item does not show until it
    // is registered with a watcher.
    static Result<std::unique_ptr<StatusNotifierItem>> create(LoopHost& host, GDBusConnection* bus,
                                                              const TrayConfig& config,
                                                              ItemIdentity identity);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // Registers with the watcher on the bus now; `done(true)` once the watcher
    // took it, `done(false)` when it refused (not called once this is gone).
    void register_with_watcher(std::function<void(bool)> done);

  private:
    StatusNotifierItem(LoopHost& host, GDBusConnection* bus, ItemIdentity identity);
    static void on_method(GDBusConnection*, const gchar* sender, const gchar* path,
                          const gchar* interface, const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_property(GDBusConnection*, const gchar* sender, const gchar* path,
                                 const gchar* interface, const gchar* property, GError** error,
                                 gpointer self);
    static void on_menu_item(DbusmenuMenuitem* item, guint timestamp, gpointer self);
    static void on_registered(GObject* bus, GAsyncResult* result, gpointer pending);
    GVariant* pixmaps() const;
    void click(TrayEvent::Button button);

    LoopHost& host_;
    GObjectPtr<GDBusConnection> bus_;
    ItemIdentity identity_;
    guint registration_ = 0;
    GObjectPtr<DbusmenuServer> menu_server_;
    std::vector<GObjectPtr<DbusmenuMenuitem>> menu_items_;
    GObjectPtr<GCancellable> cancel_;
};

}  // namespace quinsely::shell::gtk
