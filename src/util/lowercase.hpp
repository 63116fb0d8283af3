// Unicode lowercasing that does not depend on the user's locale.
#pragma once

#include <string>
#include <string_view>

namespace quinsely::util {

// Full Unicode lowercasing with the root locale; invalid UTF-8 sequences
// become U+FFFD first.
std::string to_lowercase(std::string_view utf8);

}  // namespace quinsely::util
