// The compiled-in application configuration: identity, frontend URL, icons,
// deep-link scheme, updater endpoint and key, and the main window's grants.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config.hpp"

namespace quinsely::config {

inline constexpr std::string_view kIdentifier = "com.quinsely.desktop";
inline constexpr std::string_view kProductName = "Quinsely";
inline constexpr std::string_view kVersion = "1.1.2";
inline constexpr std::string_view kPackageName = "quinsely-desktop";
inline constexpr std::string_view kDescription = "Quinsely Desktop Agent";
inline constexpr std::string_view kDeepLinkScheme = "quinsely";
inline constexpr std::string_view kUpdatePath = "/desktop/latest.json";
inline constexpr std::string_view kDefaultWindowIcon = "128x128.png";

// The text form of `text` when it is an absolute URL (a root path written as
// "/"), otherwise none.
std::optional<std::string> url_text(std::string_view text);

// The configuration for the given compiled-in web origin and updater key.
shell::Config make_app_config(std::string_view web_origin, std::string_view updater_pubkey);

// The update endpoints of a web origin: its "/desktop/latest.json" for an
// HTTPS origin, none otherwise.
std::vector<std::string> update_endpoints(std::string_view web_origin);

// The configuration with the values fixed when the agent was built, the web
// origin of the user's settings file over the compiled-in one, and the update
// endpoint of the origin the window shows (QUINSELY_URL over both).
shell::Config load_app_config();

// RGBA pixels of a PNG; none when it does not decode.
std::optional<shell::Image> decode_png(std::span<const std::uint8_t> png);

}  // namespace quinsely::config
