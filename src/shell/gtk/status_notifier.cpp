/*
 * Puts the tray on the session bus as a StatusNotifierItem with a dbusmenu menu beside it.
 * `create` converts nothing itself: it takes pixmaps already made by `to_icon_pixmap`, exports the
 * item object with `on_method` and `on_property` as its handlers, and builds one menu item per
 * configured entry. `register_with_watcher` then announces the item asynchronously; the shared
 * cancellable lets the destructor silence an answer still in flight. D-Bus calls and menu
 * activations come back through the static callbacks, which receive the item as their user data
 * and turn them into the host's tray and menu events.
 */
#include "shell/gtk/status_notifier.hpp"

#include "logging/log.hpp"

namespace quinsely::shell::gtk {
namespace {

constexpr const char* kTarget = "quinsely_desktop::shell::gtk";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Object-data key on each menu item holding a copy of its entry's id, which `on_menu_item` reads
// back when the item is activated.
constexpr const char* kItemIdKey = "quinsely-item-id";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

// Looks up the item interface in the parsed description; the returned pointer stays valid because
// the node it belongs to is never freed.
GDBusInterfaceInfo* item_interface() {
    // Parsed once; the description is constant for the life of the process.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return g_dbus_node_info_lookup_interface(node, kItemInterface);
}

// Returns a floating empty array of the pixmap type, for the icon properties that carry no image
// and for the tool tip's icon.
GVariant* empty_pixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// A registration in flight: the item may be gone when the answer comes.
struct PendingRegistration {
    GObjectPtr<GCancellable> cancel;
    std::function<void(bool)> done;
};

}  // namespace

std::optional<IconPixmap> to_icon_pixmap(const Image& image) {
    // For example, a 16×16 image has 256 pixels and needs exactly 1024 RGBA bytes; any other
    // length, or a zero dimension, gives no pixmap.
    const std::size_t pixels = std::size_t{image.width} * image.height;
    // Each dimension must fit the int32 fields of the D-Bus `(iiay)` struct.
    if (pixels == 0 || image.rgba.size() != pixels * 4 || image.width > INT32_MAX ||
        image.height > INT32_MAX) {
        return std::nullopt;
    }
    IconPixmap pixmap{static_cast<std::int32_t>(image.width),
                      static_cast<std::int32_t>(image.height),
                      std::vector<std::uint8_t>(image.rgba.size())};
    // Moves alpha to the front of each pixel: RGBA bytes 10,20,30,255 become 255,10,20,30.
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* rgba = &image.rgba[i * 4];
        std::uint8_t* argb = &pixmap.argb[i * 4];
        argb[0] = rgba[3];
        argb[1] = rgba[0];
        argb[2] = rgba[1];
        argb[3] = rgba[2];
    }
    return pixmap;
}

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(LoopHost& host,
                                                                       GDBusConnection* bus,
                                                                       const TrayConfig& config,
                                                                       ItemIdentity identity) {
    if (!bus) return fail("no session bus for the tray");
    if (identity.pixmaps.empty()) return fail("the tray icon image is empty or malformed");
    std::unique_ptr<StatusNotifierItem> item(
        new StatusNotifierItem(host, bus, std::move(identity)));

    // Static because GDBus keeps using the vtable pointer for as long as the object stays
    // registered.
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    ErrorSlot error;
    item->registration_ = g_dbus_connection_register_object(
        bus, kItemPath, item_interface(), &vtable, item.get(), nullptr, error.out());
    // A registration id of 0 means the export failed. Returning here destroys `item`, and its
    // destructor skips unregistering because `registration_` is still 0.
    if (item->registration_ == 0) {
        return fail("cannot export the tray on the session bus: " + error.message());
    }

    auto root = adopt(dbusmenu_menuitem_new());
    for (const auto& entry : config.menu.items) {
        auto menu_item = adopt(dbusmenu_menuitem_new());
        dbusmenu_menuitem_property_set(menu_item.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                       entry.text.c_str());
        dbusmenu_menuitem_property_set_bool(menu_item.get(), DBUSMENU_MENUITEM_PROP_ENABLED,
                                            entry.enabled);
        // The id string is owned by the menu item and released with g_free when the item goes.
        g_object_set_data_full(G_OBJECT(menu_item.get()), kItemIdKey, g_strdup(entry.id.c_str()),
                               g_free);
        g_signal_connect(menu_item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(on_menu_item), item.get());
        dbusmenu_menuitem_child_append(root.get(), menu_item.get());
        // Kept so the destructor can disconnect the activation handlers that point at this item.
        item->menu_items_.push_back(std::move(menu_item));
    }
    item->menu_server_ = adopt(dbusmenu_server_new(kItemMenuPath));
    dbusmenu_server_set_root(item->menu_server_.get(), root.get());
    return item;
}

