// JSON conventions of the agent. Bodies for the service use `json`, whose
// objects write their keys in ascending byte order whatever order they were
// built in; records for the page use `ordered_json`, which keeps declared order.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quinsely::util {

using ServiceJson = nlohmann::json;
using PageJson = nlohmann::ordered_json;

// Compact text, with invalid UTF-8 replaced by U+FFFD rather than failing.
template <class J>
std::string compact(const J& value) {
    return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace quinsely::util
