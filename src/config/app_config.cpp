/*
 * Builds the shell configuration the agent starts with: fixed identity and icons, frontend and
 * updater addresses derived from the service origin, and the main window's permissions.
 * load_app_config takes the origin from the user's settings file or the build and passes it to
 * make_app_config. It then replaces the updater endpoints through update_endpoints, which
 * QUINSELY_URL can redirect. decode_png turns the embedded default window icon into RGBA rows.
 * granted_origins lists the remote origins given the main window's capability.
 */
#include "config/app_config.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/build_config.hpp"
#include "config/embedded_icons.hpp"
#include "config/user_settings.hpp"
#include "logging/install.hpp"
#include "text/utf8.hpp"
#include "util/url.hpp"

namespace quinsely::config {
namespace {

struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};

std::vector<shell::OriginRule> granted_origins(std::string_view web_origin) {
    std::vector<shell::OriginRule> rules;
    auto origin = shell::parse_origin(shell::origin_of_url(web_origin));
    if (origin) {
        std::optional<std::uint16_t> port = origin->port;
        // Schemes other than https and http get port 0.
        if (!port) port = origin->scheme == "https" ? 443 : origin->scheme == "http" ? 80 : 0;
        rules.push_back({origin->scheme, origin->host, false, port});
        rules.push_back({"https", origin->host, true, std::nullopt});
    }
    for (const char* host : {"localhost", "127.0.0.1", "[::1]"}) {
        rules.push_back({"http", host, false, std::nullopt});
        rules.push_back({"https", host, false, std::nullopt});
    }
    return rules;
}

}  // namespace

std::optional<std::string> url_text(std::string_view text) {
    auto url = util::parse_url_text(text);
    if (!url) return std::nullopt;
    return std::move(*url);
}

std::optional<shell::Image> decode_png(std::span<const std::uint8_t> png) {
    std::unique_ptr<GdkPixbufLoader, GObjectUnref> loader(
        gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return std::nullopt;
    bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
    // Close runs even after a failed write, so the loader is always finished before it is
    // released.
    bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
    if (!written || !closed || !pixbuf) return std::nullopt;
    // add_alpha without a substitute color returns a new pixbuf with an alpha channel, copying an
    // existing one or adding opaque alpha. Once the 8-bit check passes, every pixel is four bytes.
    std::unique_ptr<GdkPixbuf, GObjectUnref> rgba(gdk_pixbuf_add_alpha(pixbuf, false, 0, 0, 0));
    if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8) return std::nullopt;
    shell::Image image;
    image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba.get()));
    image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba.get()));
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba.get()));
    const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
    // Rows are copied one at a time because the rowstride may pad each row; a width of 3 gives
    // 12-byte rows, read out of rows that may be longer.
    const std::size_t row = std::size_t{image.width} * 4;
    image.rgba.resize(row * image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::memcpy(image.rgba.data() + y * row, pixels + y * stride, row);
    }
    return image;
}

shell::Config make_app_config(std::string_view web_origin, std::string_view updater_pubkey) {
    shell::Config config;
    config.identifier = kIdentifier;
    config.product_name = kProductName;
    config.version = kVersion;
    config.package_name = kPackageName;
    config.description = kDescription;
    config.frontend_url = url_text(web_origin);
    config.dev_url = build::kDevUrl;
    for (const auto& icon : embedded_icons()) {
        config.icons.push_back({std::string(icon.name), {icon.bytes.begin(), icon.bytes.end()}});
        if (icon.name == kDefaultWindowIcon) config.default_window_icon = decode_png(icon.bytes);
    }
    config.deep_link_schemes = {std::string(kDeepLinkScheme)};

    std::string endpoint(web_origin);
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    config.updater.endpoints = {endpoint + std::string(kUpdatePath)};
    config.updater.pubkey = updater_pubkey;

    auto paths = shell::app_paths(kIdentifier);
    shell::Capability main;
    main.identifier = "main-window";
    main.windows = {"main"};
    main.local = true;
    main.remote = granted_origins(web_origin);
    main.permissions = {"core:default",         "deep-link:default",   "dialog:default",
                        "fs:default",           "fs:allow-write-file", "fs:allow-write-text-file",
                        "notification:default", "opener:default",      "opener:allow-open-path"};
    main.fs_scope = {paths.config_dir, paths.data_dir, paths.local_data_dir, paths.cache_dir,
                     paths.log_dir};
    // The page must not choose the service the next start opens, nor rewrite
    // what the agent logged.
    main.fs_kept = {paths.config_dir / kSettingsFileName, paths.log_dir / log::kLogFileName,
                    paths.log_dir / log::kRotatedLogFileName};
    config.capabilities.push_back(std::move(main));
    return config;
}

std::vector<std::string> update_endpoints(std::string_view web_origin) {
    // Updates are program code: they come only from an HTTPS origin (a
    // loopback development service publishes none).
    const auto origin = shell::origin_of_url(web_origin);
    // An http origin, such as a loopback development address, or any other non-https text gives an
    // empty list.
    if (!origin.starts_with("https://")) return {};
    return {origin + std::string(kUpdatePath)};
}

shell::Config load_app_config() {
    const auto origin = configured_service_url(user_settings_file()).value_or(build::kWebOrigin);
    auto config = make_app_config(origin, build::kUpdaterPubkey);
    // The update check asks the origin the window shows, by the same rule.
    const char* override_url = std::getenv("QUINSELY_URL");
    // If QUINSELY_URL is unset or is not valid UTF-8, the origin used for the window configuration
    // is used instead.
    config.updater.endpoints =
        update_endpoints(override_url && text::is_valid_utf8(override_url) ? override_url : origin);
    return config;
}

}  // namespace quinsely::config
