/*
 * Shows the tray as a GtkStatusIcon with a GTK popup menu. The configured RGBA image becomes a
 * pixbuf, and one menu item is built per configured entry, each carrying a copy of its id. Button
 * presses and releases on the icon go to the host as tray events, the popup-menu signal opens the
 * menu at the pointer, and activating an item sends its id to the host. The destructor disconnects
 * every handler tied to this object before hiding the icon and destroying the menu.
 */
#include "shell/gtk/tray_icon.hpp"

#include <cstring>

namespace quinsely::shell::gtk {

// GtkStatusIcon is deprecated in GTK 3, yet it is the one tray that XEmbed
// trays (the common case on X11 desktops) show without extra services.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

GObjectPtr<GdkPixbuf> to_pixbuf(const Image& image) {
    // Rows are packed with no padding, so the stride is 4 bytes per pixel: a 16×16 image needs a
    // 64-byte stride and exactly 1024 bytes.
    const std::size_t row = std::size_t{image.width} * 4;
    if (image.width == 0 || image.height == 0 || image.rgba.size() != row * image.height) {
        return nullptr;
    }
    // g_bytes_new copies the pixels, and the pixbuf takes its own reference to them, so dropping
    // ours right after is fine.
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    auto pixbuf = adopt(
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                  static_cast<int>(image.height), static_cast<int>(row)));
    g_bytes_unref(bytes);
    return pixbuf;
}

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(LoopHost& host, const TrayConfig& config) {
    auto pixbuf = to_pixbuf(config.icon);
    if (!pixbuf) return fail("the tray icon image is empty or malformed");
    return std::unique_ptr<TrayIcon>(new TrayIcon(host, config, std::move(pixbuf)));
}

TrayIcon::TrayIcon(LoopHost& host, const TrayConfig& config, GObjectPtr<GdkPixbuf> pixbuf)
    : host_(host), icon_(adopt(gtk_status_icon_new_from_pixbuf(pixbuf.get()))) {
    gtk_status_icon_set_name(icon_.get(), config.id.c_str());
    if (config.tooltip) gtk_status_icon_set_tooltip_text(icon_.get(), config.tooltip->c_str());

    menu_ = adopt(gtk_menu_new());
    for (const auto& item : config.menu.items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        // The id copy is freed with the widget; `on_item` reads it back under the same key.
        g_object_set_data_full(G_OBJECT(widget), "quinsely-item-id", g_strdup(item.id.c_str()),
                               g_free);
        gtk_widget_set_sensitive(widget, item.enabled);
        g_signal_connect(widget, "activate", G_CALLBACK(on_item), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), widget);
    }
    // Shows the items now, so popping up the menu later needs no further setup.
    gtk_widget_show_all(menu_.get());

    g_signal_connect(icon_.get(), "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_.get(), "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_.get(), "popup-menu", G_CALLBACK(on_popup_menu), this);
    gtk_status_icon_set_visible(icon_.get(), TRUE);
}

TrayIcon::~TrayIcon() {
    // Disconnects before hiding and destroying, so no callback reaches this object while it is
    // being torn down.
    g_signal_handlers_disconnect_by_data(icon_.get(), this);
    gtk_status_icon_set_visible(icon_.get(), FALSE);
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_.get()));
    for (GList* child = children; child; child = child->next) {
        g_signal_handlers_disconnect_by_data(child->data, this);
    }
    g_list_free(children);
    gtk_widget_destroy(menu_.get());
}

gboolean TrayIcon::on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    TrayEvent tray;
    // Only buttons 1 to 3 map to tray buttons; any other button is passed on untouched.
    switch (event->button) {
        case 1:
            tray.button = TrayEvent::Button::Left;
            break;
        case 2:
            tray.button = TrayEvent::Button::Middle;
            break;
        case 3:
            tray.button = TrayEvent::Button::Right;
            break;
        default:
            return FALSE;
    }
    switch (event->type) {
        case GDK_BUTTON_PRESS:
            tray.kind = TrayEvent::Kind::Click;
            tray.state = TrayEvent::ButtonState::Down;
            break;
        case GDK_BUTTON_RELEASE:
            tray.kind = TrayEvent::Kind::Click;
            tray.state = TrayEvent::ButtonState::Up;
            break;
        // A double click is reported as one DoubleClick Down, on top of the single press and
        // release events that reach this handler separately.
        case GDK_2BUTTON_PRESS:
            tray.kind = TrayEvent::Kind::DoubleClick;
            tray.state = TrayEvent::ButtonState::Down;
            break;
        default:
            return FALSE;
    }
    static_cast<TrayIcon*>(self)->host_.tray_event(tray);
    // Returning FALSE lets the status icon's own handling run, which for the right button ends in
    // `on_popup_menu`.
    return FALSE;  // the status icon's own handling (the menu) goes on
}

void TrayIcon::on_popup_menu(GtkStatusIcon*, guint, guint, gpointer self) {
    auto* tray = static_cast<TrayIcon*>(self);
    gtk_menu_popup_at_pointer(GTK_MENU(tray->menu_.get()), nullptr);
}

void TrayIcon::on_item(GtkMenuItem* item, gpointer self) {
    const auto* id =
        static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quinsely-item-id"));
    if (id) static_cast<TrayIcon*>(self)->host_.menu_event(id);
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace quinsely::shell::gtk
