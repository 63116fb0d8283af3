/*
 * Creates the tray with a single quit item and routes its events. A quit choice exits with code 0,
 * and a left-button release shows and focuses the main window, as a reopen does.
 */
#include "tray/tray.hpp"

#include "logging/log.hpp"

namespace quinsely::tray {
namespace {
constexpr const char* kTarget = "quinsely_desktop::tray";
}

Result<void> build(const shell::AppHandle& app) {
    shell::Menu menu;
    menu.items.push_back(shell::MenuItem{std::string(kQuitItem), "Quit", true, std::nullopt, ""});
    const auto& icon = app.config().default_window_icon;
    // A missing default icon fails before any tray is created.
    if (!icon) return fail("Missing icon");
    shell::TrayConfig tray;
    tray.icon = *icon;
    tray.menu = std::move(menu);
    tray.on_menu_event = on_menu_event;
    tray.on_tray_event = on_tray_event;
    return app.create_tray(std::move(tray));
}

void on_menu_event(shell::AppHandle& app, const std::string& item_id) {
    if (item_id == kQuitItem) app.exit(0);
}

void on_tray_event(shell::AppHandle& app, const shell::TrayEvent& event) {
    using Event = shell::TrayEvent;
    // Presses, double clicks, hovering and the other buttons are ignored, so one click acts once,
    // on release.
    if (event.kind != Event::Kind::Click || event.button != Event::Button::Left ||
        event.state != Event::ButtonState::Up) {
        return;
    }
    on_reopen(app);
}

void on_reopen(const shell::AppHandle& app) {
    // Failures are only logged, since the handlers return nothing to report them to.
    if (auto shown = show_and_focus_main_window(app); !shown) {
        QLOG_ERROR(kTarget, "Failed to show/focus window: {}", shown.error().text());
    }
}

Result<void> show_and_focus_main_window(const shell::AppHandle& app) {
    auto window = app.window(kMainWindow);
    if (!window) return fail("Main window not found");
    // Showing comes before focusing. If showing fails, focus is not attempted, and each error is
    // wrapped with the step that failed.
    if (auto shown = window->show(); !shown) {
        return std::unexpected(Error::context("Failed to show window", shown.error()));
    }
    if (auto focused = window->set_focus(); !focused) {
        return std::unexpected(Error::context("Failed to focus window", focused.error()));
    }
    return {};
}

bool is_main_window_visible(const shell::AppHandle& app) {
    auto window = app.window(kMainWindow);
    if (!window) return false;
    auto visible = window->is_visible();
    // A visibility read that fails counts as not visible.
    return visible && *visible;
}

}  // namespace quinsely::tray
