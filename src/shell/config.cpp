#include "shell/config.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace quinsely::shell {
namespace {

std::string lowercase(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char keeps bytes above 127 out of the undefined range of
    // `std::tolower`.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Only http and https have a default port. With any other scheme, a rule that names a port never
// matches a page that gives no port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "https") return 443;
    if (scheme == "http") return 80;
    return std::nullopt;
}

bool valid_scheme(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
    return std::ranges::all_of(scheme, [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

bool host_matches(const OriginRule& rule, std::string_view host) {
    if (!rule.subdomains) return host == rule.host;
    // Strict subdomain test: rule "example.com" (11 chars) and host "a.example.com" (13) give 13 >
    // 12, and index 13-11-1=1 is '.'. "badexample.com" fails at index 2, and "example.com" itself
    // fails the length test.
    return host.size() > rule.host.size() + 1 && host.ends_with(rule.host) &&
           host[host.size() - rule.host.size() - 1] == '.';
}

template <class Pred>
bool any_capability(const Config& config, std::string_view origin, std::string_view window_label,
                    Pred&& pred) {
    auto parsed = parse_origin(origin);
    // Text that does not parse as an origin is granted nothing.
    if (!parsed) return false;
    for (const auto& capability : config.capabilities) {
        // A capability counts only for the window labels it lists.
        if (std::ranges::find(capability.windows, window_label) == capability.windows.end())
            continue;
        // Local content is matched by exact, case-sensitive text, not by the parsed and lowercased
        // parts.
        bool covered = capability.local && origin == kLocalContentOrigin;
        for (const auto& rule : capability.remote) {
            covered = covered || rule.matches(parsed->scheme, parsed->host, parsed->port);
        }
        // The predicate runs only for capabilities that cover the origin, so a permission never
        // comes from a capability that covers some other origin.
        if (covered && pred(capability)) return true;
    }
    return false;
}

std::filesystem::path xdg_dir(const char* variable, const char* fallback_below_home) {
    // The variable is used only when it is set, non-empty and absolute. Otherwise the default
    // below the home directory applies.
    if (const char* value = std::getenv(variable);
        value && *value && std::filesystem::path(value).is_absolute()) {
        return value;
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : g_get_home_dir()) / fallback_below_home;
}

}  // namespace

bool OriginRule::matches(std::string_view page_scheme, std::string_view page_host,
                         std::optional<std::uint16_t> page_port) const {
    if (page_scheme != scheme || !host_matches(*this, page_host)) return false;
    if (!port) return true;
    auto effective = page_port ? page_port : default_port(page_scheme);
    return effective == port;
}

std::optional<Origin> parse_origin(std::string_view text) {
    auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    Origin origin;
    origin.scheme = lowercase(text.substr(0, sep));
    if (!valid_scheme(origin.scheme)) return std::nullopt;
    std::string_view rest = text.substr(sep + 3);
    std::string_view host;
    // Bracketed IPv6 hosts keep their brackets: "[::1]:8080" gives host "[::1]" and leaves
    // ":8080".
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(0, close + 1);
        rest.remove_prefix(close + 1);
    } else {
        auto colon = rest.find(':');
        host = rest.substr(0, colon);
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon);
    }
    // Rejects an empty host, and any host holding a path, query, fragment, user info, space or
    // backslash.
    if (host.empty() || host.find_first_of("/?#@ \\") != std::string_view::npos)
        return std::nullopt;
    origin.host = lowercase(host);
    if (!rest.empty()) {
        // Anything left must be ':' followed by digits. "x:" and "[::1]z" both fail here.
        if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
        std::uint16_t port = 0;
        auto digits = rest.substr(1);
        // `from_chars` into `uint16_t` fails above 65535. The end check rejects trailing
        // characters. An explicit ":443" is kept as given.
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        origin.port = port;
    }
    return origin;
}

std::string origin_of_url(std::string_view url) {
    std::string text(url);
    GUri* uri = g_uri_parse(text.c_str(),
                            static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED |
                                                   G_URI_FLAGS_SCHEME_NORMALIZE),
                            nullptr);
    if (!uri) return {};
    std::string out;
    const char* host = g_uri_get_host(uri);
    // URLs without a host, such as "mailto:", yield the empty string.
    if (host && *host) {
        std::string scheme = lowercase(g_uri_get_scheme(uri));
        std::string host_text = lowercase(host);
        // The host read from GLib carries no brackets, so an IPv6 host gets them back, and the
        // result can be read again by `parse_origin`.
        if (host_text.find(':') != std::string::npos) host_text = "[" + host_text + "]";
        out = scheme + "://" + host_text;
        int port = g_uri_get_port(uri);
        if (port > 0 && default_port(scheme) != port) out += ":" + std::to_string(port);
    }
    g_uri_unref(uri);
    return out;
}

bool origin_granted(const Config& config, std::string_view origin, std::string_view window_label) {
    return any_capability(config, origin, window_label, [](const Capability&) { return true; });
}

bool permission_granted(const Config& config, std::string_view origin,
                        std::string_view window_label, std::string_view permission) {
    return any_capability(config, origin, window_label, [&](const Capability& capability) {
        return std::ranges::find(capability.permissions, permission) !=
               capability.permissions.end();
    });
}

Paths app_paths(std::string_view identifier) {
    Paths paths;
    const std::string id(identifier);
    paths.config_dir = xdg_dir("XDG_CONFIG_HOME", ".config") / id;
    paths.data_dir = xdg_dir("XDG_DATA_HOME", ".local/share") / id;
    // Local data shares the data directory, and logs go in a "logs" folder below it.
    paths.local_data_dir = paths.data_dir;
    paths.cache_dir = xdg_dir("XDG_CACHE_HOME", ".cache") / id;
    paths.log_dir = paths.data_dir / "logs";
    return paths;
}

}  // namespace quinsely::shell
