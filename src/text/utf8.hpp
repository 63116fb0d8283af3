// UTF-8 checks and lossy decoding.
#pragma once

#include <string>
#include <string_view>

namespace quinsely::text {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quinsely::text
