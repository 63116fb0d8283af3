// What the shell is built from: the application's identity, icons, extension
// settings and the capability grants that decide which page may call in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/types.hpp"

namespace quinsely::shell {

// One origin pattern of a capability: scheme, host and port of the page.
struct OriginRule {
    std::string scheme;       // "https", "http"
    std::string host;         // lowercase ASCII host
    bool subdomains = false;  // true: strict subdomains of `host` only
    std::optional<std::uint16_t>
        port;  // none: any port; else the page's port (default port when absent)

    bool matches(std::string_view scheme, std::string_view host,
                 std::optional<std::uint16_t> port) const;
};

// The origin the backends give content that the application ships itself
// (capabilities with `local` cover it).
inline constexpr std::string_view kLocalContentOrigin = "quinsely-local://localhost";

// A set of permissions granted to some windows for content from some origins.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;  // window labels
    bool local = false;                // content the application ships itself
    std::vector<OriginRule> remote;
    std::vector<std::string> permissions;  // e.g. "core:default", "fs:allow-write-file"
    // Directories below which the file-access permissions apply.
    std::vector<std::filesystem::path> fs_scope;
    // Files in that scope the page may read but never write, replace or
    // remove: the agent's own settings and log.
    std::vector<std::filesystem::path> fs_kept;
};

struct PackageIcon {
    std::string name;  // e.g. "32x32.png"
    std::vector<std::uint8_t> bytes;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 text of the minisign public-key file
};

struct Config {
    std::string identifier;
    std::string product_name;
    std::string version;
    std::string package_name;
    std::string description;
    std::optional<std::string>
        frontend_url;  // a URL text ending with "/"; none: no remote frontend
    std::string dev_url;
    std::vector<PackageIcon> icons;
    std::optional<Image> default_window_icon;
    std::vector<std::string> deep_link_schemes;
    UpdaterConfig updater;
    std::vector<Capability> capabilities;
};

// A page origin ("scheme://host[:port]") split into its parts; none when the
// text is not such an origin.
struct Origin {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
};
std::optional<Origin> parse_origin(std::string_view origin);
// The origin ("scheme://host[:port]", default ports left out) of a page at
// `url`; empty when the URL does not parse or has no host.
std::string origin_of_url(std::string_view url);

// True when a capability of `config` for window `window_label` covers content
// from `origin`. Native commands are accepted only when this holds.
bool origin_granted(const Config& config, std::string_view origin, std::string_view window_label);

// True when, in addition, one such capability lists `permission`.
bool permission_granted(const Config& config, std::string_view origin,
                        std::string_view window_label, std::string_view permission);

// The application's own directories (XDG base directories + identifier).
struct Paths {
    std::filesystem::path config_dir;
    std::filesystem::path data_dir;
    std::filesystem::path local_data_dir;
    std::filesystem::path cache_dir;
    std::filesystem::path log_dir;
};
Paths app_paths(std::string_view identifier);

}  // namespace quinsely::shell
