#include "shell/gtk/page_guard.hpp"

#include <glib.h>

#include <algorithm>

#include "shell/config.hpp"
#include "shell/gtk/glib_ptr.hpp"

namespace quinsely::shell::gtk {
namespace {

constexpr std::chrono::seconds kLongestPause{30};

std::string scheme_of(std::string_view url) {
    GCharPtr scheme(g_uri_parse_scheme(std::string(url).c_str()));
    if (!scheme) return {};
    GCharPtr lower(g_ascii_strdown(scheme.get(), -1));
    return lower.get();
}

std::string escape_html(std::string_view text) {
    GCharPtr escaped(g_markup_escape_text(text.data(), static_cast<gssize>(text.size())));
    return escaped.get();
}

}  // namespace

NavigationVerdict judge_navigation(std::string_view app_origin, std::string_view target,
                                   bool user_initiated,
                                   const std::vector<std::string>& deep_link_schemes) {
    const std::string scheme = scheme_of(target);
    // A frame of another origin could pass a token of its own this way.
    if (std::ranges::find(deep_link_schemes, scheme) != deep_link_schemes.end()) {
        return NavigationVerdict::Refuse;
    }
    // Documents made by the page itself carry its origin.
    if (scheme == "about" || scheme == "data" || scheme == "blob") return NavigationVerdict::Load;
    if (scheme == "http" || scheme == "https") {
        if (origin_of_url(target) == app_origin) return NavigationVerdict::Load;
        // Other origins load in frames only: the window refuses a response for
        // its whole page from another origin.
        return user_initiated ? NavigationVerdict::OpenOutside : NavigationVerdict::Load;
    }
    // mailto:, tel: and the like belong to other programs; never local files.
    if (user_initiated && (scheme == "mailto" || scheme == "tel")) {
        return NavigationVerdict::OpenOutside;
    }
    return NavigationVerdict::Refuse;
}

std::chrono::seconds retry_delay(unsigned failures) {
    const unsigned doublings = std::min(failures == 0 ? 0u : failures - 1, 5u);
    return std::min(std::chrono::seconds(1u << doublings), kLongestPause);
}

std::string unreachable_page(std::string_view address, std::string_view reason,
                             std::chrono::seconds next_attempt) {
    const std::string where = escape_html(address);
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quinsely</title>"
           "<style>body{font:15px system-ui,sans-serif;color:#24304a;margin:15vh auto;"
           "max-width:36em;padding:0 1em}h1{font-size:20px}code{word-break:break-all}"
           ".muted{color:#6b7489}</style></head><body>"
           "<h1>Quinsely cannot reach its service</h1>"
           "<p>The app at <code>" +
           where + "</code> does not answer: " + escape_html(reason) +
           ".</p><p class=\"muted\">Quinsely tries again on its own (next attempt in " +
           std::to_string(next_attempt.count()) +
           " s) and shows the app as soon as it loads. Check the network connection, or the "
           "address set under [Service] in ~/.config/com.quinsely.desktop/settings.ini.</p>"
           "</body></html>";
}

}  // namespace quinsely::shell::gtk
