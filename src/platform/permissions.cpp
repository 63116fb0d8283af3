#include "platform/permissions.hpp"

#include "platform/simulated_desktop.hpp"

namespace quinsely::platform {

Permissions::Permissions(std::shared_ptr<SimulatedDesktop> desktop)
    : desktop_(std::move(desktop)) {}

MicrophoneAuthorization Permissions::microphone_authorization() const {
    return desktop_->snapshot()->model().permissions.microphone;
}

void Permissions::request_microphone_access(std::function<void(bool)> completion) const {
    desktop_->request_microphone(std::move(completion));
}

bool Permissions::screen_recording_granted() const {
    return desktop_->snapshot()->model().permissions.screen_recording;
}

void Permissions::request_screen_recording() const {
    desktop_->record_permission_request(PermissionRequest::ScreenRecording);
}

bool Permissions::accessibility_trusted(bool prompt) const {
    if (prompt) desktop_->record_permission_request(PermissionRequest::AccessibilityPrompt);
    return desktop_->snapshot()->model().permissions.accessibility;
}

}  // namespace quinsely::platform
