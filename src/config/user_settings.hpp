// The user's settings file, ~/.config/com.quinsely.desktop/settings.ini (a
// key file the user may edit; the agent only reads it):
//
//   [Service]
//   Url=https://app.example.com/
//
// `Url` is the service's web origin; it replaces the compiled-in one. The
// environment variable QUINSELY_URL still wins over both.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quinsely::config {

inline constexpr const char* kSettingsFileName = "settings.ini";

// The settings file in the application's config folder.
std::filesystem::path user_settings_file();

// The service origin the file sets: none when the file, the group or the key
// is missing, or the value is not an absolute http(s) URL.
std::optional<std::string> configured_service_url(const std::filesystem::path& file);

}  // namespace quinsely::config
