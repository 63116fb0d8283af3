/*
 * Decodes form-urlencoded query text. parse_form_query splits the pairs and hands each name and
 * value to form_decode, which turns "+" into a blank and percent escapes into bytes, then repairs
 * invalid UTF-8. first_form_value scans the parsed pairs in order.
 */
#include "util/form_query.hpp"

#include "text/utf8.hpp"

namespace quinsely::util {
namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string form_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            // Both hex digits were checked above. Example: "%41" gives 4*16+1 = 65, and the two
            // digits are skipped. "%4" at the end or "%zz" is copied literally.
            bytes.push_back(
                static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);  // a stray "%" stays as it is
        }
    }
    return text::utf8_lossy(bytes);
}

std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        // Empty pieces from "&&" or a trailing "&" are skipped.
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            pairs.emplace_back(form_decode(part), std::string());
        } else {
            // Only the first "=" splits, so "a=b=c" gives name "a" and value "b=c".
            pairs.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
        }
    }
    return pairs;
}

std::optional<std::string> first_form_value(std::string_view query, std::string_view name) {
    for (auto& [key, value] : parse_form_query(query)) {
        // Names are compared after decoding, so "a%62" matches "ab". Later duplicates are ignored.
        if (key == name) return std::move(value);
    }
    return std::nullopt;
}

}  // namespace quinsely::util
