// The application state shared between the page's commands, deep links, the
// capture and the meeting detection: two independent slots, never locked
// together.
#pragma once

#include <optional>
#include <string>

#include "app/detected_capture.hpp"
#include "runtime/guarded.hpp"

namespace quinsely {

class AppState {
  public:
    // The meeting the detection currently reports.
    runtime::Guarded<std::optional<detector::DetectedCapture>> detected_capture;
    // The service token; set by `set_auth_token` and deep links, never cleared.
    runtime::Guarded<std::optional<std::string>> token;

    // A copy of the token; none when unset or when its lock is poisoned.
    std::optional<std::string> auth_token();
};

}  // namespace quinsely
