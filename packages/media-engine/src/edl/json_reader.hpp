// A strict, position-keeping JSON reader for the edit decision list: the
// lexical layer (white space, strings, numbers, skipping unknown values), the
// container walks and the typed leaves. Errors made by the record readers
// carry no position until the innermost container around them has been closed
// (or found unclosed); the reader then stamps the place where it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace media_engine::edl::detail {

struct JsonError {
    std::string message;
    std::size_t line = 0;  // 0 while the error has no position yet
    std::size_t column = 0;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

#define EDL_TRY(expr)                                                   \
    do {                                                                \
        if (auto edl_try_result_ = (expr); !edl_try_result_)            \
            return std::unexpected(std::move(edl_try_result_.error())); \
    } while (0)

#define EDL_CONCAT_INNER(a, b) a##b
#define EDL_CONCAT(a, b) EDL_CONCAT_INNER(a, b)
#define EDL_TRY_ASSIGN(var, expr) EDL_TRY_ASSIGN_IMPL(EDL_CONCAT(edl_try_, __LINE__), var, expr)
#define EDL_TRY_ASSIGN_IMPL(tmp, var, expr)                   \
    auto tmp = (expr);                                        \
    if (!tmp) return std::unexpected(std::move(tmp.error())); \
    var = std::move(*tmp)

// Syntax messages.
inline constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
inline constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedSomeIdent = "expected ident";
inline constexpr std::string_view kExpectedSomeValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";

// A JSON number as read: integers stay exact while they fit 64 bits.
struct JsonNumber {
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0.0;

    double as_f64() const;
    std::string describe() const;  // "integer `5`", "floating point `1.5`"
};

// A JSON value kept whole, for records whose tag may come after their fields.
struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    JsonNumber number;
    std::string string;
    std::vector<JsonValue> items;   // Array items, or Object values
    std::vector<std::string> keys;  // Object keys, parallel to `items`

    std::string describe() const;  // as in "invalid type: {}"
};

// Descriptions of values found, as messages tell them.
std::string describe_string(std::string_view s);  // string "x" (escaped for display)
std::string describe_bool(bool b);

// Errors without a position.
JsonError custom_error(std::string message);
JsonError invalid_type(std::string_view found, std::string_view expected);
JsonError invalid_value(std::string_view found, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);
JsonError missing_field(std::string_view field);
JsonError duplicate_field(std::string_view field);
JsonError unknown_variant(std::string_view found, std::string_view first, std::string_view second);

class JsonReader;

// Walks the elements of an array whose `[` has been read.
class SeqAccess {
  public:
    explicit SeqAccess(JsonReader& reader) : reader_(reader) {}
    // True when another element follows (the reader then stands before it).
    JsonResult<bool> has_next();

  private:
    JsonReader& reader_;
    bool first_ = true;
};

// Walks the entries of an object whose `{` has been read.
class MapAccess {
  public:
    explicit MapAccess(JsonReader& reader) : reader_(reader) {}
    // The next key, or none at the closing brace (which is left unread).
    JsonResult<std::optional<std::string>> next_key();
    // Reads the `:` before a value.
    JsonResult<void> value_colon();

  private:
    JsonReader& reader_;
    bool first_ = true;
};

class JsonReader {
  public:
    explicit JsonReader(std::string_view input) : input_(input) {}

    // An error at the reader's position: the bytes read so far, or as if the
    // next byte had been read too.
    JsonError error(std::string_view message) const;
    JsonError peek_error(std::string_view message) const;
    // Stamps the current position on an error that has none.
    JsonError fix_position(JsonError error) const;

    static bool is_digit(unsigned char c);
    // The first byte of null, true, false, a number or a string.
    static bool starts_scalar(unsigned char c);
    // Reads a run of decimal digits; how many.
    std::size_t skip_digits();

    std::optional<unsigned char> peek() const;
    unsigned char peek_or_null() const;
    void eat_char() { ++index_; }
    std::optional<unsigned char> next_char();
    // Skips white space and peeks at what follows.
    std::optional<unsigned char> parse_whitespace();

    JsonResult<void> parse_ident(std::string_view rest);
    // null, true or false, whichever begins at the reader.
    JsonResult<void> parse_keyword();
    // A number whose sign (if any) has been read.
    JsonResult<JsonNumber> parse_integer(bool positive);
    // A string whose opening quote has been read.
    JsonResult<std::string> parse_str();
    JsonResult<void> ignore_value();
    // Reads the offending token (where it is a scalar) and reports it as of
    // the wrong type.
    JsonError peek_invalid_type(std::string_view expected);

    JsonResult<void> parse_object_colon();
    JsonResult<void> end_seq();
    JsonResult<void> end_map();
    // Only white space may follow the document.
    JsonResult<void> end();

