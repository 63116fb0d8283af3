/*
 * Chooses the desktop backend and builds the process-wide `Desktop` once. `choose_platform`
 * depends only on the environment function and display probe it is given, and `system_desktop`
 * feeds it the real environment and an X display check. A chosen Wayland or Linux backend that
 * cannot be opened falls back to a simulated desktop.
 */
#include "platform/desktop.hpp"

#include <cstdlib>

#include "config/app_config.hpp"
#include "logging/log.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/simulated/simulated_desktop.hpp"
#include "platform/wayland/wayland_desktop.hpp"
#include "shell/config.hpp"

namespace quinsely::platform {
namespace {

constexpr const char* kTarget = "quinsely_desktop::platform::desktop";

// An unset variable gives nullopt, while a set but empty one gives an empty string, which the
// callers treat as unset.
std::optional<std::string> process_env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

// Precedence runs from the simulated file variable, to the platform variable, to a Wayland
// session, to a reachable X display, and finally to simulated. For example, QUINSELY_PLATFORM=x11
// inside a Wayland session gives Linux. An unknown value is logged and falls through to the
// session checks, and `display_reachable` is called only at the last step.
ChosenPlatform choose_platform(
    const std::function<std::optional<std::string>(std::string_view)>& env,
    const std::function<bool()>& display_reachable) {
    if (auto file = env(kSimulatedDesktopVariable); file && !file->empty()) {
        return {PlatformChoice::Simulated, fmt::format("{} is set", kSimulatedDesktopVariable)};
    }
    if (auto named = env(kPlatformVariable); named && !named->empty()) {
        if (*named == "simulated") {
            return {PlatformChoice::Simulated, fmt::format("{}=simulated", kPlatformVariable)};
        }
        if (*named == "x11" || *named == "linux") {
            return {PlatformChoice::Linux, fmt::format("{}={}", kPlatformVariable, *named)};
        }
        if (*named == "wayland") {
            return {PlatformChoice::Wayland, fmt::format("{}=wayland", kPlatformVariable)};
        }
        QLOG_WARN(kTarget,
                  "{}={} names no platform (wayland, x11, simulated); choosing by the session",
                  kPlatformVariable, *named);
    }
    if (wayland::wayland_session(env)) return {PlatformChoice::Wayland, "a Wayland session"};
    if (display_reachable()) return {PlatformChoice::Linux, "an X display answers"};
    return {PlatformChoice::Simulated, "no X display answers"};
}

std::shared_ptr<Desktop> system_desktop() {
    // A function-local static, so the choice, the opening and the log happen once, and every later
    // call returns the same desktop.
    static const std::shared_ptr<Desktop> desktop = []() -> std::shared_ptr<Desktop> {
        const auto chosen = choose_platform(process_env, [] { return x_display_reachable(); });
        if (chosen.choice == PlatformChoice::Wayland) {
            const auto state_dir = shell::app_paths(config::kIdentifier).data_dir;
            auto opened = wayland::WaylandDesktop::open(state_dir);
            if (opened) {
                QLOG_INFO(kTarget, "Desktop: the Wayland desktop of the session's compositor ({})",
                          chosen.reason);
                return *opened;
            }
            QLOG_ERROR(kTarget,
                       "The Wayland desktop could not be opened, using the simulated one: {}",
                       opened.error().text());
        }
        // A failed Wayland open does not try X, because `chosen.choice` is still Wayland, so it
        // falls through to the simulated desktop.
        if (chosen.choice == PlatformChoice::Linux) {
            auto opened = LinuxDesktop::open();
            if (opened) {
                QLOG_INFO(kTarget, "Desktop: the Linux desktop of X display {} ({})",
                          (*opened)->display_name(), chosen.reason);
                return *opened;
            }
            QLOG_ERROR(kTarget,
                       "The Linux desktop could not be opened, using the simulated one: {}",
                       opened.error().text());
        }
        // Set and non-empty only when the choice was already Simulated for that reason, so a
        // failed real backend always ends with the built-in desktop.
        if (auto file = process_env(kSimulatedDesktopVariable); file && !file->empty()) {
            QLOG_INFO(kTarget, "Desktop: simulated, from {} ({})", *file, chosen.reason);
            return SimulatedDesktop::watching(*file);
        }
        QLOG_INFO(kTarget, "Desktop: simulated, the built-in one ({})", chosen.reason);
        return std::make_shared<SimulatedDesktop>();
    }();
    return desktop;
}

}  // namespace quinsely::platform
