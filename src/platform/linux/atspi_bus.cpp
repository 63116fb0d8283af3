#include "platform/linux/atspi_bus.hpp"

#include <atspi/atspi-constants.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "logging/log.hpp"
#include "util/glib_error.hpp"

namespace quinsely::platform::atspi {
namespace {

constexpr std::string_view kTarget = "quinsely_desktop::platform::atspi";

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kDocument = "org.a11y.atspi.Document";
constexpr const char* kCollection = "org.a11y.atspi.Collection";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// The session bus answers org.a11y.Bus at once or not at all.
constexpr int kAddressTimeout = 2000;

media_engine::GObjectPtr<GDBusConnection> open_bus(const std::string& address,
                                                   GCancellable* cancellable, GError** error) {
    return media_engine::GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, error));
}

// The accessibility bus's address, from org.a11y.Bus on a connection of our
// own to the session bus (the process's shared one may be a toolkit's).
std::optional<std::string> accessibility_bus_address(GCancellable* cancellable) {
    if (const char* set = std::getenv("AT_SPI_BUS_ADDRESS"); set && *set) return std::string(set);
    util::ErrorSlot error;
    media_engine::GCharPtr session(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, error.out()));
    if (!session) return std::nullopt;
    auto bus = open_bus(session.get(), cancellable, error.out());
    if (!bus) return std::nullopt;
    VariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kAddressTimeout, cancellable, error.out()));
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    if (!reply) return std::nullopt;
    const char* address = nullptr;
    g_variant_get(reply.get(), "(&s)", &address);
    if (!address || !*address) return std::nullopt;
    return std::string(address);
}

CallFailure failure_of(const GError* error) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) return CallFailure::Lost;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return CallFailure::TimedOut;
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY)) {
        return CallFailure::Unsupported;
    }
    return CallFailure::Gone;
}

// At most `limit` of the listed elements.
Children object_list(GVariant* array, std::size_t limit) {
    Children children;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    const char* bus = nullptr;
    const char* path = nullptr;
    while (g_variant_iter_next(&iter, "(&s&o)", &bus, &path)) {
        if (std::string_view(path) == kNullPath || !*bus) continue;
        if (children.objects.size() == limit) {
            children.cut = true;
            break;
        }
        children.objects.push_back({bus, path});
    }
    return children;
}

// Applications have unique names; the registry and the bus itself have
// well-known ones and are never paused.
bool is_application(const std::string& bus) {
    return bus.starts_with(':');
}

constexpr std::size_t kMaxApplications = 1000;

std::map<std::string, std::string> string_table(GVariant* dictionary) {
    std::map<std::string, std::string> table;
    GVariantIter iter;
    g_variant_iter_init(&iter, dictionary);
    const char* key = nullptr;
    const char* value = nullptr;
    while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) table.emplace(key, value);
    return table;
}

}  // namespace

struct AtspiBus::Reply {
    VariantPtr body;
    // The reply's only value.
    VariantPtr first() const { return VariantPtr(g_variant_get_child_value(body.get(), 0)); }
};

std::unique_ptr<AtspiBus> AtspiBus::connect(int call_timeout_ms, ApplicationPauses& pauses,
                                            GCancellable* cancellable) {
    const auto address = accessibility_bus_address(cancellable);
    if (!address) {
        QLOG_WARN(kTarget, "The accessibility bus cannot be reached");
        return nullptr;
    }
    util::ErrorSlot error;
    auto connection = open_bus(*address, cancellable, error.out());
    if (!connection) {
        QLOG_WARN(kTarget, "The accessibility bus does not answer");
        return nullptr;
    }
    // A closed connection is noticed on the next call; the process must not end with it.
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    return std::unique_ptr<AtspiBus>(new AtspiBus(std::move(connection), call_timeout_ms, pauses));
}

AtspiBus::AtspiBus(media_engine::GObjectPtr<GDBusConnection> connection, int call_timeout_ms,
                   ApplicationPauses& pauses)
    : connection_(std::move(connection)), call_timeout_ms_(call_timeout_ms), pauses_(pauses) {}

AtspiBus::~AtspiBus() {
    if (!g_dbus_connection_is_closed(connection_.get()))
        g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
}

bool AtspiBus::closed() const {
    return g_dbus_connection_is_closed(connection_.get());
}

