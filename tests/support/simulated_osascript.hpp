// A stand-in for the system's "osascript" that answers the agent's scripts
// (front window title, browsers' front tab URL) from a simulated desktop. The
// program tools/osascript wraps it; put its folder on PATH to use it.
#pragma once

#include <string>
#include <string_view>

#include "platform/desktop_model.hpp"

namespace quinsely::testing {

struct ScriptAnswer {
    int exit_status = 0;
    std::string output;  // what osascript prints: the result and a line break
    std::string error;
};

ScriptAnswer answer_osascript(const platform::DesktopModel& desktop, std::string_view script);

}  // namespace quinsely::testing
