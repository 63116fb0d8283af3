#include "edl/json_reader.hpp"

#include <unicode/uchar.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "number_text.hpp"
#include "text/utf8.hpp"

namespace media_engine::edl::detail {
namespace {

// An addition of `digit` after multiplying `value` by ten would pass `max`.
template <class T>
bool overflows(T value, T digit, T max) {
    return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

const std::array<double, 309>& powers_of_ten() {
    static const std::array<double, 309> table = [] {
        std::array<double, 309> t{};
        for (int i = 0; i < 309; ++i) {
            const std::string text = "1e" + std::to_string(i);
            std::from_chars(text.data(), text.data() + text.size(), t[i]);
        }
        return t;
    }();
    return table;
}

std::optional<int> hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

void push_utf8(std::uint32_t code_point, std::string& out) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

// Decodes one code point of valid UTF-8 at `at`, advancing it.
std::uint32_t next_code_point(std::string_view s, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        at += 1;
        return lead;
    }
    if (lead < 0xE0) {
        const std::uint32_t cp = ((lead & 0x1Fu) << 6) | (byte(at + 1) & 0x3Fu);
        at += 2;
        return cp;
    }
    if (lead < 0xF0) {
        const std::uint32_t cp =
            ((lead & 0x0Fu) << 12) | ((byte(at + 1) & 0x3Fu) << 6) | (byte(at + 2) & 0x3Fu);
        at += 3;
        return cp;
    }
    const std::uint32_t cp = ((lead & 0x07u) << 18) | ((byte(at + 1) & 0x3Fu) << 12) |
                             ((byte(at + 2) & 0x3Fu) << 6) | (byte(at + 3) & 0x3Fu);
    at += 4;
    return cp;
}

// Characters shown as \u{…} inside a quoted text: controls, format and
// private-use characters, unassigned ones, separators other than the blank,
// and combining marks (which would otherwise attach to the quote).
bool shown_escaped(std::uint32_t cp) {
    if (cp < 0x80) return cp < 0x20 || cp == 0x7F;
    const auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return true;
        default:
            return false;
    }
}

// The text between double quotes with backslash escapes, as messages show a
// string value.
std::string quoted_for_display(std::string_view s) {
    std::string out = "\"";
    for (std::size_t at = 0; at < s.size();) {
        const std::size_t begin = at;
        const std::uint32_t cp = next_code_point(s, at);
        switch (cp) {
            case 0:
                out += "\\0";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '"':
                out += "\\\"";
                continue;
            default:
                break;
        }
        if (shown_escaped(cp)) {
            out += fmt::format("\\u{{{:x}}}", cp);
        } else {
            out.append(s.substr(begin, at - begin));
        }
    }
    out += '"';
    return out;
}

}  // namespace

double JsonNumber::as_f64() const {
    switch (kind) {
        case Kind::Unsigned:
            return static_cast<double>(unsigned_value);
        case Kind::Signed:
            return static_cast<double>(signed_value);
        case Kind::Float:
            return float_value;
    }
    return float_value;
}

std::string JsonNumber::describe() const {
    switch (kind) {
        case Kind::Unsigned:
            return fmt::format("integer `{}`", unsigned_value);
        case Kind::Signed:
            return fmt::format("integer `{}`", signed_value);
        case Kind::Float:
            return fmt::format("floating point `{}`",
                               media_engine::detail::short_float(float_value));
    }
    return {};
}

std::string JsonValue::describe() const {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return describe_bool(boolean);
        case Kind::Number:
            return number.describe();
        case Kind::String:
            return describe_string(string);
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return {};
}

std::string describe_string(std::string_view s) {
    return "string " + quoted_for_display(s);
}
std::string describe_bool(bool b) {
    return fmt::format("boolean `{}`", b);
}

JsonError custom_error(std::string message) {
    return JsonError{std::move(message)};
}
JsonError invalid_type(std::string_view found, std::string_view expected) {
    return custom_error(fmt::format("invalid type: {}, expected {}", found, expected));
}
JsonError invalid_value(std::string_view found, std::string_view expected) {
    return custom_error(fmt::format("invalid value: {}, expected {}", found, expected));
}
JsonError invalid_length(std::size_t length, std::string_view expected) {
    return custom_error(fmt::format("invalid length {}, expected {}", length, expected));
}
JsonError missing_field(std::string_view field) {
    return custom_error(fmt::format("missing field `{}`", field));
}
JsonError duplicate_field(std::string_view field) {
    return custom_error(fmt::format("duplicate field `{}`", field));
}
JsonError unknown_variant(std::string_view found, std::string_view first, std::string_view second) {
    return custom_error(
        fmt::format("unknown variant `{}`, expected `{}` or `{}`", found, first, second));
}

