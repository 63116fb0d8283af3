// The desktop's accessibility switch: org.a11y.Status.IsEnabled on the
// session bus's accessibility bus launcher. Toolkits that are asked to (most
// browsers) join the accessibility bus only while it is on when they start.
#pragma once

#include <optional>

namespace quinsely::platform::atspi {

// The switch's state; none when no launcher answers on the session bus.
std::optional<bool> accessibility_enabled();
// Turns the switch on or off (the launcher keeps it in the user's desktop
// settings); false when no launcher answers.
bool set_accessibility_enabled(bool enabled);

}  // namespace quinsely::platform::atspi
