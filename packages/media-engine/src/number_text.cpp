/*
 * Formats doubles from the shortest round-trip digits that std::to_chars gives in scientific form.
 * shortest_digits splits that text into a sign, a digit string and the power of ten of the last
 * digit, and both formatters place the decimal point from those three.
 */
#include "number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace media_engine::detail {
namespace {

// value = ±digits × 10^exponent, with the fewest digits that read back exactly.
struct ShortestDigits {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};

ShortestDigits shortest_digits(double value) {
    char buffer[64];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, end);  // "-1.2345e+07"
    ShortestDigits out;
    std::size_t at = 0;
    if (text[at] == '-') {
        out.negative = true;
        ++at;
    }
    const std::size_t e = text.find('e');
    for (std::size_t i = at; i < e; ++i) {
        if (text[i] != '.') out.digits.push_back(text[i]);
    }
    const int exponent10 = std::atoi(text.c_str() + e + 1);
    // The exponent belongs to the last digit: "1.2345e+07" gives digits 12345 and 7 − 4 = 3, so
    // 12345 × 10^3.
    out.exponent = exponent10 - static_cast<int>(out.digits.size() - 1);
    return out;
}

}  // namespace

std::string plain_decimal(double value) {
    ShortestDigits d = shortest_digits(value);
    std::string out = d.negative ? "-" : "";
    // Zero keeps the sign parsed from the text, so -0.0 gives "-0".
    if (value == 0.0) return out + "0";
    const int length = static_cast<int>(d.digits.size());
    // For 0.00123: digits 123, exponent −5, so point is −2, giving "0." plus two zeros plus "123".
    const int point = length + d.exponent;  // digits before the decimal point
    if (d.exponent >= 0) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.exponent), '0');
    } else if (point > 0) {
        out += d.digits.substr(0, point);
        out += '.';
        out += d.digits.substr(point);
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += d.digits;
    }
    return out;
}

std::string short_float(double value) {
    ShortestDigits d = shortest_digits(value);
    std::string out = d.negative ? "-" : "";
    if (value == 0.0) return out + "0.0";
    const int length = static_cast<int>(d.digits.size());
    const int k = d.exponent;
    // kk is the count of digits before the point: 1e16 has kk 17 and falls through to exponent
    // form.
    const int kk = length + k;  // 10^(kk-1) <= |value| < 10^kk
    if (0 <= k && kk <= 16) {
        out += d.digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out += d.digits.substr(0, kk);
        out += '.';
        out += d.digits.substr(kk);
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    } else {
        out += d.digits.substr(0, 1);
        if (length > 1) {
            out += '.';
            out += d.digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace media_engine::detail