// --- positions ---------------------------------------------------------------

JsonReader::Position JsonReader::position_of_index(std::size_t index) const {
    Position p{1, 0};
    std::size_t start_of_line = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (input_[i] == '\n') {
            ++p.line;
            start_of_line = i + 1;
        }
    }
    p.column = index - start_of_line;
    return p;
}

JsonError JsonReader::error(std::string_view message) const {
    const Position p = position_of_index(index_);
    return JsonError{std::string(message), p.line, p.column};
}

JsonError JsonReader::peek_error(std::string_view message) const {
    const Position p = position_of_index(std::min(input_.size(), index_ + 1));
    return JsonError{std::string(message), p.line, p.column};
}

JsonError JsonReader::fix_position(JsonError e) const {
    if (e.line != 0) return e;
    return error(e.message);
}

// --- bytes -------------------------------------------------------------------

std::optional<unsigned char> JsonReader::peek() const {
    if (index_ < input_.size()) return static_cast<unsigned char>(input_[index_]);
    return std::nullopt;
}

unsigned char JsonReader::peek_or_null() const {
    return peek().value_or('\0');
}

std::optional<unsigned char> JsonReader::next_char() {
    auto c = peek();
    if (c) ++index_;
    return c;
}

std::optional<unsigned char> JsonReader::parse_whitespace() {
    while (true) {
        auto c = peek();
        if (c && (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r')) {
            eat_char();
            continue;
        }
        return c;
    }
}

JsonResult<void> JsonReader::parse_keyword() {
    const unsigned char first = peek_or_null();
    eat_char();
    return parse_ident(first == 'n' ? "ull" : first == 't' ? "rue" : "alse");
}

JsonResult<void> JsonReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        auto c = next_char();
        if (!c) return std::unexpected(error(kEofWhileParsingValue));
        if (*c != static_cast<unsigned char>(expected))
            return std::unexpected(error(kExpectedSomeIdent));
    }
    return {};
}

// --- numbers -----------------------------------------------------------------

bool JsonReader::is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

bool JsonReader::starts_scalar(unsigned char c) {
    return is_digit(c) || c == '-' || c == '"' || c == 'n' || c == 't' || c == 'f';
}

std::size_t JsonReader::skip_digits() {
    std::size_t count = 0;
    while (is_digit(peek_or_null())) {
        eat_char();
        ++count;
    }
    return count;
}

JsonResult<JsonNumber> JsonReader::parse_integer(bool positive) {
    auto next = next_char();
    if (!next) return std::unexpected(error(kEofWhileParsingValue));
    if (*next == '0') {
        const unsigned char after = peek_or_null();
        if (is_digit(after)) return std::unexpected(peek_error(kInvalidNumber));
        return parse_number(positive, 0);
    }
    if (*next >= '1' && *next <= '9') {
        std::uint64_t significand = *next - '0';
        while (true) {
            const unsigned char c = peek_or_null();
            if (is_digit(c)) {
                const std::uint64_t digit = c - '0';
                if (overflows<std::uint64_t>(significand, digit, UINT64_MAX)) {
                    EDL_TRY_ASSIGN(double f, parse_long_integer(positive, significand));
                    return JsonNumber{JsonNumber::Kind::Float, 0, 0, f};
                }
                eat_char();
                significand = significand * 10 + digit;
            } else {
                return parse_number(positive, significand);
            }
        }
    }
    return std::unexpected(error(kInvalidNumber));
}

