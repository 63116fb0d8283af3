// Choosing "Quit" in the agent's tray menu on a private desktop with an
// XEmbed tray, as a user does: a right click on the icon, a click on the item.
#pragma once

#include <optional>

#include "support/private_desktop.hpp"

namespace quinsely::testing {

// The agent's icon inside the tray, once it shows.
std::optional<XWindow> find_tray_icon(const PrivateDesktop& desktop);
// Opens the tray menu and clicks its one item; false when a step failed.
bool quit_through_tray(const PrivateDesktop& desktop);

}  // namespace quinsely::testing
