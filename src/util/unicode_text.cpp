#include "util/unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quinsely::util {
namespace {

// ICU walks with 32-bit offsets; texts here (titles, names, script outputs)
// are far shorter, and anything past that limit is not looked at.
std::string_view walkable(std::string_view text) {
    return text.substr(
        0, std::min<std::size_t>(text.size(), std::numeric_limits<std::int32_t>::max()));
}

// The scalar value starting at `at` (negative for an invalid sequence); moves
// `at` past it.
UChar32 next_scalar(std::string_view text, std::int32_t& at) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), at,
            static_cast<std::int32_t>(text.size()), c);
    return c;
}

bool is_whitespace(UChar32 c) {
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

}  // namespace

std::string_view trim_whitespace(std::string_view utf8) {
    utf8 = walkable(utf8);
    std::int32_t at = 0;
    std::size_t begin = utf8.size();
    std::size_t end = 0;
    while (at < static_cast<std::int32_t>(utf8.size())) {
        const std::int32_t start = at;
        if (!is_whitespace(next_scalar(utf8, at))) {
            if (begin == utf8.size()) begin = static_cast<std::size_t>(start);
            end = static_cast<std::size_t>(at);
        }
    }
    if (begin >= end) return {};
    return utf8.substr(begin, end - begin);
}

CharacterCounts count_characters(std::string_view utf8) {
    utf8 = walkable(utf8);
    CharacterCounts counts;
    std::int32_t at = 0;
    while (at < static_cast<std::int32_t>(utf8.size())) {
        const UChar32 c = next_scalar(utf8, at);
        ++counts.scalars;
        if (!is_whitespace(c)) ++counts.non_whitespace;
        if (c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) ++counts.alphabetic;
    }
    return counts;
}

}  // namespace quinsely::util
