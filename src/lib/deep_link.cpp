#include "lib/deep_link.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "app/state.hpp"
#include "logging/log.hpp"
#include "shell/extension.hpp"
#include "util/form_query.hpp"

namespace quinsely {
namespace {

constexpr const char* kTarget = "quinsely_desktop";
constexpr std::string_view kScheme = "quinsely";
constexpr std::string_view kAuthHost = "auth";
constexpr std::string_view kMask = "***";

struct GUriUnref {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, GUriUnref>;

// The name is form-decoded before an ASCII case-insensitive comparison, so token, TOKEN and a
// percent-encoded spelling all count as the token parameter.
bool names_token(std::string_view encoded_name) {
    auto name = util::form_decode(encoded_name);
    return g_ascii_strcasecmp(name.c_str(), "token") == 0;
}

// Control characters as "\xNN", so a link cannot forge or break log lines.
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes of 0x80 and above pass through unchanged, so multi-byte UTF-8 text stays as it is;
        // a newline becomes \x0a.
        if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Form pairs split the way the reader splits them ("&", then the first "="),
// each token value replaced whole.
std::string mask_pairs(std::string_view pairs) {
    std::string out;
    while (true) {
        const auto end = pairs.find('&');
        const std::string_view part = pairs.substr(0, end);
        const auto eq = part.find('=');
        if (eq != std::string_view::npos && names_token(part.substr(0, eq))) {
            // The name and the = are kept and only the value is replaced: a=1&token=abc becomes
            // a=1&token=***. A part without = is copied as it is.
            out.append(part.substr(0, eq + 1)).append(kMask);
        } else {
            out.append(part);
        }
        // A separator is appended only when another part follows. A trailing & is therefore kept,
        // as an empty last part, and an empty input gives an empty output.
        if (end == std::string_view::npos) return out;
        out.push_back('&');
        pairs.remove_prefix(end + 1);
    }
}

// One deep link as the reader reads it; what is stored and what is logged
// both come from this one parse.
class DeepLink {
  public:
    explicit DeepLink(std::string_view text) : text_(text) {
        // `G_URI_FLAGS_ENCODED` keeps the components percent-encoded, so `loggable` shows them as
        // received and `names_token` decodes names itself. A failed parse leaves `uri_` null.
        uri_.reset(
            g_uri_parse(text_.c_str(),
                        static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED |
                                               G_URI_FLAGS_SCHEME_NORMALIZE),
                        nullptr));
    }

    // The first "token" of a "quinsely://auth" link, decoded.
    std::optional<std::string> auth_token() const {
        if (!uri_) return std::nullopt;
        const char* host = g_uri_get_host(uri_.get());
        if (g_ascii_strcasecmp(g_uri_get_scheme(uri_.get()), std::string(kScheme).c_str()) != 0 ||
            !host || std::string_view(host) != kAuthHost) {
            return std::nullopt;
        }
        const char* query = g_uri_get_query(uri_.get());
        if (!query) return std::nullopt;
        // Only the query is searched: a token in the fragment is masked in the log but never
        // returned.
        return util::first_form_value(query, "token");
    }

    std::string loggable() const {
        // With no parse there are no parts to rebuild from, so the raw text is masked by
        // `mask_token` and then escaped.
        if (!uri_) return escape_controls(mask_token(text_));
        GUri* uri = uri_.get();
        std::string out = g_uri_get_scheme(uri);
        out += ':';
        if (const char* host = g_uri_get_host(uri)) {
            out += "//";
            // Credentials are never shown.
            if (g_uri_get_userinfo(uri)) out += std::string(kMask) + "@";
            out += host;
            // GLib reports -1 when the link has no port, so a port appears only when one was
            // given.
            if (g_uri_get_port(uri) != -1) out += fmt::format(":{}", g_uri_get_port(uri));
        }
        out += g_uri_get_path(uri);
        if (const char* query = g_uri_get_query(uri)) out += "?" + mask_pairs(query);
        if (const char* fragment = g_uri_get_fragment(uri)) out += "#" + mask_pairs(fragment);
        // Escaping is done last, over the whole rebuilt text, so control bytes in any part,
        // including the path or scheme, are caught.
        return escape_controls(out);
    }

  private:
    std::string text_;
    UriPtr uri_;
};

}  // namespace

std::string mask_token(std::string_view link) {
    // Parameters are looked for after the first "?" or "#", whether or not the
    // link parses, so a malformed link cannot leak its token into the log.
    auto start = link.find_first_of("?#");
    // Without ? or # there are no parameters, and the link is returned unchanged.
    if (start == std::string_view::npos) return std::string(link);
    std::string out(link.substr(0, start + 1));
    std::string_view rest = link.substr(start + 1);
    while (true) {
        auto end = rest.find_first_of("&#?");
        std::string_view part = rest.substr(0, end);
        auto eq = part.find('=');
        // When a part has no =, `substr` hands the whole part to `names_token`; the `npos` check
        // then leaves a bare token unchanged.
        if (names_token(part.substr(0, eq)) && eq != std::string_view::npos) {
            out.append(part.substr(0, eq + 1)).append(kMask);
        } else {
            out.append(part);
        }
        if (end == std::string_view::npos) break;
        out.push_back(rest[end]);
        rest.remove_prefix(end + 1);
    }
    return out;
}

std::string loggable_link(std::string_view link) {
    return DeepLink(link).loggable();
}

void listen_for_deep_links(const shell::AppHandle& app) {
    app.listen(std::string(shell::DeepLinkExtension::kNewUrlEvent),
               [app](const std::string& payload) { on_deep_link_event(app, payload); });
}

void on_deep_link_event(const shell::AppHandle& app, std::string_view payload_json) {
    if (payload_json.empty()) return;
    // The payload is parsed without exceptions, so invalid JSON becomes a discarded value and the
    // delivery is dropped without a log line.
    auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (payload.is_discarded() || !payload.is_array()) return;
    // Every element is checked before any link is handled, so a single non-string element drops
    // the whole delivery.
    for (const auto& link : payload) {
        if (!link.is_string()) return;
    }
    for (const auto& link : payload) handle_deep_link(app, link.get<std::string>());
}

void handle_deep_link(const shell::AppHandle& app, std::string_view link) {
    const DeepLink parsed(link);
    // Every link is logged, whether or not it is an auth link, and only in its masked form.
    QLOG_INFO(kTarget, "Received deep-link: {}", parsed.loggable());
    auto token = parsed.auth_token();
    if (!token) return;

    auto& state = app.state<AppState>();
    {
        // The lock is held only inside this block, so it is released before the event is emitted.
        // If the lock is poisoned, the token is not stored but is still emitted below.
        auto slot = state.token.lock();
        if (!slot.poisoned()) {
            *slot = *token;
            QLOG_INFO(kTarget, "Auth token received via deep-link");
        }
    }
    (void)app.emit("auth-token", nlohmann::json(*token));
}

}  // namespace quinsely
