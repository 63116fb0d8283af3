// Reading the simulated desktop from its JSON description (the format is in
// docs/simulated-desktop.md). Strict: unknown keys and wrong types are errors
// that name the offending place, e.g. "windows[1].ownerPid: expected a signed
// 32-bit integer".
#pragma once

#include <filesystem>
#include <string_view>

#include "error/error.hpp"
#include "platform/desktop_model.hpp"

namespace quinsely::platform {

Result<DesktopModel> parse_desktop_model(std::string_view json_text);
Result<DesktopModel> load_desktop_model(const std::filesystem::path& file);

}  // namespace quinsely::platform
