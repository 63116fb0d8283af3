// Participant names as meeting applications show them: which way to read them
// for a platform, and the rules that tell a person's name from the interface
// texts around it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quinsely::detector {

enum class ParticipantStrategy {
    Native = 0,         // the meeting application's own window tree
    Browser = 1,        // the web areas of a browser
    SlackProfiles = 2,  // Slack's "View profile" texts
};

ParticipantStrategy strategy_for(std::string_view platform, std::string_view app_name);

// Accessibility roles whose texts may be a person's name.
inline constexpr std::array<std::string_view, 5> kPersonRoles{"AXCell", "AXGroup", "AXImage",
                                                              "AXButton", "AXStaticText"};
// Words in a trailing parenthesis that mark a role, not a name (ASCII case ignored).
inline constexpr std::array<std::string_view, 8> kRoleWords{
    "host", "co-host", "cohost", "guest", "you", "me", "organizer", "presenter"};
// Lower-cased texts that are interface labels, never names.
inline constexpr std::array<std::string_view, 23> kInterfaceWords{
    "me",        "end",       "you",        "pin",        "mute",        "chat",
    "more",      "share",     "leave",      "close",      "unpin",       "unmute",
    "camera",    "screen",    "record",     "settings",   "minimize",    "maximize",
    "reactions", "spotlight", "raise hand", "lower hand", "participants"};
// Lower-cased parts of interface texts.
inline constexpr std::array<std::string_view, 8> kInterfacePhrases{
    "waiting",  "start video", "stop video",   "turn on",
    "turn off", "raise hand",  "view profile", "participant"};

inline constexpr std::size_t kMaxParticipants = 50;
inline constexpr std::size_t kMinNameLength = 2;   // characters
inline constexpr std::size_t kMaxNameLength = 50;  // characters

// The person's name in an interface text: without a trailing role in
// parentheses ("Jane Doe (Host)"), or the name in parentheses after "You" or
// "Me"; none for interface labels, numbers, mostly punctuation, or lengths
// outside 2..50 characters.
std::optional<std::string> normalize_person_name(std::string_view text);

// The name in one of Slack's profile texts ("Jane Doe View profile",
// "View Jane Doe's profile", "View James' profile"), not cleaned further.
std::optional<std::string> slack_profile_name(std::string_view text);

}  // namespace quinsely::detector
