// Parsing "application/x-www-form-urlencoded" query text: pairs split at "&",
// name and value at the first "=", "+" read as a blank, percent escapes
// decoded (bytes that are not UTF-8 become U+FFFD). Bare names have an empty
// value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quinsely::util {

std::string form_decode(std::string_view text);
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);
// The value of the first pair named `name`.
std::optional<std::string> first_form_value(std::string_view query, std::string_view name);

}  // namespace quinsely::util
