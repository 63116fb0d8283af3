// The web app URL: the service's web origin (compiled in, or QUINSELY_URL),
// resolved once during setup and read from anywhere afterwards.
#pragma once

#include <optional>
#include <string>

#include "error/error.hpp"

namespace quinsely::config {

// Stores the candidate (QUINSELY_URL when set and valid Unicode, else the
// configured frontend URL) with every trailing "/" removed.
Result<void> init_web_app_url(const std::optional<std::string>& configured_frontend_url);

// The stored URL; reading it before `init_web_app_url` succeeded is a
// programming error that stops the process.
const std::string& web_app_url();

}  // namespace quinsely::config
