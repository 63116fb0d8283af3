// Services of a Linux session that do not depend on its display server, for
// the X11 and the Wayland desktops alike: the sound server's microphone, the
// accessibility bus's switch and the desktop's URL handlers.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "error/error.hpp"
#include "platform/desktop_model.hpp"

namespace quinsely::platform::linux_desktop {

// "authorized" when the sound server answers with an input (its default
// source opens), else "denied": no dialog exists to ask.
MicrophoneAuthorization microphone_status();

// Answers a request for the microphone with the standing status, on a thread
// of its own as the interface promises; `keep_alive` lives until then.
void answer_microphone_request(std::shared_ptr<const void> keep_alive,
                               std::function<void(bool granted)> completion);

// Whether AT-SPI is enabled (org.a11y.Status.IsEnabled); `prompt` enables it
// when it is not (the answer is still the one before).
bool accessibility_enabled(bool prompt);

// Opens `url` with the desktop's handler; the macOS privacy-page URLs open the
// desktop's settings application.
Result<void> open_with_desktop(const std::string& url);

}  // namespace quinsely::platform::linux_desktop