JsonResult<JsonNumber> JsonReader::parse_number(bool positive, std::uint64_t significand) {
    const unsigned char c = peek_or_null();
    if (c == '.') {
        EDL_TRY_ASSIGN(double f, parse_decimal(positive, significand, 0));
        return JsonNumber{JsonNumber::Kind::Float, 0, 0, f};
    }
    if (c == 'e' || c == 'E') {
        EDL_TRY_ASSIGN(double f, parse_exponent(positive, significand, 0));
        return JsonNumber{JsonNumber::Kind::Float, 0, 0, f};
    }
    if (positive) return JsonNumber{JsonNumber::Kind::Unsigned, significand, 0, 0.0};
    const auto negated = static_cast<std::int64_t>(0 - significand);
    // -0 and values below the signed range read as floating point.
    if (negated >= 0)
        return JsonNumber{JsonNumber::Kind::Float, 0, 0, -static_cast<double>(significand)};
    return JsonNumber{JsonNumber::Kind::Signed, 0, negated, 0.0};
}

JsonResult<double> JsonReader::parse_decimal(bool positive, std::uint64_t significand,
                                             int exponent_before_point) {
    eat_char();
    int exponent_after_point = 0;
    while (true) {
        const unsigned char c = peek_or_null();
        if (!is_digit(c)) break;
        const std::uint64_t digit = c - '0';
        if (overflows<std::uint64_t>(significand, digit, UINT64_MAX)) {
            return parse_decimal_overflow(positive, significand,
                                          exponent_before_point + exponent_after_point);
        }
        eat_char();
        significand = significand * 10 + digit;
        exponent_after_point -= 1;
    }
    if (exponent_after_point == 0) {
        if (peek()) return std::unexpected(peek_error(kInvalidNumber));
        return std::unexpected(peek_error(kEofWhileParsingValue));
    }
    const int exponent = exponent_before_point + exponent_after_point;
    const unsigned char c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
    return f64_from_parts(positive, significand, exponent);
}

JsonResult<double> JsonReader::parse_exponent(bool positive, std::uint64_t significand,
                                              int starting_exponent) {
    eat_char();
    bool positive_exponent = true;
    const unsigned char sign = peek_or_null();
    if (sign == '+') {
        eat_char();
    } else if (sign == '-') {
        eat_char();
        positive_exponent = false;
    }
    auto next = next_char();
    if (!next) return std::unexpected(error(kEofWhileParsingValue));
    if (!is_digit(*next)) return std::unexpected(error(kInvalidNumber));
    std::int32_t exponent = *next - '0';
    while (true) {
        const unsigned char c = peek_or_null();
        if (!is_digit(c)) break;
        eat_char();
        const std::int32_t digit = c - '0';
        if (overflows<std::int32_t>(exponent, digit, INT32_MAX)) {
            return parse_exponent_overflow(positive, significand == 0, positive_exponent);
        }
        exponent = exponent * 10 + digit;
    }
    const std::int64_t wide = positive_exponent
                                  ? static_cast<std::int64_t>(starting_exponent) + exponent
                                  : static_cast<std::int64_t>(starting_exponent) - exponent;
    const auto final_exponent =
        static_cast<int>(std::clamp<std::int64_t>(wide, INT32_MIN, INT32_MAX));
    return f64_from_parts(positive, significand, final_exponent);
}

JsonResult<double> JsonReader::parse_exponent_overflow(bool positive, bool zero_significand,
                                                       bool positive_exponent) {
    // Refused rather than read as an infinity.
    if (!zero_significand && positive_exponent) return std::unexpected(error(kNumberOutOfRange));
    skip_digits();
    return positive ? 0.0 : -0.0;
}

JsonResult<double> JsonReader::parse_decimal_overflow(bool positive, std::uint64_t significand,
                                                      int exponent) {
    // Digits beyond 64 bits of significand are dropped.
    skip_digits();
    const unsigned char c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
    return f64_from_parts(positive, significand, exponent);
}

JsonResult<double> JsonReader::parse_long_integer(bool positive, std::uint64_t significand) {
    int exponent = 0;
    while (true) {
        const unsigned char c = peek_or_null();
        if (is_digit(c)) {
            eat_char();
            exponent += 1;
        } else if (c == '.') {
            return parse_decimal(positive, significand, exponent);
        } else if (c == 'e' || c == 'E') {
            return parse_exponent(positive, significand, exponent);
        } else {
            return f64_from_parts(positive, significand, exponent);
        }
    }
}

