// The capture's managed state. NOT BUILT YET beyond its two queries: the
// capture session work fills in the running session and the preview channel.
#pragma once

#include <optional>
#include <string>

namespace quinsely::capture {

class CaptureState {
  public:
    // The resource identifier of the live capture; none while idle.
    std::optional<std::string> live_resource_id() const { return std::nullopt; }
    // True when no capture session is stored.
    bool is_idle() const { return true; }
};

}  // namespace quinsely::capture
