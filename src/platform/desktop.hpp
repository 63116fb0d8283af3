// Where the platform interfaces find the desktop they report on. On Linux that
// is a simulated desktop; each interface takes one explicitly, defaulting to
// the process's own, so tests can give every case a desktop of its own.
#pragma once

#include <memory>
#include <string_view>

namespace quinsely::platform {

class SimulatedDesktop;

// Names the JSON file that describes the simulated desktop.
inline constexpr std::string_view kSimulatedDesktopVariable = "QUINSELY_SIMULATED_DESKTOP";

// The desktop of this process, made on first use: the file named by
// `QUINSELY_SIMULATED_DESKTOP` (watched for changes), or the built-in default.
std::shared_ptr<SimulatedDesktop> system_desktop();

}  // namespace quinsely::platform
