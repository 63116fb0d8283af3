#include "support/accessible_desktop.hpp"

#include <gio/gio.h>
#include <stdlib.h>

#include <stdexcept>

namespace quinsely::testing {

namespace fs = std::filesystem;

namespace {

// A call on the desktop's session bus; false when it fails.
bool call_bus(const std::string& address, const char* name, const char* path, const char* iface,
              const char* method, GVariant* parameters) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        g_variant_unref(g_variant_ref_sink(parameters));
        g_clear_error(&error);
        return false;
    }
    GVariant* reply =
        g_dbus_connection_call_sync(bus, name, path, iface, method, parameters, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    const bool ok = reply != nullptr;
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return ok;
}

}  // namespace

AccessibleDesktop::AccessibleDesktop() {
    for (const char* folder : {"home", "run", "config", "data", "state"}) {
        fs::create_directories(desktop_.root() / folder);
    }
    fs::permissions(desktop_.root() / "run", fs::perms::owner_all, fs::perm_options::replace);
    // Services the bus starts (the accessibility bus launcher) inherit this.
    GVariantBuilder vars;
    g_variant_builder_init(&vars, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [name, value] : env()) {
        if (value) g_variant_builder_add(&vars, "{ss}", name.c_str(), value->c_str());
    }
    g_variant_builder_add(&vars, "{ss}", "GSETTINGS_BACKEND", "memory");
    const auto address = *env().at("DBUS_SESSION_BUS_ADDRESS");
    if (!call_bus(address, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "UpdateActivationEnvironment", g_variant_new("(a{ss})", &vars))) {
        throw std::runtime_error("cannot set the private bus's activation environment");
    }
}

AccessibleDesktop::~AccessibleDesktop() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
}

Env AccessibleDesktop::env(Env extra) const {
    Env out = desktop_.env({
        {"NO_AT_BRIDGE", std::nullopt},
        {"HOME", (desktop_.root() / "home").string()},
        {"XDG_RUNTIME_DIR", (desktop_.root() / "run").string()},
        {"GSETTINGS_BACKEND", "memory"},
        {"QUINSELY_PLATFORM", "linux"},
        {"QUINSELY_SIMULATED_DESKTOP", std::nullopt},
    });
    for (auto& [name, value] : extra) out[name] = value;
    return out;
}

void AccessibleDesktop::adopt() {
    for (const auto& [name, value] : env()) {
        if (!saved_.contains(name)) {
            const char* old = getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
}

bool AccessibleDesktop::set_accessibility(bool enabled) const {
    return call_bus(
        *env().at("DBUS_SESSION_BUS_ADDRESS"), "org.a11y.Bus", "/org/a11y/bus",
        "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(enabled)));
}

}  // namespace quinsely::testing