CallResult<AtspiBus::Reply> AtspiBus::call(const ObjectRef& object, const char* interface,
                                           const char* method, GVariant* parameters,
                                           const char* reply_type) {
    const bool application = is_application(object.bus);
    if ((application && pauses_.paused(object.bus)) ||
        (cancellable_ && g_cancellable_is_cancelled(cancellable_))) {
        if (parameters) VariantPtr unused(g_variant_ref_sink(parameters));  // a floating value
        return std::unexpected(CallFailure::Gone);
    }
    util::ErrorSlot error;
    VariantPtr reply(g_dbus_connection_call_sync(
        connection_.get(), object.bus.c_str(), object.path.c_str(), interface, method, parameters,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, call_timeout_ms_, cancellable_,
        error.out()));
    if (!reply) {
        if (closed()) return std::unexpected(CallFailure::Lost);
        const auto failure = failure_of(error.get());
        if (application && failure == CallFailure::TimedOut) pauses_.timed_out(object.bus);
        return std::unexpected(failure);
    }
    if (application) pauses_.answered(object.bus);
    return Reply{std::move(reply)};
}

CallResult<VariantPtr> AtspiBus::property(const ObjectRef& object, const char* interface,
                                          const char* property) {
    auto reply =
        call(object, kProperties, "Get", g_variant_new("(ss)", interface, property), "(v)");
    if (!reply) return std::unexpected(reply.error());
    VariantPtr boxed = reply->first();
    return VariantPtr(g_variant_get_variant(boxed.get()));
}

CallResult<std::string> AtspiBus::string_property(const ObjectRef& object, const char* interface,
                                                  const char* name) {
    auto value = property(object, interface, name);
    if (!value) return std::unexpected(value.error());
    if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE_STRING))
        return std::unexpected(CallFailure::Unsupported);
    return std::string(g_variant_get_string(value->get(), nullptr));
}

CallResult<std::vector<ObjectRef>> AtspiBus::applications() {
    auto listed = children({kRegistry, kRootPath}, kMaxApplications);
    if (!listed) return std::unexpected(listed.error());
    return std::move(listed->objects);
}

