/*
 * Reads and writes the accessibility switch with one synchronous Properties call per request to
 * the org.a11y.Bus launcher on the session bus. call_properties gets the session bus and makes the
 * call, then returns the reply or none; failures are logged at debug level. accessibility_enabled
 * unboxes the Get reply, while set_accessibility_enabled only checks that Set was answered.
 */
#include "platform/linux/atspi_status.hpp"

#include <gio/gio.h>

#include "logging/log.hpp"
#include "media_engine/gobject_ptr.hpp"

namespace quinsely::platform::atspi {
namespace {

constexpr std::string_view kTarget = "quinsely_desktop::platform::atspi";
// Each launcher call waits at most this long, so an unresponsive launcher blocks the caller for up
// to five seconds.
constexpr int kTimeoutMs = 5000;

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A Properties call on the launcher; none when it fails.
VariantPtr call_properties(const char* method, GVariant* parameters) {
    GError* raw = nullptr;
    auto bus = media_engine::GObjectPtr<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    media_engine::GErrorPtr connect_error(raw);
    if (!bus) {
        // g_variant_new returns a floating reference that the D-Bus call would have consumed.
        // Sinking and then unreffing it frees it when the call is never made.
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        QLOG_DEBUG(kTarget, "No session bus: {}", media_engine::error_message(connect_error.get()));
        return nullptr;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", method,
        parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &raw);
    media_engine::GErrorPtr call_error(raw);
    if (!reply) {
        QLOG_DEBUG(kTarget, "The accessibility bus launcher did not answer: {}",
                   media_engine::error_message(call_error.get()));
    }
    // Null when the call failed, and the wrapper then owns nothing.
    return VariantPtr(reply);
}

}  // namespace

std::optional<bool> accessibility_enabled() {
    auto reply = call_properties("Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"));
    if (!reply) return std::nullopt;
    GVariant* boxed = nullptr;
    // The Get reply is a tuple holding one variant. The boxed value is owned here and released by
    // VariantPtr.
    g_variant_get(reply.get(), "(v)", &boxed);
    VariantPtr value(boxed);
    // A missing or non-boolean value is treated the same as no answer.
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
    return g_variant_get_boolean(value.get()) != FALSE;
}

bool set_accessibility_enabled(bool enabled) {
    // Counts any reply as success; the reply's contents are not inspected.
    return call_properties("Set", g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled",
                                                g_variant_new_boolean(enabled))) != nullptr;
}

}  // namespace quinsely::platform::atspi
