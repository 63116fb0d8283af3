// The privacy permissions the agent asks the system about: the microphone's
// authorisation, screen recording and Accessibility trust. Status reads never
// prompt; the request calls may show the system's own dialog.
#pragma once

#include <functional>
#include <memory>

#include "platform/desktop.hpp"
#include "platform/desktop_model.hpp"

namespace quinsely::platform {

class Permissions {
  public:
    explicit Permissions(std::shared_ptr<Desktop> desktop = system_desktop());

    MicrophoneAuthorization microphone_authorization() const;
    // Returns at once. `completion` runs later on a system thread with the
    // answer: the user's, when the authorisation was not determined yet (the
    // dialog shows until then), otherwise the standing one.
    void request_microphone_access(std::function<void(bool granted)> completion) const;

    bool screen_recording_granted() const;
    // Asks the system to request screen recording; the outcome is not reported.
    void request_screen_recording() const;

    // With `prompt`, an untrusted agent also gets the system's Accessibility prompt.
    bool accessibility_trusted(bool prompt = false) const;

  private:
    std::shared_ptr<Desktop> desktop_;
};

}  // namespace quinsely::platform
