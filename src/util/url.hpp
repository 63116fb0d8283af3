// Absolute URLs as browsers report them, reduced to the parts the agent
// compares. Parsing follows the browsers' URL rules where they matter for
// that: special schemes ignore extra slashes and treat "\" as "/", hosts are
// percent-decoded, converted to their ASCII (IDNA) form and lowercased, paths
// are percent-encoded with dot segments resolved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace quinsely::util {

struct ParsedUrl {
    std::string scheme;  // lowercase
    // Lowercase ASCII; IPv6 literals in brackets. Empty when the URL has none
    // (for example "file:///tmp" or "mailto:someone@example.com").
    std::string host;
    std::string path;                  // percent-encoded, without query or fragment
    std::optional<std::string> query;  // percent-encoded, without the "?"
};

// Nothing when the text is not an absolute URL or its host is not valid.
std::optional<ParsedUrl> parse_url(std::string_view text);

// Checks that `text` is an absolute URL (escapes kept as written) and returns
// its text form, with the root path written as "/" when a host has no path;
// or the parser's error.
Result<std::string> parse_url_text(std::string_view text);

}  // namespace quinsely::util
