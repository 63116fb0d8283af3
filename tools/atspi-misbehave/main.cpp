// An application on the accessibility bus that misbehaves, for tests of
// readers of other applications' interfaces: one X window (GTK, with the
// given title and program class, its own accessibility bridge off) and an
// application element of its own, spoken over D-Bus, that
//   --mode many     lists 100,000 top-level children (frames that answer);
//   --mode count    fails GetChildren and claims 2,147,483,647 children,
//                   failing GetChildAtIndex too;
//   --mode silent   never answers anything;
//   --mode plain    answers as a small application does (one frame).
// Prints "ready" once the registry lists it.
//
//   atspi-misbehave --mode many --name zoom --class Zoom --title "Zoom Workplace"
#include <gtk/gtk.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The root path is the application element. Children are numbered paths under the prefix, which is
// where the subtree is registered.
constexpr const char* kRootPrefix = "/org/a11y/atspi/accessible";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
// Used in many mode both for the length of the GetChildren list and for ChildCount, so the two
// agree.
constexpr int kManyChildren = 100000;
// Role values GetRole returns: the first for the root, the second for every other path.
constexpr guint32 kRoleApplication = 75;
constexpr guint32 kRoleFrame = 23;

// Describes the only interface served. introspect() returns it for every path under the prefix.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.a11y.atspi.Accessible">
    <method name="GetChildren"><arg direction="out" type="a(so)"/></method>
    <method name="GetChildAtIndex"><arg direction="in" type="i"/><arg direction="out" type="(so)"/></method>
    <method name="GetRole"><arg direction="out" type="u"/></method>
    <method name="GetState"><arg direction="out" type="au"/></method>
    <method name="GetInterfaces"><arg direction="out" type="as"/></method>
    <method name="GetAttributes"><arg direction="out" type="a{ss}"/></method>
    <property name="Name" type="s" access="read"/>
    <property name="Description" type="s" access="read"/>
    <property name="ChildCount" type="i" access="read"/>
  </interface>
</node>)xml";

// Defaults for any flag not given on the command line.
struct Options {
    std::string mode = "plain";
    std::string name = "atspi-misbehave";
    std::string program_class = "Atspi-misbehave";
    std::string title = "Misbehaving";
};

// Shared state handed as user data to every subtree callback. It lives in main's frame for the
// whole main loop.
struct App {
    Options options;
    GDBusNodeInfo* info = nullptr;
    // Calls a silent application holds, never answered.
    std::vector<GDBusMethodInvocation*> held;
};

// Reads flag and value pairs. An unknown flag is skipped together with its value, a trailing flag
// with no value is ignored, and a repeated flag takes its last value.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--mode") options.mode = argv[i + 1];
        if (arg == "--name") options.name = argv[i + 1];
        if (arg == "--class") options.program_class = argv[i + 1];
        if (arg == "--title") options.title = argv[i + 1];
    }
    return options;
}

// For example, index 3 gives the prefix followed by "/3".
std::string child_path(int index) {
    return std::string(kRootPrefix) + "/" + std::to_string(index);
}

// Builds the GetChildren reply. The root lists 100,000 entries in many mode and one otherwise,
// while children list none. Every entry names this connection's unique bus name.
GVariant* children_of(const App& app, bool root, const char* bus) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(so)"));
    const int count = !root ? 0 : app.options.mode == "many" ? kManyChildren : 1;
    for (int i = 0; i < count; ++i)
        g_variant_builder_add(&list, "(so)", bus, child_path(i).c_str());
    return g_variant_new("(a(so))", &list);
}

// Replies with the generic D-Bus Failed error.
void fail(GDBusMethodInvocation* invocation) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "no");
}

// One handler serves every path under the prefix. In silent mode it takes a reference to each call
// and never replies, so the caller waits until its own timeout.
void method_call(GDBusConnection* connection, const gchar*, const gchar* path,
                 const gchar* interface, const gchar* method, GVariant* parameters,
                 GDBusMethodInvocation* invocation, gpointer data) {
    auto& app = *static_cast<App*>(data);
    const std::string& mode = app.options.mode;
    if (mode == "silent") {
        app.held.push_back(static_cast<GDBusMethodInvocation*>(g_object_ref(invocation)));
        return;
    }
    // Only the exact root path acts as the application. Any other path acts as a frame, including
    // indexes that were never listed.
    const bool root = std::string(path) == kRootPath;
    const std::string name = method;
    // Property reads arrive here with the properties interface name, because the vtable has no
    // property getter.
    if (std::string(interface) == "org.freedesktop.DBus.Properties") {
        const char* property = nullptr;
        // Only the property name is used; the interface name is ignored.
        g_variant_get(parameters, "(&s&s)", nullptr, &property);
        const std::string wanted = property ? property : "";
        // Only Get is answered; any other method on this interface fails.
        if (name != "Get") return fail(invocation);
        GVariant* value = nullptr;
        if (wanted == "Name") {
            // The root's Name is the --name value, and each child's Name is the window title.
            value =
                g_variant_new_string(root ? app.options.name.c_str() : app.options.title.c_str());
        } else if (wanted == "Description") {
            value = g_variant_new_string("");
        } else if (wanted == "ChildCount") {
            // In count mode ChildCount claims INT_MAX while GetChildren and GetChildAtIndex both
            // fail. Many mode reports 100,000 to match its list, and plain mode reports 1.
            value = g_variant_new_int32(!root             ? 0
                                        : mode == "count" ? INT_MAX
                                        : mode == "many"  ? kManyChildren
                                                          : 1);
        } else {
            return fail(invocation);
        }
        // Get's reply wraps the value in a variant inside a one-element tuple.
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    }
    if (name == "GetChildren") {
        if (mode == "count") return fail(invocation);
        return g_dbus_method_invocation_return_value(
            invocation, children_of(app, root, g_dbus_connection_get_unique_name(connection)));
    }
    if (name == "GetChildAtIndex") {
        // Only the root answers. It names a child path for any index, even one past ChildCount or
        // negative.
        if (mode == "count" || !root) return fail(invocation);
        gint32 index = 0;
        g_variant_get(parameters, "(i)", &index);
        return g_dbus_method_invocation_return_value(
            invocation, g_variant_new("((so))", g_dbus_connection_get_unique_name(connection),
                                      child_path(index).c_str()));
    }
    if (name == "GetRole") {
        return g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u)", root ? kRoleApplication : kRoleFrame));
    }
    // Two zero state words, so no state flag is set.
    if (name == "GetState") {
        GVariantBuilder words;
        g_variant_builder_init(&words, G_VARIANT_TYPE("au"));
        g_variant_builder_add(&words, "u", 0u);
        g_variant_builder_add(&words, "u", 0u);
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(au)", &words));
    }
    if (name == "GetInterfaces") {
        // The array ends with a null pointer, as the ^as format needs.
        const char* names[] = {"org.a11y.atspi.Accessible", nullptr};
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", names));
    }
    if (name == "GetAttributes") {
        // An empty attribute dictionary.
        return g_dbus_method_invocation_return_value(invocation,
                                                     g_variant_new_parsed("(@a{ss} {},)"));
    }
    // Any method not handled above fails.
    fail(invocation);
}

