/*
 * Converts valid UTF-8 to an ICU UTF-16 string, lowercases it with root-locale rules so results do
 * not vary with the user's language, and converts back.
 */
#include "util/lowercase.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "text/utf8.hpp"

namespace quinsely::util {

std::string to_lowercase(std::string_view utf8) {
    const std::string valid = text::utf8_lossy(utf8);
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), valid.size()));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace quinsely::util
