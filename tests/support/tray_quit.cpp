/*
 * Drives the tray's quit path with xdotool, as a user would. It waits for a small window of the
 * agent's class to show as the tray icon, right-clicks the icon's centre, and then waits for a
 * taller window of that class to show as the menu. It then left-clicks the middle of the menu.
 * Each step returns false as soon as it fails, and both waits poll the visible windows at
 * kDesktopPollPace.
 */
#include "support/tray_quit.hpp"

#include <thread>

namespace quinsely::testing {

using namespace std::chrono_literals;

std::optional<XWindow> find_tray_icon(const PrivateDesktop& desktop) {
    std::optional<XWindow> icon;
    wait_until(
        [&] {
            for (const auto& window : desktop.visible_windows("^quinsely-desktop$")) {
                // Windows of at most 64 by 64 pixels and wider than 1 pixel count as the icon;
                // when several match in one poll, the last one listed wins.
                if (window.width <= 64 && window.height <= 64 && window.width > 1) icon = window;
            }
            return icon.has_value();
        },
        20s, kDesktopPollPace);
    return icon;
}

bool quit_through_tray(const PrivateDesktop& desktop) {
    const auto icon = find_tray_icon(desktop);
    if (!icon) return false;
    const auto centre_x = std::to_string(icon->width / 2);
    const auto centre_y = std::to_string(icon->height / 2);
    // With --window the coordinates are relative to the icon, so half its size is its centre: a 24
    // by 24 icon is clicked at 12,12.
    if (!desktop.xdotool({"mousemove", "--window", icon->id, centre_x, centre_y})) return false;
    if (!desktop.xdotool({"click", "3"})) return false;
    std::optional<XWindow> menu;
    const bool opened = wait_until(
        [&] {
            for (const auto& window : desktop.visible_windows("^quinsely-desktop$")) {
                // The menu is told apart from the icon only by height: it must be taller than the
                // icon but below 400 pixels.
                if (window.height > icon->height && window.height < 400) menu = window;
            }
            return menu.has_value();
        },
        15s, kDesktopPollPace);
    if (!opened) return false;
    // Without --window these coordinates are absolute, so the menu's x and y are added to half its
    // size to hit the middle, where its one item lies.
    if (!desktop.xdotool({"mousemove", std::to_string(menu->x + menu->width / 2),
                          std::to_string(menu->y + menu->height / 2)}))
        return false;
    // The menu takes the pointer's position before the click counts for the item.
    std::this_thread::sleep_for(200ms);
    return desktop.xdotool({"click", "1"});
}

}  // namespace quinsely::testing
