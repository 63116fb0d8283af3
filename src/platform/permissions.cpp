/*
 * Permissions passes each call unchanged to the shared Desktop it was built with, so whichever
 * desktop that is, system or simulated, gives every answer and shows every dialog.
 */
#include "platform/permissions.hpp"

namespace quinsely::platform {

Permissions::Permissions(std::shared_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}

MicrophoneAuthorization Permissions::microphone_authorization() const {
    return desktop_->microphone_authorization();
}

void Permissions::request_microphone_access(std::function<void(bool)> completion) const {
    desktop_->request_microphone_access(std::move(completion));
}

bool Permissions::screen_recording_granted() const {
    return desktop_->screen_recording_granted();
}

void Permissions::request_screen_recording() const {
    desktop_->request_screen_recording();
}

bool Permissions::accessibility_trusted(bool prompt) const {
    return desktop_->accessibility_trusted(prompt);
}

}  // namespace quinsely::platform