JsonResult<double> JsonReader::f64_from_parts(bool positive, std::uint64_t significand,
                                              int exponent) {
    const auto& pow10 = powers_of_ten();
    double f = static_cast<double>(significand);
    while (true) {
        const std::uint64_t magnitude = std::abs(static_cast<std::int64_t>(exponent));
        if (magnitude < pow10.size()) {
            if (exponent >= 0) {
                f *= pow10[magnitude];
                if (std::isinf(f)) return std::unexpected(error(kNumberOutOfRange));
            } else {
                f /= pow10[magnitude];
            }
            break;
        }
        if (f == 0.0) break;
        if (exponent >= 0) return std::unexpected(error(kNumberOutOfRange));
        f /= 1e308;
        exponent += 308;
    }
    return positive ? f : -f;
}

// --- strings -----------------------------------------------------------------

JsonResult<std::string> JsonReader::parse_str() {
    std::string out;
    EDL_TRY(scan_str(&out));
    return out;
}

JsonResult<void> JsonReader::parse_escape(std::string* out) {
    constexpr std::string_view kEscapes = "\"\\/bfnrt";
    constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
    const auto c = next_char();
    if (!c) return std::unexpected(error(kEofWhileParsingString));
    if (const auto at = kEscapes.find(static_cast<char>(*c)); at != std::string_view::npos) {
        if (out) out->push_back(kMeanings[at]);
        return {};
    }
    if (*c != 'u') return std::unexpected(error(kInvalidEscape));
    if (out) return parse_unicode_escape(*out);
    // A skipped string needs only four hex digits, whatever character they make.
    EDL_TRY(decode_hex_escape());
    return {};
}

JsonResult<std::uint16_t> JsonReader::decode_hex_escape() {
    if (input_.size() - index_ < 4) {
        index_ = input_.size();
        return std::unexpected(error(kEofWhileParsingString));
    }
    std::uint16_t value = 0;
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
        const auto digit = hex_value(static_cast<unsigned char>(input_[index_ + i]));
        if (!digit) valid = false;
        value = static_cast<std::uint16_t>((value << 4) | digit.value_or(0));
    }
    index_ += 4;
    if (!valid) return std::unexpected(error(kInvalidEscape));
    return value;
}

