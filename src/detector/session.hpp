// The meeting-detection session kept as managed state for the life of the
// application. NOT BUILT YET: `start` starts no threads until the detection
// work lands.
#pragma once

#include <memory>

#include "shell/app.hpp"

namespace quinsely::detector {

class MonitoringSession {
  public:
    static std::shared_ptr<MonitoringSession> start(const shell::AppHandle& app);
};

}  // namespace quinsely::detector
