/*
 * Tells names from interface texts for participant extraction. strategy_for picks how a platform's
 * names are read. normalize_person_name cleans one text into a name or rejects it, and
 * slack_profile_name takes the name out of Slack's profile phrases. The helpers above them do the
 * shared role stripping, label checks and trimming.
 */
#include "detector/participants.hpp"

#include <algorithm>

#include "detector/browsers.hpp"
#include "util/lowercase.hpp"
#include "util/unicode_text.hpp"

namespace quinsely::detector {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Only ASCII letters are folded; every other byte must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_role_word(std::string_view text) {
    return std::ranges::any_of(
        kRoleWords, [&](std::string_view word) { return equals_ignoring_ascii_case(text, word); });
}

// "Jane Doe (Host)" → "Jane Doe"; "You (Jane Doe)" → "Jane Doe". Only the
// last parenthesis counts.
std::string_view without_role(std::string_view text) {
    if (!text.ends_with(')')) return text;
    const auto open = text.rfind('(');
    if (open == std::string_view::npos) return text;
    // The length leaves out the "(" and the final ")": for "Jane Doe (Host)", open is 9 and inner
    // is "Host".
    const auto inner = util::trim_whitespace(text.substr(open + 1, text.size() - open - 2));
    const auto outer = util::trim_whitespace(text.substr(0, open));
    // Role words are tested first, so "Me (Host)" yields "Me", which normalize_person_name then
    // rejects as an interface word.
    if (is_role_word(inner)) return outer;
    if (equals_ignoring_ascii_case(outer, "you") || equals_ignoring_ascii_case(outer, "me"))
        return inner;
    return text;
}

bool is_interface_text(std::string_view text) {
    const std::string lowered = util::to_lowercase(text);
    // Labels must match the whole lowercased text, while phrases match anywhere inside it, so a
    // longer label containing "stop video" still counts.
    if (std::ranges::find(kInterfaceWords, lowered) != kInterfaceWords.end()) return true;
    return std::ranges::any_of(kInterfacePhrases, [&](std::string_view phrase) {
        return lowered.find(phrase) != std::string::npos;
    });
}

// The trimmed text between `prefix_length` bytes and `suffix_length` bytes
// from the end; none when nothing is left.
std::optional<std::string> trimmed_middle(std::string_view text, std::size_t prefix_length,
                                          std::size_t suffix_length) {
    // Requires prefix_length + suffix_length <= text.size(); the size checks in slack_profile_name
    // guarantee it.
    const auto middle = util::trim_whitespace(
        text.substr(prefix_length, text.size() - prefix_length - suffix_length));
    if (middle.empty()) return std::nullopt;
    return std::string(middle);
}

}  // namespace

ParticipantStrategy strategy_for(std::string_view platform, std::string_view app_name) {
    // Slack is checked before the browser test, so Slack running in a browser still reads profile
    // texts.
    if (platform == "slack") return ParticipantStrategy::SlackProfiles;
    if (is_browser_app(app_name)) return ParticipantStrategy::Browser;
    return ParticipantStrategy::Native;
}

std::optional<std::string> normalize_person_name(std::string_view text) {
    // The text is trimmed both before and after the role is removed, since the part left of "("
    // keeps its trailing space.
    const auto name = util::trim_whitespace(without_role(util::trim_whitespace(text)));
    const auto counts = util::count_characters(name);
    if (counts.scalars < kMinNameLength || counts.scalars > kMaxNameLength) return std::nullopt;
    // Any ASCII digit rejects the text, for example "Room 2".
    if (std::ranges::any_of(name, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // Mostly punctuation or symbols ("...", "•••") is not a name.
    if (2 * counts.alphabetic < counts.non_whitespace) return std::nullopt;
    if (is_interface_text(name)) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> slack_profile_name(std::string_view text) {
    constexpr std::string_view kTrailing = " View profile";
    constexpr std::string_view kView = "View ";
    constexpr std::string_view kPossessive = "'s profile";
    constexpr std::string_view kBarePossessive = "' profile";

    if (text.size() < 5) return std::nullopt;
    // " View profile" is 13 bytes. A blank name before it falls through to the "View " forms.
    if (text.size() >= 13 && text.ends_with(kTrailing)) {
        if (auto name = trimmed_middle(text, 0, kTrailing.size())) return name;
    }
    if (!text.starts_with(kView)) return std::nullopt;
    const std::size_t rest = text.size() - kView.size();
    // The minimums 10 and 9 are the suffix lengths, so the suffix never overlaps "View ". "View
    // Jane Doe's profile" gives "Jane Doe".
    if (rest >= 10 && text.ends_with(kPossessive)) {
        return trimmed_middle(text, kView.size(), kPossessive.size());
    }
    if (rest >= 9 && text.ends_with(kBarePossessive)) {
        return trimmed_middle(text, kView.size(), kBarePossessive.size());
    }
    return std::nullopt;
}

}  // namespace quinsely::detector
