/*
 * Picks how the tray is shown. Where the application has a D-Bus connection, it builds a
 * StatusNotifierItem whose identity carries icon pixmaps from the configured icon and the packaged
 * PNGs. It then watches the watcher's bus name. When the watcher appears, the item registers, and
 * the answer removes or keeps a GTK status icon. When the watcher vanishes, or there is no item at
 * all, the status icon is used, but only on an X11 display. `icon_pixmaps` keeps one pixmap per
 * size, ordered by width.
 */
#include "shell/gtk/desktop_tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>

#include "logging/log.hpp"
#include "shell/config.hpp"

namespace quinsely::shell::gtk {
namespace {

constexpr const char* kTarget = "quinsely_desktop::shell::gtk";

// Returns nothing if the loader cannot be made, cannot decode or close, or if the result is not 8
// bits per sample.
std::optional<Image> decode_png(const std::vector<std::uint8_t>& png) {
    auto loader = adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader || !gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) ||
        !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
        return std::nullopt;
    }
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!decoded) return std::nullopt;
    // Adds an opaque alpha channel to RGB images and copies images that already have alpha, so
    // every pixel is 4 bytes.
    auto pixbuf = adopt(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
    if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8) return std::nullopt;
    Image image;
    image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf.get()));
    image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf.get()));
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf.get()));
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
    // Rows are copied without their stride padding: width 3 with a stride of 16 gives 12 bytes per
    // row.
    for (std::uint32_t row = 0; row < image.height; ++row) {
        const guint8* start = pixels + row * stride;
        image.rgba.insert(image.rgba.end(), start, start + std::size_t{image.width} * 4);
    }
    return image;
}

}  // namespace

std::vector<IconPixmap> icon_pixmaps(const Image& icon, const std::vector<PackageIcon>& icons) {
    std::vector<IconPixmap> pixmaps;
    const auto add = [&](const Image& image) {
        auto pixmap = to_icon_pixmap(image);
        if (!pixmap) return;
        // The first image of a given size wins, so the configured icon is preferred over a
        // packaged one of the same size.
        const bool known = std::ranges::any_of(pixmaps, [&](const IconPixmap& have) {
            return have.width == pixmap->width && have.height == pixmap->height;
        });
        if (!known) pixmaps.push_back(std::move(*pixmap));
    };
    add(icon);
    for (const auto& package : icons) {
        // Only entries named ".png" are tried. A PNG that fails to decode is skipped.
        if (!package.name.ends_with(".png")) continue;
        if (auto image = decode_png(package.bytes)) add(*image);
    }
    // Ascending by width.
    std::ranges::sort(pixmaps, {}, &IconPixmap::width);
    return pixmaps;
}

Result<std::unique_ptr<DesktopTray>> DesktopTray::create(LoopHost& host, GApplication* application,
                                                         const TrayConfig& config) {
    // The icon is checked before anything else is built, so a bad image never produces a tray.
    if (!to_icon_pixmap(config.icon)) return fail("the tray icon image is empty or malformed");
    std::unique_ptr<DesktopTray> tray(new DesktopTray(host, config));

    // With no application or no bus there is no item, and the status icon is used at once.
    GDBusConnection* bus = application ? g_application_get_dbus_connection(application) : nullptr;
    if (bus) {
        const auto& app_config = host.app().config();
        ItemIdentity identity{app_config.identifier, app_config.product_name,
                              icon_pixmaps(config.icon, app_config.icons)};
        auto item = StatusNotifierItem::create(host, bus, config, std::move(identity));
        if (item) {
            tray->item_ = std::move(*item);
        } else {
            // A failed item is only logged. The status icon below takes its place.
            QLOG_WARN(kTarget, "no StatusNotifierItem tray: {}", item.error().text());
        }
    }
    if (!tray->item_) {
        tray->use_status_icon(true);
        return tray;
    }
    // The first answer (a watcher is there, or not) comes from the main loop.
    tray->watch_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  on_watcher_appeared, on_watcher_vanished,
                                                  tray.get(), nullptr);
    return tray;
}

DesktopTray::DesktopTray(LoopHost& host, TrayConfig config)
    : host_(host), config_(std::move(config)) {}

DesktopTray::~DesktopTray() {
    // The watch is removed first, so its callbacks, which hold `this`, cannot run while the
    // members are torn down.
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    item_.reset();
    status_icon_.reset();
}

void DesktopTray::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* tray = static_cast<DesktopTray*>(self);
    // Called only while the item lives (the item drops the answer once gone).
    tray->item_->register_with_watcher([tray](bool taken) { tray->use_status_icon(!taken); });
}

// With no watcher, nobody shows the item, so the status icon takes over.
void DesktopTray::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<DesktopTray*>(self)->use_status_icon(true);
}

// A false value drops any status icon. A true value creates one only if none exists and the
// display is X11.
void DesktopTray::use_status_icon(bool wanted) {
    if (!wanted) {
        status_icon_.reset();
        return;
    }
    if (status_icon_) return;
    if (!xembed_possible()) {
        // A status icon lives in an X11 tray (XEmbed) only; elsewhere GTK
        // makes it without a widget and complains about every update.
        QLOG_INFO(kTarget,
                  "No tray host on this desktop: the tray icon shows once a StatusNotifierItem "
                  "host runs");
        return;
    }
    auto icon = TrayIcon::create(host_, config_);
    if (icon) {
        status_icon_ = std::move(*icon);
    } else {
        QLOG_WARN(kTarget, "no tray icon: {}", icon.error().text());
    }
}

bool DesktopTray::xembed_possible() {
#ifdef GDK_WINDOWING_X11
    // True only on an X11 display. Any other display, or a build without X11, gives false.
    return GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
    return false;
#endif
}

}  // namespace quinsely::shell::gtk