CallResult<std::uint32_t> AtspiBus::process_id(const std::string& bus_name) {
    auto reply = call({"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), "(u)");
    if (!reply) return std::unexpected(reply.error());
    std::uint32_t pid = 0;
    g_variant_get(reply->body.get(), "(u)", &pid);
    return pid;
}

CallResult<Children> AtspiBus::children(const ObjectRef& object, std::size_t limit) {
    auto reply = call(object, kAccessible, "GetChildren", nullptr, "(a(so))");
    if (reply) return object_list(reply->first().get(), limit);
    // An application that did not answer is not asked again at once.
    if (reply.error() == CallFailure::Lost || reply.error() == CallFailure::TimedOut)
        return std::unexpected(reply.error());
    // Some elements list their children only one by one (those that manage
    // their descendants); a gone element has no count either. A count is only
    // a claim: a few children are asked for, never the count's worth.
    auto count = property(object, kAccessible, "ChildCount");
    if (!count) return std::unexpected(count.error());
    if (!g_variant_is_of_type(count->get(), G_VARIANT_TYPE_INT32))
        return std::unexpected(CallFailure::Unsupported);
    const int claimed = g_variant_get_int32(count->get());
    const int asked = std::min({claimed, kMaxChildrenByIndex, static_cast<int>(limit)});
    Children children;
    children.cut = claimed > asked;
    for (int i = 0; i < asked; ++i) {
        auto child =
            call(object, kAccessible, "GetChildAtIndex", g_variant_new("(i)", i), "((so))");
        if (!child) {
            if (child.error() == CallFailure::Lost) return std::unexpected(child.error());
            // An application that stopped answering is not asked for the rest.
            if (child.error() == CallFailure::TimedOut) break;
            continue;
        }
        const char* bus = nullptr;
        const char* path = nullptr;
        g_variant_get(child->body.get(), "((&s&o))", &bus, &path);
        if (*bus && std::string_view(path) != kNullPath) children.objects.push_back({bus, path});
    }
    return children;
}

CallResult<std::uint32_t> AtspiBus::role(const ObjectRef& object) {
    auto reply = call(object, kAccessible, "GetRole", nullptr, "(u)");
    if (!reply) return std::unexpected(reply.error());
    std::uint32_t role = 0;
    g_variant_get(reply->body.get(), "(u)", &role);
    return role;
}

CallResult<std::string> AtspiBus::name(const ObjectRef& object) {
    return string_property(object, kAccessible, "Name");
}

CallResult<std::string> AtspiBus::description(const ObjectRef& object) {
    return string_property(object, kAccessible, "Description");
}

CallResult<std::vector<std::string>> AtspiBus::interfaces(const ObjectRef& object) {
    auto reply = call(object, kAccessible, "GetInterfaces", nullptr, "(as)");
    if (!reply) return std::unexpected(reply.error());
    std::vector<std::string> names;
    GVariantIter iter;
    VariantPtr list = reply->first();
    g_variant_iter_init(&iter, list.get());
    const char* name = nullptr;
    while (g_variant_iter_next(&iter, "&s", &name)) names.emplace_back(name);
    return names;
}

CallResult<bool> AtspiBus::has_state(const ObjectRef& object, std::uint32_t state) {
    auto reply = call(object, kAccessible, "GetState", nullptr, "(au)");
    if (!reply) return std::unexpected(reply.error());
    VariantPtr words = reply->first();
    const std::size_t word = state / 32;
    if (word >= g_variant_n_children(words.get())) return false;
    std::uint32_t bits = 0;
    g_variant_get_child(words.get(), word, "u", &bits);
    return (bits & (1u << (state % 32))) != 0;
}

CallResult<std::string> AtspiBus::text(const ObjectRef& object, int max_characters) {
    auto count = property(object, kText, "CharacterCount");
    if (!count) return std::unexpected(count.error());
    if (!g_variant_is_of_type(count->get(), G_VARIANT_TYPE_INT32))
        return std::unexpected(CallFailure::Unsupported);
    const int end = std::min(g_variant_get_int32(count->get()), max_characters);
    auto reply = call(object, kText, "GetText", g_variant_new("(ii)", 0, end), "(s)");
    if (!reply) return std::unexpected(reply.error());
    const char* text = nullptr;
    g_variant_get(reply->body.get(), "(&s)", &text);
    return std::string(text ? text : "");
}

CallResult<std::map<std::string, std::string>> AtspiBus::attributes(const ObjectRef& object) {
    auto reply = call(object, kAccessible, "GetAttributes", nullptr, "(a{ss})");
    if (!reply) return std::unexpected(reply.error());
    return string_table(reply->first().get());
}

CallResult<std::vector<ObjectRef>> AtspiBus::find_by_role(const ObjectRef& object,
                                                          const std::vector<std::uint32_t>& roles,
                                                          int limit) {
    // A match rule: any state, any attributes, one of the roles (a bit set
    // of four 32-bit words), any interfaces, not inverted.
    std::array<std::uint32_t, 4> role_bits{};
    for (const auto role : roles) {
        if (role < 128) role_bits[role / 32] |= 1u << (role % 32);
    }
    GVariantBuilder states;
    g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&states, "i", 0);
    g_variant_builder_add(&states, "i", 0);
    GVariantBuilder role_set;
    g_variant_builder_init(&role_set, G_VARIANT_TYPE("ai"));
    for (const auto bits : role_bits)
        g_variant_builder_add(&role_set, "i", static_cast<gint32>(bits));
    GVariant* rule =
        g_variant_new("(aiia{ss}iaiiasib)", &states, ATSPI_Collection_MATCH_NONE, nullptr,
                      ATSPI_Collection_MATCH_NONE, &role_set, ATSPI_Collection_MATCH_ANY, nullptr,
                      ATSPI_Collection_MATCH_NONE, FALSE);
    auto reply = call(object, kCollection, "GetMatches",
                      g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule,
                                    ATSPI_Collection_SORT_ORDER_CANONICAL, limit, TRUE),
                      "(a(so))");
    if (!reply) return std::unexpected(reply.error());
    return std::move(object_list(reply->first().get(), static_cast<std::size_t>(limit)).objects);
}

CallResult<std::map<std::string, std::string>> AtspiBus::document_attributes(
    const ObjectRef& object) {
    auto reply = call(object, kDocument, "GetAttributes", nullptr, "(a{ss})");
    if (!reply) return std::unexpected(reply.error());
    return string_table(reply->first().get());
}

}  // namespace quinsely::platform::atspi
