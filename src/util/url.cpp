/*
 * Parses URLs as leniently as browsers do. parse_url strips control characters, finds the scheme,
 * rewrites backslashes and slash counts for special and file schemes, lets GUri parse in relaxed
 * mode, then normalises the host. parse_url_text instead parses strictly with GUri and
 * reserialises, adding a root path when a host has none.
 */
#include "util/url.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>

namespace quinsely::util {
namespace {

struct UriUnref {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct GFree {
    void operator()(char* text) const { g_free(text); }
};
using UriPtr = std::unique_ptr<GUri, UriUnref>;
using GText = std::unique_ptr<char, GFree>;

bool is_special_with_host(std::string_view scheme) {
    static constexpr std::array<std::string_view, 5> kSchemes{"http", "https", "ws", "wss", "ftp"};
    return std::ranges::find(kSchemes, scheme) != kSchemes.end();
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](char c) { return ascii_lower(c); });
    return out;
}

bool is_c0_or_space(char c) {
    // Covers NUL, the other C0 controls and space, the bytes 0x00 to 0x20.
    return static_cast<unsigned char>(c) <= 0x20;
}

// Browsers drop tabs and newlines anywhere and C0 controls and spaces at both ends.
std::string strip_controls(std::string_view text) {
    while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        // GUri reads C strings: an embedded NUL would cut the URL short.
        if (c == '\0') {
            out += "%00";
        } else {
            out += c;
        }
    }
    return out;
}

// Length of a leading "scheme:" without the colon, or nothing.
std::optional<std::size_t> scheme_length(std::string_view text) {
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // A scheme starts with a letter and continues with letters, digits, "+", "-" or ".". "1http:x"
    // and "ht tp:x" have none.
    if (text.empty() || !alpha(text[0])) return std::nullopt;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return i;
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') break;
    }
    return std::nullopt;
}

// Characters a domain may not contain once decoded.
bool is_forbidden_in_domain(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return true;
    // "%" is forbidden, so a host left percent-encoded (GUri keeps escapes under
    // G_URI_FLAGS_ENCODED) is rejected.
    return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// "https:\\host\path", "https:host/path" and "https:///host" all name "host"
// in a browser; GUri wants the plain "https://host/path" form.
std::string normalise_special(std::string text, std::size_t scheme_len, bool special) {
    const std::size_t rest = scheme_len + 1;
    // Backslashes become slashes only before the query or fragment.
    const std::size_t end = std::min(text.find_first_of("?#", rest), text.size());
    std::replace(text.begin() + static_cast<std::ptrdiff_t>(rest),
                 text.begin() + static_cast<std::ptrdiff_t>(end), '\\', '/');
    if (!special) return text;
    std::size_t start = rest;
    while (start < text.size() && text[start] == '/') ++start;
    return text.substr(0, rest) + "//" + text.substr(start);
}

std::optional<std::string> normalise_host(const char* raw) {
    // A missing host is not an error; it yields an empty host.
    if (raw == nullptr || *raw == '\0') return std::string();
    const std::string_view host(raw);
    // GUri hands back an IPv6 literal without its brackets. A colon marks one, and the brackets
    // are restored.
    if (host.find(':') != std::string_view::npos) return "[" + ascii_lower(host) + "]";
    // International names become ASCII; a failed conversion rejects the URL.
    const GText ascii(g_hostname_to_ascii(raw));
    if (!ascii) return std::nullopt;
    std::string out = ascii_lower(ascii.get());
    if (out.empty() || std::ranges::any_of(out, is_forbidden_in_domain)) return std::nullopt;
    return out;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
    std::string input = strip_controls(text);
    const auto scheme_len = scheme_length(input);
    if (!scheme_len) return std::nullopt;
    // Example: "HTTPS:\\Example.COM\a?b" gives scheme "https", host "example.com", path "/a" and
    // query "b".
    const std::string scheme = ascii_lower(std::string_view(input).substr(0, *scheme_len));
    const bool special = is_special_with_host(scheme);
    if (special || scheme == "file")
        input = normalise_special(std::move(input), *scheme_len, special);

    constexpr auto kFlags = static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED |
                                                   G_URI_FLAGS_SCHEME_NORMALIZE);
    const UriPtr uri(g_uri_parse(input.c_str(), kFlags, nullptr));
    if (!uri) return std::nullopt;

    auto host = normalise_host(g_uri_get_host(uri.get()));
    if (!host) return std::nullopt;
    ParsedUrl out;
    out.scheme = scheme;
    out.host = std::move(*host);
    out.path = g_uri_get_path(uri.get());
    if (const char* query = g_uri_get_query(uri.get())) out.query = query;
    return out;
}

Result<std::string> parse_url_text(std::string_view text) {
    const std::string input(text);
    GError* raw_error = nullptr;
    UriPtr uri(g_uri_parse(input.c_str(), G_URI_FLAGS_ENCODED, &raw_error));
    std::unique_ptr<GError, decltype(&g_error_free)> error(raw_error, &g_error_free);
    // GLib's message is used when it supplied one.
    if (!uri) return fail(error ? error->message : "invalid URL");
    std::string out = GText(g_uri_to_string(uri.get())).get();
    const char* host = g_uri_get_host(uri.get());
    if (host && *host && *g_uri_get_path(uri.get()) == '\0') {
        auto end = out.find_first_of("?#", out.find("//") + 2);
        if (end == std::string::npos) end = out.size();
        out = out.substr(0, end) + '/' + out.substr(end);
    }
    return out;
}

}  // namespace quinsely::util
