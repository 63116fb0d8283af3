// The page bridge: the script every page of a shell window gets before its own
// scripts run (top frame only). It defines the one global `window.__QUINSELY__`
// through which the page reaches the agent; see the README's "Page bridge".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quinsely::shell::gtk {

// The custom URI scheme that carries the page's requests to the agent.
inline constexpr std::string_view kIpcScheme = "quinsely-ipc";

// The script text.
std::string_view bridge_script();

// The script world, message handler and script that take the user's clicks on
// the agent's own links in the top frame. The script runs in a world of its
// own (the page's scripts cannot see or call its handler) and is injected
// into the top frame only, so a frame's link never reaches it; it sends
// {"href", "origin"} for a trusted click on a link of one of `schemes`.
inline constexpr std::string_view kLinkWorld = "quinsely-links";
inline constexpr std::string_view kLinkHandler = "quinselyLink";
std::string link_click_script(const std::vector<std::string>& schemes);

// A script that hands `event` with its JSON payload to the bridge's listeners,
// but only while the page's origin is still `origin` (so an event never reaches
// a document that replaced the one it was meant for).
std::string dispatch_script(std::string_view origin, std::string_view event,
                            std::string_view payload_json);

}  // namespace quinsely::shell::gtk
