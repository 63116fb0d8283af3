#include "lib/deep_link.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "lib/app_state.hpp"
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

bool names_token(std::string_view encoded_name) {
    auto name = util::form_decode(encoded_name);
    return g_ascii_strcasecmp(name.c_str(), "token") == 0;
}

}  // namespace

std::string mask_token(std::string_view link) {
    // Parameters are looked for after the first "?" or "#", whether or not the
    // link parses, so a malformed link cannot leak its token into the log.
    auto start = link.find_first_of("?#");
    if (start == std::string_view::npos) return std::string(link);
    std::string out(link.substr(0, start + 1));
    std::string_view rest = link.substr(start + 1);
    while (true) {
        auto end = rest.find_first_of("&#?");
        std::string_view part = rest.substr(0, end);
        auto eq = part.find('=');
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

void listen_for_deep_links(const shell::AppHandle& app) {
    app.listen(std::string(shell::DeepLinkExtension::kNewUrlEvent),
               [app](const std::string& payload) { on_deep_link_event(app, payload); });
}

void on_deep_link_event(const shell::AppHandle& app, std::string_view payload_json) {
    if (payload_json.empty()) return;
    auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (payload.is_discarded() || !payload.is_array()) return;
    for (const auto& link : payload) {
        if (!link.is_string()) return;
    }
    for (const auto& link : payload) handle_deep_link(app, link.get<std::string>());
}

void handle_deep_link(const shell::AppHandle& app, std::string_view link) {
    QLOG_INFO(kTarget, "Received deep-link: {}", mask_token(link));
    std::string text(link);
    std::unique_ptr<GUri, GUriUnref> uri(
        g_uri_parse(text.c_str(),
                    static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED |
                                           G_URI_FLAGS_SCHEME_NORMALIZE),
                    nullptr));
    if (!uri) return;
    const char* host = g_uri_get_host(uri.get());
    if (g_ascii_strcasecmp(g_uri_get_scheme(uri.get()), std::string(kScheme).c_str()) != 0 ||
        !host || std::string_view(host) != kAuthHost) {
        return;
    }
    const char* query = g_uri_get_query(uri.get());
    if (!query) return;
    auto token = util::first_form_value(query, "token");
    if (!token) return;

    auto& state = app.state<AppState>();
    {
        auto slot = state.token.lock();
        if (!slot.poisoned()) {
            *slot = *token;
            QLOG_INFO(kTarget, "Auth token received via deep-link");
        }
    }
    (void)app.emit("auth-token", nlohmann::json(*token));
}

}  // namespace quinsely
