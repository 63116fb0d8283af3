/*
 * Prepares a private desktop session for accessibility tests. The constructor creates its home,
 * run, config, data and state folders, then hands its environment to the session bus so that
 * services the bus starts, such as the accessibility bus launcher, inherit it. env() layers the
 * accessibility settings over the underlying desktop's variables. adopt() applies them to this
 * process and records the earlier values, which the destructor puts back. The accessibility bus is
 * located by asking the session bus which process owns org.a11y.Bus and scanning /proc for that
 * process's children, so it can be signalled, or restarted and then re-enabled.
 */
#include "support/accessible_desktop.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quinsely::testing {

namespace fs = std::filesystem;

namespace {

// A call on the desktop's session bus; none when it fails.
std::optional<std::string> call_bus_text(const std::string& address, const char* name,
                                         const char* path, const char* iface, const char* method,
                                         GVariant* parameters) {
    // Every call opens its own connection to `address` and closes it afterwards, and the call
    // itself may take up to 10 seconds.
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        // A floating `parameters` value that no call consumed is sunk and freed here, so the
        // failure path does not leak it.
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        g_clear_error(&error);
        return std::nullopt;
    }
    GVariant* reply =
        g_dbus_connection_call_sync(bus, name, path, iface, method, parameters, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    std::optional<std::string> text;
    if (reply) {
        // A reply yields "" unless its first child is a string or a uint32; for example, a (u)
        // reply of 1234 gives "1234", and the empty reply of a property Set gives "".
        text = "";
        GVariant* first =
            g_variant_n_children(reply) ? g_variant_get_child_value(reply, 0) : nullptr;
        if (first && g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) {
            text = g_variant_get_string(first, nullptr);
        } else if (first && g_variant_is_of_type(first, G_VARIANT_TYPE_UINT32)) {
            text = std::to_string(g_variant_get_uint32(first));
        }
        if (first) g_variant_unref(first);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return text;
}

bool call_bus(const std::string& address, const char* name, const char* path, const char* iface,
              const char* method, GVariant* parameters) {
    // Success means only that a reply came back; its content is ignored.
    return call_bus_text(address, name, path, iface, method, parameters).has_value();
}

struct ProcessStat {
    char state = 0;
    pid_t ppid = 0;
};

std::optional<ProcessStat> stat_of(const fs::path& proc_entry) {
    std::ifstream stat(proc_entry / "stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // "pid (comm) state ppid …": the command may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    ProcessStat out;
    if (!(rest >> out.state >> out.ppid)) return std::nullopt;
    return out;
}

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        // Only all-digit names are process entries, which is also what lets stoi read them.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = stat_of(entry.path());
        // Only direct children are collected, and an unreadable /proc yields an empty list.
        if (stat && stat->ppid == parent) children.push_back(std::stoi(name));
    }
    return children;
}

bool ended(pid_t pid) {
    const auto stat = stat_of(fs::path("/proc") / std::to_string(pid));
    // A vanished process or a zombie counts as ended, since a zombie is not this process's child
    // to reap.
    return !stat || stat->state == 'Z';
}

}  // namespace

AccessibleDesktop::AccessibleDesktop() {
    for (const char* folder : {"home", "run", "config", "data", "state"}) {
        fs::create_directories(desktop_.root() / folder);
    }
    // The XDG base-directory rules require the runtime folder to be owner-only (0700).
    fs::permissions(desktop_.root() / "run", fs::perms::owner_all, fs::perm_options::replace);
    // Services the bus starts (the accessibility bus launcher) inherit this.
    GVariantBuilder vars;
    g_variant_builder_init(&vars, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [name, value] : env()) {
        // Unset variables (nullopt) are left out, because the activation environment can only add
        // values.
        if (value) g_variant_builder_add(&vars, "{ss}", name.c_str(), value->c_str());
    }
    g_variant_builder_add(&vars, "{ss}", "GSETTINGS_BACKEND", "memory");
    // at() throws if the desktop gives no session bus address.
    const auto address = *env().at("DBUS_SESSION_BUS_ADDRESS");
    if (!call_bus(address, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "UpdateActivationEnvironment", g_variant_new("(a{ss})", &vars))) {
        throw std::runtime_error("cannot set the private bus's activation environment");
    }
}

AccessibleDesktop::~AccessibleDesktop() {
    // Only variables that adopt() recorded are restored; a name that was unset before is unset
    // again.
    for (const auto& [name, value] : saved_) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
}

Env AccessibleDesktop::env(Env extra) const {
    // nullopt entries mean the variable is to be unset; entries in `extra` override both these and
    // the desktop's, so for example an extra HOME replaces the home folder.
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
        // Only the first saved value is kept, so calling adopt() again cannot overwrite the
        // original with this desktop's own value.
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

std::vector<pid_t> AccessibleDesktop::accessibility_bus_processes() const {
    const auto address = *env().at("DBUS_SESSION_BUS_ADDRESS");
    const auto launcher = call_bus_text(address, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                        g_variant_new("(s)", "org.a11y.Bus"));
    // No reply, or an empty answer, means no process owns the name, and so there is nothing to
    // list.
    if (!launcher || launcher->empty()) return {};
    const pid_t pid = std::stoi(*launcher);
    std::vector<pid_t> processes = children_of(pid);
    // The launcher comes after its children, so they are signalled first.
    processes.push_back(pid);
    return processes;
}

bool AccessibleDesktop::signal_accessibility_bus(int signal_number) const {
    const auto processes = accessibility_bus_processes();
    // Results of kill are not checked; the return value only says whether any process was found.
    for (const pid_t process : processes) kill(process, signal_number);
    return !processes.empty();
}

bool AccessibleDesktop::restart_accessibility_bus() const {
    const std::vector<pid_t> processes = accessibility_bus_processes();
    if (processes.empty()) return false;
    for (const pid_t process : processes) kill(process, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms for up to 10 seconds until every process has gone or become a zombie.
    while (!std::ranges::all_of(processes, ended)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The session bus starts the launcher again on the next call to it, once
    // it has seen the old one leave (until then a call can reach the old name).
    const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The Set call both probes the bus and triggers the launcher's start; it is retried every 100
    // ms for up to 10 seconds.
    while (!set_accessibility(true)) {
        if (std::chrono::steady_clock::now() > again) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

bool AccessibleDesktop::set_accessibility(bool enabled) const {
    // True means only that the Set call on the IsEnabled property of org.a11y.Status got a reply.
    return call_bus(
        *env().at("DBUS_SESSION_BUS_ADDRESS"), "org.a11y.Bus", "/org/a11y/bus",
        "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(enabled)));
}

}  // namespace quinsely::testing
