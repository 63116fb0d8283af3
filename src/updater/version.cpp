/*
 * Parses and orders semantic versions. parse peels off build metadata after the first "+", then a
 * pre-release after the first "-" of what is left, and requires exactly three numeric core parts.
 * text() rebuilds the canonical form from the stored parts, so a leading "v" is dropped.
 * operator<=> compares the core numbers, then the pre-release identifiers through
 * compare_identifier, and never looks at build metadata.
 */
#include "updater/version.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace quinsely::updater {
namespace {

bool is_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits without a leading zero (a lone "0" is fine), no overflow.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    // from_chars reports result_out_of_range past 2^64-1, so "18446744073709551616" yields none.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Always yields at least one part: "" gives one empty part and "1..2" gives "1", "", "2", which
// lets callers reject empty pieces.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric pre-release
// identifiers may not have leading zeros.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text,
                                                          bool numbers_strict) {
    std::vector<std::string> identifiers;
    for (auto part : split(text, '.')) {
        if (part.empty() || !std::ranges::all_of(part, is_identifier_char)) return std::nullopt;
        // Build identifiers skip this check, so "+001" parses while "-001" does not.
        if (numbers_strict && is_digits(part) && !parse_number(part)) return std::nullopt;
        identifiers.emplace_back(part);
    }
    return identifiers;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    // Comparing equal-length digit strings by characters matches numeric order only because
    // pre-release numbers were parsed without leading zeros. In a mixed pair the number sorts
    // first, so "1" < "alpha".
    const bool a_number = is_digits(a);
    const bool b_number = is_digits(b);
    if (a_number && b_number) {
        // Without leading zeros, a longer number is a larger one.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (a_number != b_number)
        return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += '.';
        text += part;
    }
    return text;
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
    // Only one "v" is stripped, so "vv1.0.0" fails.
    if (text.starts_with('v')) text.remove_prefix(1);
    Version version;
    // The "+" is cut first because build identifiers may contain "-", as in "1.0.0+x-y".
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = parse_identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        version.build_ = std::move(*build);
        text = text.substr(0, plus);
    }
    // Example "1.2.3-rc.1+b.5": the build gives ["b","5"], then the pre-release ["rc","1"],
    // leaving core "1.2.3". Splitting at the first dash keeps "1.0.0-a-b" as the single identifier
    // "a-b".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        auto prerelease = parse_identifiers(text.substr(dash + 1), true);
        if (!prerelease) return std::nullopt;
        version.prerelease_ = std::move(*prerelease);
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto major = parse_number(core[0]);
    auto minor = parse_number(core[1]);
    auto patch = parse_number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major_ = *major;
    version.minor_ = *minor;
    version.patch_ = *patch;
    return version;
}

std::string Version::text() const {
    std::string text =
        std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
    if (!prerelease_.empty()) text += "-" + join(prerelease_);
    if (!build_.empty()) text += "+" + join(build_);
    return text;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto order =
            std::tie(a.major_, a.minor_, a.patch_) <=> std::tie(b.major_, b.minor_, b.patch_);
        order != 0) {
        return order;
    }
    // A release sorts after every pre-release of the same numbers.
    if (a.prerelease_.empty() != b.prerelease_.empty()) {
        return a.prerelease_.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    // Example: 1.0.0-alpha < 1.0.0-alpha.1 because the common identifier is equal and the shorter
    // list wins. 1.0.0-alpha.1 < 1.0.0-beta is decided at the first identifier.
    const auto common = std::min(a.prerelease_.size(), b.prerelease_.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (auto order = compare_identifier(a.prerelease_[i], b.prerelease_[i]); order != 0) {
            return order;
        }
    }
    return a.prerelease_.size() <=> b.prerelease_.size();
}

}  // namespace quinsely::updater
