// The Linux desktop's permissions, URL opener and sound-server probe.
//   - Screen recording: always granted on X11 (any client may read the screen).
//   - Microphone: "authorized" when the sound server answers with an input
//     (its default source opens), else "denied"; there is no dialog to ask.
//   - Accessibility: trusted when the AT-SPI bus reports itself enabled
//     (org.a11y.Status.IsEnabled); the prompt enables it.
//   - URLs go to the desktop's default handler; the macOS privacy-page URLs
//     open the desktop's settings application where one is installed.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gst/gst.h>

#include <fmt/format.h>

#include <thread>

#include "logging/log.hpp"
#include "media_engine/gobject_ptr.hpp"
#include "platform/linux/desktop_services.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/linux/sound.hpp"

namespace quinsely::platform {
namespace {

constexpr const char* kTarget = "quinsely_desktop::platform::linux";
// URLs starting with this scheme are not handed to the default handler; open_with_desktop launches
// a settings application for them instead.
constexpr std::string_view kSettingsScheme = "x-apple.systempreferences:";

using media_engine::GErrorPtr;
using media_engine::GObjectPtr;

// Builds a synchronous proxy on the session bus for the Properties interface of the accessibility
// bus object, without preloading properties, since only explicit Get and Set calls are made. On
// failure the error is freed and a null proxy is returned, which accessibility_enabled treats as
// not enabled.
GObjectPtr<GDBusProxy> a11y_bus_proxy() {
    GError* raw = nullptr;
    auto proxy = GObjectPtr<GDBusProxy>::adopt(g_dbus_proxy_new_for_bus_sync(
        G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr, "org.a11y.Bus",
        "/org/a11y/bus", "org.freedesktop.DBus.Properties", nullptr, &raw));
    GErrorPtr error(raw);
    return proxy;
}

}  // namespace

MicrophoneAuthorization LinuxDesktop::microphone_authorization() {
    return linux_desktop::microphone_status();
}

// shared_from_this needs this object to be owned by a shared_ptr; that reference keeps it alive
// while the detached check runs.
void LinuxDesktop::request_microphone_access(std::function<void(bool)> completion) {
    linux_desktop::answer_microphone_request(shared_from_this(), std::move(completion));
}

MicrophoneAuthorization linux_desktop::microphone_status() {
    return sound_source_answers(kMicrophoneDevice) ? MicrophoneAuthorization::Authorized
                                                   : MicrophoneAuthorization::Denied;
}

void linux_desktop::answer_microphone_request(std::shared_ptr<const void> keep_alive,
                                              std::function<void(bool)> completion) {
    // The check opens the sound server's default source, so it runs on a detached thread.
    // Completion is called on that thread, not the caller's, and keep_alive holds the owner until
    // completion returns.
    std::thread([completion = std::move(completion), keep_alive = std::move(keep_alive)] {
        completion(microphone_status() == MicrophoneAuthorization::Authorized);
    }).detach();
}

bool LinuxDesktop::screen_recording_granted() {
    // X11 places no gate on reading the screen, so request_screen_recording has nothing to do.
    return true;
}

void LinuxDesktop::request_screen_recording() {}

bool LinuxDesktop::accessibility_trusted(bool prompt) {
    return linux_desktop::accessibility_enabled(prompt);
}

Result<void> LinuxDesktop::open_url(const std::string& url) {
    return linux_desktop::open_with_desktop(url);
}

bool linux_desktop::accessibility_enabled(bool prompt) {
    auto proxy = a11y_bus_proxy();
    if (!proxy) return false;
    GError* raw = nullptr;
    // Reads org.a11y.Status.IsEnabled through Properties.Get, waiting at most 2000 ms; a failed or
    // timed-out call leaves enabled false.
    GVariant* reply = g_dbus_proxy_call_sync(proxy.get(), "Get",
                                             g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"),
                                             G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw);
    GErrorPtr error(raw);
    bool enabled = false;
    if (reply) {
        GVariant* boxed = nullptr;
        // The reply is a tuple holding a variant; an inner value that is not a boolean counts as
        // disabled. Both the inner variant and the reply are unreffed here.
        g_variant_get(reply, "(v)", &boxed);
        if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN)) {
            enabled = g_variant_get_boolean(boxed);
        }
        if (boxed) g_variant_unref(boxed);
        g_variant_unref(reply);
    }
    // Set runs only when the value was off and the caller asked for the prompt. The value returned
    // is still the one read before the Set, so this call reports false and a later call sees the
    // change.
    if (!enabled && prompt) {
        GError* set_raw = nullptr;
        GVariant* set = g_dbus_proxy_call_sync(
            proxy.get(), "Set",
            g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &set_raw);
        GErrorPtr set_error(set_raw);
        if (set) g_variant_unref(set);
        // A failed Set is only logged and does not change the result.
        if (set_error) {
            QLOG_WARN(kTarget, "Accessibility could not be enabled: {}", set_error->message);
        }
    }
    return enabled;
}

Result<void> linux_desktop::open_with_desktop(const std::string& url) {
    if (url.starts_with(kSettingsScheme)) {
        // The desktop's own settings: GNOME, then KDE, then Xfce.
        for (const char* id : {"org.gnome.Settings.desktop", "gnome-control-center.desktop",
                               "systemsettings.desktop", "xfce-settings-manager.desktop"}) {
            // The first of these desktop files that is installed is launched; if that launch fails
            // its error is returned without trying the remaining ones.
            auto app = GObjectPtr<GDesktopAppInfo>::adopt(g_desktop_app_info_new(id));
            if (!app) continue;
            GError* raw = nullptr;
            const bool launched = g_app_info_launch(G_APP_INFO(app.get()), nullptr, nullptr, &raw);
            GErrorPtr error(raw);
            if (launched) return {};
            return fail(fmt::format("The desktop settings could not be opened: {}",
                                    media_engine::error_message(error.get())));
        }
        // Reached only when none of the four desktop files is installed.
        return fail("This desktop has no settings application to open");
    }
    GError* raw = nullptr;
    // Any other URL goes to the handler registered for its scheme, and GIO's error message becomes
    // the failure text.
    const bool opened = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw);
    GErrorPtr error(raw);
    if (!opened) {
        return fail(fmt::format("The URL could not be opened: {}",
                                media_engine::error_message(error.get())));
    }
    return {};
}

}  // namespace quinsely::platform