StatusNotifierItem::StatusNotifierItem(LoopHost& host, GDBusConnection* bus, ItemIdentity identity)
    : host_(host),
      bus_(share(bus)),
      identity_(std::move(identity)),
      cancel_(adopt(g_cancellable_new())) {}

StatusNotifierItem::~StatusNotifierItem() {
    // Cancels first, so a watcher answer still pending sees the cancellation and never calls
    // `done` on a destroyed item.
    g_cancellable_cancel(cancel_.get());
    for (const auto& item : menu_items_) g_signal_handlers_disconnect_by_data(item.get(), this);
    // Dropping the server takes the menu off the bus.
    menu_server_.reset();
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_.get(), registration_);
}

void StatusNotifierItem::register_with_watcher(std::function<void(bool)> done) {
    // Registered by the connection's unique name: the watcher then looks for
    // the item at the usual object path.
    const char* name = g_dbus_connection_get_unique_name(bus_.get());
    // Carries its own reference to `cancel_`. `on_registered` owns this allocation and deletes it
    // on every path.
    auto* pending = new PendingRegistration{cancel_, std::move(done)};
    // NO_AUTO_START: when no watcher is running, the call fails instead of starting one, and
    // `done(false)` follows. A timeout of -1 uses the connection's default.
    g_dbus_connection_call(bus_.get(), kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", name ? name : ""),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancel_.get(),
                           on_registered, pending);
}

void StatusNotifierItem::on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingRegistration> pending(static_cast<PendingRegistration*>(data));
    ErrorSlot error;
    // Finishes the call before checking for cancellation, so the reply and the error are always
    // collected and `pending` is always freed.
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, error.out());
    if (reply) g_variant_unref(reply);
    // A cancelled call means the item was destroyed, so `done` must not run.
    if (g_cancellable_is_cancelled(pending->cancel.get())) return;
    if (!reply) {
        QLOG_WARN(kTarget, "the tray watcher refused the tray icon: {}", error.message());
    }
    if (pending->done) pending->done(reply != nullptr);
}

// D-Bus delivers one activation with no press or release, so each activation is reported as a Down
// followed by an Up, the same pair `TrayIcon` reports for a real click.
void StatusNotifierItem::click(TrayEvent::Button button) {
    TrayEvent event;
    event.kind = TrayEvent::Kind::Click;
    event.button = button;
    event.state = TrayEvent::ButtonState::Down;
    host_.tray_event(event);
    event.state = TrayEvent::ButtonState::Up;
    host_.tray_event(event);
}

void StatusNotifierItem::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* method, GVariant*,
                                   GDBusMethodInvocation* invocation, gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    // Answer first: what the click starts may take a while or end the loop.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string_view name = method;
    if (name == "Activate") {
        item->click(TrayEvent::Button::Left);
    } else if (name == "SecondaryActivate") {
        item->click(TrayEvent::Button::Middle);
    } else if (name == "ContextMenu") {
        item->click(TrayEvent::Button::Right);
    }
    // Scroll: nothing to do.
}

GVariant* StatusNotifierItem::pixmaps() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& pixmap : identity_.pixmaps) {
        // Element size 1 marks the data as a byte array. The floating variant is consumed by the
        // `@ay` in the builder call below.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(),
                                                    pixmap.argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
    }
    return g_variant_builder_end(&builder);
}

GVariant* StatusNotifierItem::on_property(GDBusConnection*, const gchar*, const gchar*,
                                          const gchar*, const gchar* property, GError** error,
                                          gpointer self) {
    // A property read returns a value built fresh for each call. Values that never change
    // (Category, Status, WindowId, ItemIsMenu, Menu) are fixed here.
    const auto* item = static_cast<StatusNotifierItem*>(self);
    const std::string_view name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(item->identity_.id.c_str());
    if (name == "Title") return g_variant_new_string(item->identity_.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return item->pixmaps();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    if (name == "ToolTip") {
        // The tool tip's fields are icon name, icon, title and text; only the title is filled,
        // with the item's title.
        return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), item->identity_.title.c_str(),
                             "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kItemMenuPath);
    // Any name outside the introspected list is answered with UnknownProperty instead of a value.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

void StatusNotifierItem::on_menu_item(DbusmenuMenuitem* menu_item, guint, gpointer self) {
    // The id is the copy stored by `create`; an item without one produces no event.
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(menu_item), kItemIdKey));
    if (id) static_cast<StatusNotifierItem*>(self)->host_.menu_event(id);
}

}  // namespace quinsely::shell::gtk
