// What keeps the main window on its app: which navigations the view may make,
// and the page of its own it shows while the app's address cannot be reached.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quinsely::shell::gtk {

enum class NavigationVerdict {
    Load,         // the app's own origin, or content without an origin of its own
    OpenOutside,  // another web origin the user asked for: the user's browser shows it
    Refuse,
};

// `user_initiated`: a click or key press of the user started the navigation.
// The agent's own link schemes are always refused here: a navigation does not
// tell which frame asked, so the user's clicks on them are taken in the top
// frame itself (`link_click_script`).
// Navigations of frames and of the whole page look alike here: another web
// origin without the user is let through, for frames; the main frame's
// response from another origin is refused where responses are decided.
NavigationVerdict judge_navigation(std::string_view app_origin, std::string_view target,
                                   bool user_initiated,
                                   const std::vector<std::string>& deep_link_schemes);

// The pause before the next attempt after `failures` failed loads in a row:
// 1 s, doubling, at most 30 s.
std::chrono::seconds retry_delay(unsigned failures);

// The window's own page while `address` cannot be reached.
std::string unreachable_page(std::string_view address, std::string_view reason,
                             std::chrono::seconds next_attempt);

}  // namespace quinsely::shell::gtk
