// Services of a Linux session that do not depend on its display server, for
// the X11 and the Wayland desktops alike: the accessibility bus's switch and
// the desktop's URL handlers.
#pragma once

#include <string>

#include "error/error.hpp"

namespace quinsely::platform::linux_desktop {

// Whether AT-SPI is enabled (org.a11y.Status.IsEnabled); `prompt` enables it
// when it is not (the answer is still the one before).
bool accessibility_enabled(bool prompt);

// Opens `url` with the desktop's handler; the macOS privacy-page URLs open the
// desktop's settings application.
Result<void> open_with_desktop(const std::string& url);

}  // namespace quinsely::platform::linux_desktop
