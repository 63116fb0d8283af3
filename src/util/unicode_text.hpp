// Unicode character classes over UTF-8 text, independent of the user's locale.
// Invalid byte sequences count as characters that are neither white space nor
// letters.
#pragma once

#include <cstddef>
#include <string_view>

namespace quinsely::util {

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_whitespace(std::string_view utf8);

struct CharacterCounts {
    std::size_t scalars = 0;         // Unicode scalar values
    std::size_t alphabetic = 0;      // of the Alphabetic property
    std::size_t non_whitespace = 0;  // without the White_Space property
};
CharacterCounts count_characters(std::string_view utf8);

}  // namespace quinsely::util
