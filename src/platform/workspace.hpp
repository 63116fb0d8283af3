// The running applications as the system's workspace lists them, and bringing
// one to the front.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace quinsely::platform {

class Workspace {
  public:
    explicit Workspace(std::shared_ptr<Desktop> desktop = system_desktop());

    // In the system's order, unfiltered (pids below 1 and missing bundle ids included).
    std::vector<RunningApplication> running_applications() const;
    std::optional<RunningApplication> application(std::int32_t pid) const;
    // Makes the application the active one; false when no process has that pid.
    bool activate(std::int32_t pid) const;

  private:
    std::shared_ptr<Desktop> desktop_;
};

}  // namespace quinsely::platform
