/*
 * Reads the service origin from the user's key file through GLib. Each GLib allocation is freed by
 * a unique_ptr deleter, whichever path returns.
 */
#include "config/user_settings.hpp"

#include <glib.h>

#include <memory>

#include "config/app_config.hpp"
#include "util/url.hpp"

namespace quinsely::config {
namespace {

struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

struct GFree {
    void operator()(gchar* text) const { g_free(text); }
};

}  // namespace

std::filesystem::path user_settings_file() {
    return shell::app_paths(kIdentifier).config_dir / kSettingsFileName;
}

std::optional<std::string> configured_service_url(const std::filesystem::path& file) {
    std::unique_ptr<GKeyFile, KeyFileFree> keys(g_key_file_new());
    // A missing file and an unparsable file both fail here, and the error is discarded.
    if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        return std::nullopt;
    }
    std::unique_ptr<gchar, GFree> value(
        g_key_file_get_string(keys.get(), "Service", "Url", nullptr));
    if (!value) return std::nullopt;
    // Only a web origin may take the window and the service calls elsewhere.
    const std::string text(value.get());
    if (!text.starts_with("https://") && !text.starts_with("http://")) return std::nullopt;
    return url_text(text);
}

}  // namespace quinsely::config
