/*
 * Serves the org.freedesktop.Notifications interface at a bus address from a dedicated thread with
 * its own GLib main context. The constructor starts serve() and blocks until serve() reports that
 * it owns the name or that it failed. on_call then runs on that thread and records each Notify
 * through add(), while shown() copies the records for other threads. The destructor queues a quit
 * into the loop's context and joins the thread. mutex_ guards ready_, failure_, loop_ and shown_.
 */
#include "acceptance/notification_daemon.hpp"

#include <gio/gio.h>

#include <memory>
#include <stdexcept>

namespace quinsely::testing {
namespace {

// serve() registers interfaces[0], the only interface declared here.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

struct ContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct LoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};
struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
    auto* daemon = static_cast<NotificationDaemon*>(user_data);
    const std::string name = method;
    if (name == "Notify") {
        const gchar* app = nullptr;
        guint32 replaces = 0;
        const gchar* icon = nullptr;
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        // The & strings borrow from `parameters` and stay valid only during this call; add()
        // copies them into std::string. Actions, hints and timeout are left unread, and `replaces`
        // is ignored.
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                      nullptr, nullptr, nullptr);
        daemon->add({app, summary, body});
        static_assert(sizeof(guint32) == 4);
        // Every notification gets id 1 back.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", guint32{1}));
    } else if (name == "GetCapabilities") {
        // The trailing nullptr ends the string array that ^as reads.
        const gchar* caps[] = {"body", "actions", nullptr};
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(^as)", const_cast<gchar**>(caps)));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(ssss)", "test-notifications", "quinsely", "1", "1.2"));
    } else {
        // CloseNotification and any other method get a reply with no values.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

// Handles method calls only; there are no property getters or setters.
const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

}  // namespace

NotificationDaemon::NotificationDaemon(std::string bus_address)
    : bus_address_(std::move(bus_address)) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    // On failure serve() has already returned, so the join only waits for that thread to unwind.
    ready_changed_.wait(lock, [&] { return ready_ || !failure_.empty(); });
    if (!failure_.empty()) {
        lock.unlock();
        thread_.join();
        throw std::runtime_error("notification stand-in: " + failure_);
    }
}

NotificationDaemon::~NotificationDaemon() {
    {
        // Through the loop's own context: a quit before the loop runs would be lost.
        std::lock_guard lock(mutex_);
        // serve() clears loop_ under this lock before freeing the loop, so a non-null loop_ is
        // still alive here. When it is null, serve() has failed or finished and the join alone
        // suffices.
        if (loop_) {
            GSource* quit = g_idle_source_new();
            g_source_set_callback(
                quit,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_, nullptr);
            g_source_attach(quit, g_main_loop_get_context(loop_));
            g_source_unref(quit);
        }
    }
    if (thread_.joinable()) thread_.join();
}

std::vector<ShownNotification> NotificationDaemon::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

void NotificationDaemon::add(ShownNotification notification) {
    std::lock_guard lock(mutex_);
    shown_.push_back(std::move(notification));
}

void NotificationDaemon::serve() {
    std::unique_ptr<GMainContext, ContextUnref> context(g_main_context_new());
    // Making this context the thread default lets the connection created below dispatch its method
    // calls here, where only this thread's loop runs them.
    g_main_context_push_thread_default(context.get());
    const auto fail = [&](const std::string& why) {
        std::lock_guard lock(mutex_);
        failure_ = why;
        ready_changed_.notify_all();
    };
    // An inner lambda lets each early `return fail(...)` still release what was acquired and reach
    // the pop of the thread default.
    [&] {
        GError* raw = nullptr;
        std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_dbus_connection_new_for_address_sync(
            bus_address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw));
        ErrorPtr error(raw);
        if (!bus) return fail(error ? error->message : "no bus");
        std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> node(
            g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
        const guint registration = g_dbus_connection_register_object(
            bus.get(), "/org/freedesktop/Notifications", node->interfaces[0], &kVTable, this,
            nullptr, nullptr);
        if (registration == 0) return fail("cannot register the object");
        raw = nullptr;
        std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
        error.reset(raw);
        guint32 answer = 0;
        // When the call fails, reply is null and answer stays 0. That counts as the name being
        // taken, as does any answer other than 1.
        if (reply) g_variant_get(reply.get(), "(u)", &answer);
        if (answer != 1) {
            g_dbus_connection_unregister_object(bus.get(), registration);
            return fail("the name is taken");
        }
        std::unique_ptr<GMainLoop, LoopUnref> loop(g_main_loop_new(context.get(), FALSE));
        {
            std::lock_guard lock(mutex_);
            // loop_ is set before the constructor is woken, so a destructor that runs right after
            // construction finds the loop to quit.
            loop_ = loop.get();
            ready_ = true;
            ready_changed_.notify_all();
        }
        g_main_loop_run(loop.get());
        {
            std::lock_guard lock(mutex_);
            // Cleared before `loop` is released at the end of this scope, so the destructor never
            // queues a quit on a freed loop.
            loop_ = nullptr;
        }
        g_dbus_connection_unregister_object(bus.get(), registration);
        g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    }();
    g_main_context_pop_thread_default(context.get());
}

}  // namespace quinsely::testing