// Handles method calls only. With no getter or setter given, property access also reaches
// method_call.
const GDBusInterfaceVTable kVTable = {method_call, nullptr, nullptr, {}};

// Lists no child nodes. Because the subtree is registered to dispatch to unenumerated nodes, calls
// to any path under the prefix still reach dispatch.
gchar** enumerate(GDBusConnection*, const gchar*, const gchar*, gpointer) {
    return g_new0(gchar*, 1);
}

// Every path introspects as the one Accessible interface, in a null-terminated array holding a new
// reference.
GDBusInterfaceInfo** introspect(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                gpointer data) {
    auto& app = *static_cast<App*>(data);
    auto** interfaces = g_new0(GDBusInterfaceInfo*, 2);
    interfaces[0] = g_dbus_interface_info_ref(app.info->interfaces[0]);
    return interfaces;
}

// Any interface other than Accessible gets null, meaning it is not served here. For Accessible,
// out_data receives the App, so method_call can reach it.
const GDBusInterfaceVTable* dispatch(GDBusConnection*, const gchar*, const gchar*,
                                     const gchar* interface, const gchar*, gpointer* out_data,
                                     gpointer data) {
    if (std::string(interface) != "org.a11y.atspi.Accessible") return nullptr;
    *out_data = data;
    return &kVTable;
}

const GDBusSubtreeVTable kSubtree = {enumerate, introspect, dispatch, {}};

// Connects to the accessibility bus, using AT_SPI_BUS_ADDRESS when it is set and non-empty.
// Otherwise it asks org.a11y.Bus on the session bus for the address, waiting at most 5000 ms. It
// returns null if any step fails.
GDBusConnection* accessibility_bus() {
    std::string address;
    if (const char* set = std::getenv("AT_SPI_BUS_ADDRESS"); set && *set) {
        address = set;
    } else {
        GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!session) return nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply) return nullptr;
        const char* text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        address = text;
        g_variant_unref(reply);
    }
    // These flags make the connection authenticate as a client and register on the message bus.
    // That gives it the unique name the replies and Embed hand out.
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    App app;
    app.options = parse(argc, argv);
    // The toolkit's own bridge stays off: this program is its own application element.
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    // The program name and class are set before gtk_init so the X window carries them.
    g_set_prgname(app.options.name.c_str());
    gdk_set_program_class(app.options.program_class.c_str());
    gtk_init(&argc, &argv);

    GDBusConnection* bus = accessibility_bus();
    if (!bus) {
        std::fprintf(stderr, "no accessibility bus\n");
        return 1;
    }
    app.info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Registers the subtree at the prefix, so the root and every numbered child path are served by
    // the callbacks, with app as user data.
    if (!g_dbus_connection_register_subtree(bus, kRootPrefix, &kSubtree,
                                            G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES,
                                            &app, nullptr, nullptr)) {
        std::fprintf(stderr, "cannot register\n");
        return 1;
    }
    GError* error = nullptr;
    // Embed announces the root to the registry under this connection's unique name, so the
    // registry lists this program among its applications. The wait is capped at 10000 ms, and
    // error is filled only on failure.
    GVariant* embedded = g_dbus_connection_call_sync(
        bus, "org.a11y.atspi.Registry", kRootPath, "org.a11y.atspi.Socket", "Embed",
        g_variant_new("((so))", g_dbus_connection_get_unique_name(bus), kRootPath),
        G_VARIANT_TYPE("((so))"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!embedded) {
        std::fprintf(stderr, "the registry refused: %s\n", error->message);
        return 1;
    }
    g_variant_unref(embedded);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), app.options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 240, 120);
    gtk_widget_show_all(window);
    // Printed only after Embed has returned and the window is shown. It is flushed so a reader on
    // a pipe sees it at once.
    std::printf("ready\n");
    std::fflush(stdout);
    // Runs until the process is stopped, serving both the window and the D-Bus calls.
    gtk_main();
    return 0;
}
