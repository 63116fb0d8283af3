/*
 * Runs a minimal StatusNotifierWatcher on its own GLib context and thread. The constructor
 * connects to the given bus, exports the watcher object and claims its well-known name, and
 * returns only after all of that has succeeded, throwing otherwise. Bus calls to the watcher are
 * handled on that thread and recorded in a mutex-guarded list, which registrations() copies out
 * and the RegisteredStatusNotifierItems property reads. call() makes blocking calls from the
 * test's thread over the same connection. The destructor stops the loop and joins the thread
 * before closing the connection, which gives up the name.
 */
#include "shell_gtk/stand_in_watcher.hpp"

#include <future>
#include <stdexcept>

namespace quinsely::shell::gtk::testing {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

StandInWatcher::StandInWatcher(const std::string& bus_address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // The promise carries the setup's error text, empty on success. The constructor blocks on it,
    // so the local `started` that the thread captures by reference is still alive when set_value
    // is called.
    std::promise<std::string> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, bus_address, &started] {
        // Making the context the thread default before `serve` ties the connection made there to
        // this context, so its method and property callbacks run in this thread's loop.
        g_main_context_push_thread_default(context_);
        std::string failure;
        try {
            serve(bus_address);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // Set whether setup worked or failed, before the loop starts.
        started.set_value(failure);
        // The loop runs only after a successful setup; after a failure the thread ends, so the
        // constructor can join it.
        if (failure.empty()) g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    // A constructor that throws never gets its destructor run, so the thread, loop and context are
    // released here before the error is rethrown.
    if (auto failure = ready.get(); !failure.empty()) {
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        throw std::runtime_error(failure);
    }
}

void StandInWatcher::serve(const std::string& bus_address) {
    GError* error = nullptr;
    // As a message-bus connection it says hello to the bus and gets a unique name, which
    // RequestName below needs.
    bus_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) {
        std::string text = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot reach the bus: " + text);
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // There is no property setter. `this` is passed as the user data that both callbacks cast
    // back.
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    const guint id = g_dbus_connection_register_object(
        bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    if (id == 0) throw std::runtime_error("cannot export the watcher");
    // A failed or timed-out call (10 s) yields null, which leaves `answer` at 0.
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kWatcher, 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    guint32 answer = 0;
    if (owned) {
        g_variant_get(owned, "(u)", &answer);
        g_variant_unref(owned);
    }
    // 1 is the bus's reply for becoming the name's primary owner; any other answer, a null reply
    // included, ends setup.
    if (answer != 1) throw std::runtime_error("cannot own the watcher's name");
}

StandInWatcher::~StandInWatcher() {
    // Quitting and joining first means no callback is running when the connection is closed and
    // released.
    g_main_loop_quit(loop_);
    thread_.join();
    // Closing the connection lets the name go, as a desktop's watcher leaving does.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

std::vector<ItemRegistration> StandInWatcher::registrations() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the test holds a fixed snapshot while bus callbacks keep appending.
    return registrations_;
}

// Blocks for up to 10 s. A non-null reply belongs to the caller, who must unref it.
GVariant* StandInWatcher::call(const std::string& destination, const char* path,
                               const char* interface, const char* method, GVariant* parameters,
                               std::string* error) const {
    GError* failure = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, destination.c_str(), path, interface, method, parameters,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failure);
    if (failure) {
        // The message is passed on only when the caller gave a place for it.
        if (error) *error = failure->message;
        g_error_free(failure);
    }
    return reply;
}

void StandInWatcher::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                               const gchar* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer self) {
    auto* watcher = static_cast<StandInWatcher*>(self);
    // Only item registrations are recorded, each under the caller's unique name. A host
    // registration and any other method get the same empty reply.
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
        const gchar* argument = nullptr;
        // "&s" borrows the string from `parameters`; it is copied into the record before the
        // callback returns.
        g_variant_get(parameters, "(&s)", &argument);
        std::lock_guard lock(watcher->mutex_);
        watcher->registrations_.push_back({sender, argument});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StandInWatcher::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* property, GError**, gpointer self) {
    const std::string_view name = property;
    // A host is always reported as registered.
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    // The item list is built from each registration's sender, under the same lock that guards
    // appends.
    std::lock_guard lock(static_cast<StandInWatcher*>(self)->mutex_);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& item : static_cast<StandInWatcher*>(self)->registrations_) {
        g_variant_builder_add(&items, "s", item.sender.c_str());
    }
    return g_variant_builder_end(&items);
}

}  // namespace quinsely::shell::gtk::testing