JsonResult<void> JsonReader::parse_unicode_escape(std::string& out) {
    EDL_TRY_ASSIGN(const std::uint16_t first, decode_hex_escape());
    if (first >= 0xDC00 && first <= 0xDFFF) return std::unexpected(error(kLoneLeadingSurrogate));
    if (first < 0xD800 || first > 0xDBFF) {
        push_utf8(first, out);
        return {};
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char expected : {'\\', 'u'}) {
        auto c = peek();
        if (!c) return std::unexpected(error(kEofWhileParsingString));
        eat_char();
        if (*c != static_cast<unsigned char>(expected))
            return std::unexpected(error(kUnexpectedEndOfHexEscape));
    }
    EDL_TRY_ASSIGN(const std::uint16_t second, decode_hex_escape());
    if (second < 0xDC00 || second > 0xDFFF) return std::unexpected(error(kLoneLeadingSurrogate));
    const std::uint32_t code_point =
        ((static_cast<std::uint32_t>(first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000;
    push_utf8(code_point, out);
    return {};
}

// --- skipping ----------------------------------------------------------------

JsonResult<void> JsonReader::scan_str(std::string* out) {
    while (true) {
        const std::size_t begin = index_;
        while (index_ < input_.size()) {
            const auto c = static_cast<unsigned char>(input_[index_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++index_;
        }
        if (out) out->append(input_.substr(begin, index_ - begin));
        if (index_ == input_.size()) return std::unexpected(error(kEofWhileParsingString));
        const auto c = static_cast<unsigned char>(input_[index_]);
        if (c == '"') {
            ++index_;
            if (out && !quinsely::text::is_valid_utf8(*out)) {
                return std::unexpected(error(kInvalidUnicodeCodePoint));
            }
            return {};
        }
        if (c == '\\') {
            ++index_;
            EDL_TRY(parse_escape(out));
            continue;
        }
        // A control character: reported after it when reading, at it when skipping.
        if (out) ++index_;
        return std::unexpected(error(kControlCharacter));
    }
}

JsonResult<void> JsonReader::ignore_integer() {
    const unsigned char first = next_char().value_or('\0');
    if (first == '0') {
        const unsigned char c = peek_or_null();
        if (is_digit(c)) return std::unexpected(peek_error(kInvalidNumber));
    } else if (first >= '1' && first <= '9') {
        skip_digits();
    } else {
        return std::unexpected(error(kInvalidNumber));
    }
    const unsigned char c = peek_or_null();
    if (c == '.') return ignore_decimal();
    if (c == 'e' || c == 'E') return ignore_exponent();
    return {};
}

JsonResult<void> JsonReader::ignore_decimal() {
    eat_char();
    if (skip_digits() == 0) return std::unexpected(peek_error(kInvalidNumber));
    const unsigned char c = peek_or_null();
    if (c == 'e' || c == 'E') return ignore_exponent();
    return {};
}

JsonResult<void> JsonReader::ignore_exponent() {
    eat_char();
    const unsigned char sign = peek_or_null();
    if (sign == '+' || sign == '-') eat_char();
    const unsigned char first = next_char().value_or('\0');
    if (!is_digit(first)) return std::unexpected(error(kInvalidNumber));
    skip_digits();
    return {};
}

JsonResult<void> JsonReader::ignore_value() {
    // Iterative, so that deep nesting in a skipped value costs no stack.
    std::string frames;
    std::optional<char> enclosing;
    while (true) {
        const auto peeked = parse_whitespace();
        if (!peeked) return std::unexpected(peek_error(kEofWhileParsingValue));
        const unsigned char c = *peeked;
        std::optional<char> frame;
        if (c == '[' || c == '{') {
            if (enclosing) frames.push_back(*std::exchange(enclosing, std::nullopt));
            eat_char();
            frame = static_cast<char>(c);
        } else if (c == 'n' || c == 't' || c == 'f') {
            EDL_TRY(parse_keyword());
        } else if (c == '-' || is_digit(c)) {
            if (c == '-') eat_char();
            EDL_TRY(ignore_integer());
        } else if (c == '"') {
            eat_char();
            EDL_TRY(scan_str(nullptr));
        } else {
            return std::unexpected(peek_error(kExpectedSomeValue));
        }

        bool accept_comma = false;
        char current = 0;
        if (frame) {
            current = *frame;
        } else if (enclosing) {
            accept_comma = true;
            current = *std::exchange(enclosing, std::nullopt);
        } else if (!frames.empty()) {
            accept_comma = true;
            current = frames.back();
            frames.pop_back();
        } else {
            return {};
        }

        while (true) {
            const auto next = parse_whitespace();
            if (next && *next == ',' && accept_comma) {
                eat_char();
                break;
            }
            if (next && ((*next == ']' && current == '[') || (*next == '}' && current == '{'))) {
                eat_char();
                if (frames.empty()) return {};
                current = frames.back();
                frames.pop_back();
                accept_comma = true;
                continue;
            }
            if (next) {
                if (accept_comma) {
                    return std::unexpected(peek_error(current == '[' ? kExpectedListCommaOrEnd
                                                                     : kExpectedObjectCommaOrEnd));
                }
                break;
            }
            return std::unexpected(
                peek_error(current == '[' ? kEofWhileParsingList : kEofWhileParsingObject));
        }

        if (current == '{') {
            const auto quote = parse_whitespace();
            if (!quote) return std::unexpected(peek_error(kEofWhileParsingObject));
            if (*quote != '"') return std::unexpected(peek_error(kKeyMustBeAString));
            eat_char();
            EDL_TRY(scan_str(nullptr));
            const auto colon = parse_whitespace();
            if (!colon) return std::unexpected(peek_error(kEofWhileParsingObject));
            if (*colon != ':') return std::unexpected(peek_error(kExpectedColon));
            eat_char();
        }
        enclosing = current;
    }
}

// --- containers --------------------------------------------------------------

JsonError JsonReader::peek_invalid_type(std::string_view expected) {
    const unsigned char c = peek_or_null();
    JsonError e;
    if (c == '[') {
        e = invalid_type("sequence", expected);
    } else if (c == '{') {
        e = invalid_type("map", expected);
    } else if (starts_scalar(c)) {
        // A scalar is read whole before it is refused.
        auto value = parse_any();
        if (!value) return value.error();
        e = invalid_type(value->describe(), expected);
    } else {
        return peek_error(kExpectedSomeValue);
    }
    return fix_position(std::move(e));
}

JsonResult<void> JsonReader::parse_object_colon() {
    const auto c = parse_whitespace();
    if (!c) return std::unexpected(peek_error(kEofWhileParsingObject));
    if (*c != ':') return std::unexpected(peek_error(kExpectedColon));
    eat_char();
    return {};
}

JsonResult<void> JsonReader::end_seq() {
    const auto c = parse_whitespace();
    if (!c) return std::unexpected(peek_error(kEofWhileParsingList));
    if (*c == ']') {
        eat_char();
        return {};
    }
    if (*c == ',') {
        eat_char();
        const auto after = parse_whitespace();
        if (after && *after == ']') return std::unexpected(peek_error(kTrailingComma));
        return std::unexpected(peek_error(kTrailingCharacters));
    }
    return std::unexpected(peek_error(kTrailingCharacters));
}

JsonResult<void> JsonReader::end_map() {
    const auto c = parse_whitespace();
    if (!c) return std::unexpected(peek_error(kEofWhileParsingObject));
    if (*c == '}') {
        eat_char();
        return {};
    }
    if (*c == ',') return std::unexpected(peek_error(kTrailingComma));
    return std::unexpected(peek_error(kTrailingCharacters));
}

JsonResult<void> JsonReader::end() {
    if (parse_whitespace()) return std::unexpected(peek_error(kTrailingCharacters));
    return {};
}

JsonResult<void> JsonReader::enter_container() {
    if (--remaining_depth_ == 0) return std::unexpected(peek_error(kRecursionLimitExceeded));
    return {};
}

JsonResult<bool> SeqAccess::has_next() {
    const auto c = reader_.parse_whitespace();
    if (!c) return std::unexpected(reader_.peek_error(kEofWhileParsingList));
    if (*c == ']') return false;
    if (first_) {
        first_ = false;
        return true;
    }
    if (*c == ',') {
        reader_.eat_char();
        const auto after = reader_.parse_whitespace();
        if (!after) return std::unexpected(reader_.peek_error(kEofWhileParsingValue));
        if (*after == ']') return std::unexpected(reader_.peek_error(kTrailingComma));
        return true;
    }
    return std::unexpected(reader_.peek_error(kExpectedListCommaOrEnd));
}

JsonResult<std::optional<std::string>> MapAccess::next_key() {
    const auto c = reader_.parse_whitespace();
    if (!c) return std::unexpected(reader_.peek_error(kEofWhileParsingObject));
    if (*c == '}') return std::nullopt;
    if (first_) {
        first_ = false;
        if (*c != '"') return std::unexpected(reader_.peek_error(kKeyMustBeAString));
    } else if (*c == ',') {
        reader_.eat_char();
        const auto after = reader_.parse_whitespace();
        if (!after) return std::unexpected(reader_.peek_error(kEofWhileParsingValue));
        if (*after == '}') return std::unexpected(reader_.peek_error(kTrailingComma));
        if (*after != '"') return std::unexpected(reader_.peek_error(kKeyMustBeAString));
    } else {
        return std::unexpected(reader_.peek_error(kExpectedObjectCommaOrEnd));
    }
    reader_.eat_char();
    EDL_TRY_ASSIGN(std::string key, reader_.parse_str());
    return key;
}

JsonResult<void> MapAccess::value_colon() {
    return reader_.parse_object_colon();
}

// --- whole values ------------------------------------------------------------

JsonResult<JsonValue> JsonReader::parse_any() {
    const auto peeked = parse_whitespace();
    if (!peeked) return std::unexpected(peek_error(kEofWhileParsingValue));
    const unsigned char c = *peeked;
    JsonValue value;
    if (c == '[' || c == '{') {
        return read_container<JsonValue>(
            "any value", [&](SeqAccess& seq) { return parse_any_items(seq); },
            [&](MapAccess& map) { return parse_any_entries(map); });
    }
    if (c == 'n' || c == 't' || c == 'f') {
        EDL_TRY(parse_keyword());
        if (c != 'n') {
            value.kind = JsonValue::Kind::Bool;
            value.boolean = c == 't';
        }
    } else if (c == '"') {
        eat_char();
        value.kind = JsonValue::Kind::String;
        EDL_TRY_ASSIGN(value.string, parse_str());
    } else if (c == '-' || is_digit(c)) {
        if (c == '-') eat_char();
        value.kind = JsonValue::Kind::Number;
        EDL_TRY_ASSIGN(value.number, parse_integer(c != '-'));
    } else {
        return std::unexpected(peek_error(kExpectedSomeValue));
    }
    return value;
}

JsonResult<JsonValue> JsonReader::parse_any_items(SeqAccess& seq) {
    JsonValue value;
    value.kind = JsonValue::Kind::Array;
    while (true) {
        EDL_TRY_ASSIGN(const bool more, seq.has_next());
        if (!more) return value;
        EDL_TRY_ASSIGN(JsonValue item, parse_any());
        value.items.push_back(std::move(item));
    }
}

JsonResult<JsonValue> JsonReader::parse_any_entries(MapAccess& map) {
    JsonValue value;
    value.kind = JsonValue::Kind::Object;
    while (true) {
        EDL_TRY_ASSIGN(std::optional<std::string> key, map.next_key());
        if (!key) return value;
        EDL_TRY(map.value_colon());
        EDL_TRY_ASSIGN(JsonValue item, parse_any());
        value.keys.push_back(std::move(*key));
        value.items.push_back(std::move(item));
    }
}

// --- typed leaves --------------------------------------------------------------

JsonResult<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view expected) {
    const auto peeked = parse_whitespace();
    if (!peeked) return std::unexpected(peek_error(kEofWhileParsingValue));
    JsonResult<std::uint64_t> value = std::unexpected(JsonError{});
    if (*peeked == '-' || is_digit(*peeked)) {
        const bool positive = *peeked != '-';
        if (!positive) eat_char();
        EDL_TRY_ASSIGN(const JsonNumber n, parse_integer(positive));
        switch (n.kind) {
            case JsonNumber::Kind::Unsigned:
                if (n.unsigned_value <= max) {
                    value = n.unsigned_value;
                } else {
                    value = std::unexpected(invalid_value(n.describe(), expected));
                }
                break;
            case JsonNumber::Kind::Signed:
                value = std::unexpected(invalid_value(n.describe(), expected));
                break;
            case JsonNumber::Kind::Float:
                value = std::unexpected(invalid_type(n.describe(), expected));
                break;
        }
    } else {
        value = std::unexpected(peek_invalid_type(expected));
    }
    if (!value) return std::unexpected(fix_position(std::move(value.error())));
    return value;
}

JsonResult<double> JsonReader::read_f64() {
    const auto peeked = parse_whitespace();
    if (!peeked) return std::unexpected(peek_error(kEofWhileParsingValue));
    if (*peeked == '-' || is_digit(*peeked)) {
        const bool positive = *peeked != '-';
        if (!positive) eat_char();
        EDL_TRY_ASSIGN(const JsonNumber n, parse_integer(positive));
        return n.as_f64();
    }
    return std::unexpected(peek_invalid_type("f64"));
}

JsonResult<bool> JsonReader::read_bool() {
    const auto peeked = parse_whitespace();
    if (!peeked) return std::unexpected(peek_error(kEofWhileParsingValue));
    if (*peeked == 't' || *peeked == 'f') {
        EDL_TRY(parse_keyword());
        return *peeked == 't';
    }
    return std::unexpected(peek_invalid_type("a boolean"));
}

JsonResult<std::string> JsonReader::read_string() {
    return read_str_with<std::string>(
        "a string", [](std::string& s) -> JsonResult<std::string> { return std::move(s); });
}

JsonResult<bool> JsonReader::read_null_if_present() {
    if (parse_whitespace() != std::optional<unsigned char>('n')) return false;
    eat_char();
    EDL_TRY(parse_ident("ull"));
    return true;
}

JsonResult<void> JsonReader::read_unit() {
    const auto peeked = parse_whitespace();
    if (!peeked) return std::unexpected(peek_error(kEofWhileParsingValue));
    if (*peeked == 'n') {
        eat_char();
        return parse_ident("ull");
    }
    return std::unexpected(peek_invalid_type("unit"));
}

}  // namespace media_engine::edl::detail
