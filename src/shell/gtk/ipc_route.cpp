/*
 * Turns a URL on the page bridge's scheme into an IpcRoute. Only URLs under the scheme's localhost
 * root are accepted, and any query or fragment is dropped first. An invoke path gives its
 * percent-decoded command, and a channel path gives a decimal id, marked Close when it ends in
 * "/close".
 */
#include "shell/gtk/ipc_route.hpp"

#include <glib.h>

#include <charconv>

#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/glib_ptr.hpp"

namespace quinsely::shell::gtk {
namespace {

// Accepts only a whole run of decimal digits: "", "12a", "-1", "+1" and a value above 2^64-1
// (from_chars reports out of range) all give none.
std::optional<std::uint64_t> parse_id(std::string_view digits) {
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return id;
}

}  // namespace

std::optional<IpcRoute> parse_ipc_route(std::string_view url) {
    const std::string prefix = std::string(kIpcScheme) + "://localhost/";
    if (!url.starts_with(prefix)) return std::nullopt;
    std::string_view path = url.substr(prefix.size());
    // Cut at the first '?' or '#', so "invoke/x?y=1#z" routes exactly as "invoke/x".
    if (auto query = path.find_first_of("?#"); query != std::string_view::npos) {
        path = path.substr(0, query);
    }
    IpcRoute route;
    if (path.starts_with("invoke/")) {
        std::string encoded(path.substr(7));
        // A raw slash means a deeper path and is refused, but an encoded "%2F" passes here and
        // decodes into a '/' inside the command.
        if (encoded.empty() || encoded.find('/') != std::string::npos) return std::nullopt;
        GCharPtr decoded(g_uri_unescape_string(encoded.c_str(), nullptr));
        // The unescape returns null on a malformed escape such as "%zz". A command that decodes to
        // nothing is refused too.
        if (!decoded || !*decoded) return std::nullopt;
        route.kind = IpcRoute::Kind::Invoke;
        route.command = decoded.get();
        return route;
    }
    if (path.starts_with("channel/")) {
        std::string_view rest = path.substr(8);
        route.kind = IpcRoute::Kind::Poll;
        // "channel/7" polls channel 7 and "channel/7/close" closes it. "channel/7/close/x" fails,
        // since "7/close/x" is not all digits.
        if (rest.ends_with("/close")) {
            route.kind = IpcRoute::Kind::Close;
            rest.remove_suffix(6);
        }
        auto id = parse_id(rest);
        if (!id) return std::nullopt;
        route.channel = *id;
        return route;
    }
    return std::nullopt;
}

}  // namespace quinsely::shell::gtk
