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

struct RunningApplication {
    std::int32_t pid = 0;
    // Either may be missing, as the system allows.
    std::optional<std::string> name;
    std::optional<std::string> bundle_id;
    bool active = false;
    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

class Workspace {
  public:
    explicit Workspace(std::shared_ptr<SimulatedDesktop> desktop = system_desktop());

    // In the system's order, unfiltered (pids below 1 and missing bundle ids included).
    std::vector<RunningApplication> running_applications() const;
    std::optional<RunningApplication> application(std::int32_t pid) const;
    // Makes the application the active one; false when no process has that pid.
    bool activate(std::int32_t pid) const;

  private:
    std::shared_ptr<SimulatedDesktop> desktop_;
};

}  // namespace quinsely::platform
