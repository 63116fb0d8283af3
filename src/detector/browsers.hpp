// Recognising web browsers by their application name.
#pragma once

#include <array>
#include <string_view>

namespace quinsely::detector {

// Lowercase words of which any one, found anywhere in the lowercased name,
// marks an application as a browser. Deliberately loose: a false positive only
// costs a URL lookup, a miss loses every meeting held in that browser.
inline constexpr std::array<std::string_view, 39> kBrowserWords{
    "chrome",       "chromium",    "edge",         "brave",       "arc",      "opera",
    "vivaldi",      "firefox",     "zen",          "librewolf",   "waterfox", "safari",
    "atlas",        "comet",       "perplexity",   "sigma",       "orion",    "qutebrowser",
    "duckduckgo",   "tor browser", "maxthon",      "seamonkey",   "falkon",   "epiphany",
    "gnome web",    "iridium",     "cent browser", "naver whale", "yandex",   "sleipnir",
    "avast secure", "avg secure",  "wavebox",      "polypane",    "sizzy",    "stack",
    "sidekick",     "servo",       "ladybird"};

// True when the name, lowercased (full Unicode, root locale), contains a browser word.
bool is_browser_app(std::string_view app_name);

}  // namespace quinsely::detector
