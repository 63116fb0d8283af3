// Parsing absolute URLs (GLib `GUri`, escapes kept as written).
#pragma once

#include <string>
#include <string_view>

#include "error/error.hpp"

namespace quinsely::util {

// The URL's text form, with the root path written as "/" when a host has no
// path; or the parser's error.
Result<std::string> parse_url(std::string_view text);

}  // namespace quinsely::util
