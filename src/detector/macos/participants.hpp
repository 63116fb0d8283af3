// Reading participant names from a meeting application's Accessibility tree:
// one bounded depth-first walk per extraction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "detector/participants.hpp"
#include "platform/accessibility.hpp"

namespace quinsely::detector::macos {

inline constexpr std::size_t kNativeWalkDepth = 20;  // also per web area of a browser
inline constexpr std::size_t kSlackWalkDepth = 25;
inline constexpr unsigned kWebAreaSearchDepth = 15;

// The names one element offers (at most two: its title, then its description).
using NameExtractor = std::vector<std::string> (*)(const platform::Accessibility&,
                                                   const platform::AxElement&);

// Texts of a person role's title and description (up to its first ','), cleaned.
std::vector<std::string> person_names(const platform::Accessibility& ax,
                                      const platform::AxElement& element);
// Names in Slack's profile texts of the description, then the title; any role.
std::vector<std::string> slack_profile_names(const platform::Accessibility& ax,
                                             const platform::AxElement& element);

// Adds the names found at `element` and below to `names`, each once, element
// before children. Goes no deeper than `max_depth` and enters no further
// element once `names` holds 50 (one element may take it past that); an
// element that is no longer live is skipped with everything below it.
void walk(const platform::Accessibility& ax, const platform::AxElement& element, std::size_t depth,
          std::size_t max_depth, std::vector<std::string>& names, NameExtractor extractor);

// The participant names shown by the process's interface, in the order found.
// Never fails: what cannot be read is skipped, and a failure inside the walk
// gives an empty list.
std::vector<std::string> extract_participants(std::int32_t pid, ParticipantStrategy strategy,
                                              const platform::Accessibility& ax);

}  // namespace quinsely::detector::macos
