#include "util/url.hpp"

#include <glib.h>

#include <cstring>
#include <memory>

namespace quinsely::util {
namespace {
struct GUriUnref {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
}  // namespace

Result<std::string> parse_url(std::string_view text) {
    std::string input(text);
    GError* raw_error = nullptr;
    std::unique_ptr<GUri, GUriUnref> uri(
        g_uri_parse(input.c_str(), G_URI_FLAGS_ENCODED, &raw_error));
    std::unique_ptr<GError, GErrorFree> error(raw_error);
    if (!uri) return fail(error ? error->message : "invalid URL");
    char* rendered = g_uri_to_string(uri.get());
    std::string out(rendered);
    g_free(rendered);
    const char* host = g_uri_get_host(uri.get());
    if (host && *host && std::strlen(g_uri_get_path(uri.get())) == 0) {
        auto end = out.find_first_of("?#", out.find("//") + 2);
        if (end == std::string::npos) end = out.size();
        out = out.substr(0, end) + '/' + out.substr(end);
    }
    return out;
}

}  // namespace quinsely::util