    // Nesting depth guard around every container read, checked before its
    // opening bracket is consumed.
    JsonResult<void> enter_container();
    void leave_container() { ++remaining_depth_; }

    // Any value, kept whole.
    JsonResult<JsonValue> parse_any();

    // Typed leaves; `expected` names the wanted kind in messages.
    JsonResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
    JsonResult<double> read_f64();
    JsonResult<bool> read_bool();
    JsonResult<std::string> read_string();
    // A string checked by `accept` (which reports unknown variants).
    template <class T, class Accept>
    JsonResult<T> read_str_with(std::string_view expected, Accept&& accept);
    // True (and the `null` read) when the value is null.
    JsonResult<bool> read_null_if_present();
    // A value of the JSON unit type (null).
    JsonResult<void> read_unit();

    // An array or object walked by the given visitors, closed (or found
    // unclosed) afterwards; other values are of the wrong type. Pass nullptr
    // as `on_map` where only an array is accepted.
    template <class T, class OnSeq, class OnMap>
    JsonResult<T> read_container(std::string_view expected, OnSeq&& on_seq, OnMap&& on_map);

  private:
    struct Position {
        std::size_t line;
        std::size_t column;
    };
    Position position_of_index(std::size_t index) const;

    JsonResult<double> parse_decimal(bool positive, std::uint64_t significand,
                                     int exponent_before_point);
    JsonResult<double> parse_exponent(bool positive, std::uint64_t significand,
                                      int starting_exponent);
    JsonResult<double> parse_exponent_overflow(bool positive, bool zero_significand,
                                               bool positive_exponent);
    JsonResult<double> parse_decimal_overflow(bool positive, std::uint64_t significand,
                                              int exponent);
    JsonResult<double> parse_long_integer(bool positive, std::uint64_t significand);
    JsonResult<double> f64_from_parts(bool positive, std::uint64_t significand, int exponent);
    JsonResult<JsonNumber> parse_number(bool positive, std::uint64_t significand);
    // Reads a string into `out`, or skips it when `out` is null (a skipped
    // string is not checked for UTF-8 nor for valid \u characters).
    JsonResult<void> scan_str(std::string* out);
    JsonResult<void> parse_escape(std::string* out);
    JsonResult<void> parse_unicode_escape(std::string& out);
    JsonResult<std::uint16_t> decode_hex_escape();
    JsonResult<void> ignore_integer();
    JsonResult<void> ignore_decimal();
    JsonResult<void> ignore_exponent();
    JsonResult<JsonValue> parse_any_items(SeqAccess& seq);
    JsonResult<JsonValue> parse_any_entries(MapAccess& map);

    std::string_view input_;
    std::size_t index_ = 0;
    int remaining_depth_ = 128;
};

template <class T, class Accept>
JsonResult<T> JsonReader::read_str_with(std::string_view expected, Accept&& accept) {
    const auto peeked = parse_whitespace();
    if (!peeked) return std::unexpected(peek_error(kEofWhileParsingValue));
    JsonResult<T> value = std::unexpected(JsonError{});
    if (*peeked == '"') {
        eat_char();
        auto text = parse_str();
        if (!text) return std::unexpected(std::move(text.error()));
        value = accept(*text);
    } else {
        value = std::unexpected(peek_invalid_type(expected));
    }
    if (!value) return std::unexpected(fix_position(std::move(value.error())));
    return value;
}

template <class T, class OnSeq, class OnMap>
JsonResult<T> JsonReader::read_container(std::string_view expected, OnSeq&& on_seq,
                                         OnMap&& on_map) {
    const auto peeked = parse_whitespace();
    if (!peeked) return std::unexpected(peek_error(kEofWhileParsingValue));
    JsonResult<T> value = std::unexpected(JsonError{});
    constexpr bool accepts_map = !std::is_same_v<std::decay_t<OnMap>, std::nullptr_t>;
    if (*peeked == '[' || (accepts_map && *peeked == '{')) {
        const bool is_seq = *peeked == '[';
        EDL_TRY(enter_container());
        eat_char();
        JsonResult<T> visited = std::unexpected(JsonError{});
        if (is_seq) {
            SeqAccess seq(*this);
            visited = on_seq(seq);
        } else {
            if constexpr (accepts_map) {
                MapAccess map(*this);
                visited = on_map(map);
            }
        }
        leave_container();
        // The closing bracket is read even after a failed visit: the error's
        // position is taken after it.
        auto closed = is_seq ? end_seq() : end_map();
        if (!visited) {
            value = std::move(visited);
        } else if (!closed) {
            value = std::unexpected(std::move(closed.error()));
        } else {
            value = std::move(visited);
        }
    } else {
        value = std::unexpected(peek_invalid_type(expected));
    }
    if (!value) return std::unexpected(fix_position(std::move(value.error())));
    return value;
}

}  // namespace media_engine::edl::detail
