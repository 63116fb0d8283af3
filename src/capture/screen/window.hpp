// Bringing the captured window's application to the front.
#pragma once

#include <cstdint>

#include "platform/workspace.hpp"

namespace quinsely::capture::screen {

// Activates the running application with that process identifier; does
// nothing (and logs nothing) when no application has it.
void activate_app(std::int32_t pid, const platform::Workspace& workspace = platform::Workspace());

}  // namespace quinsely::capture::screen
