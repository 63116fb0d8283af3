// The page bridge: the script every page of a shell window gets before its own
// scripts run (top frame only). It defines the one global `window.__QUINSELY__`
// through which the page reaches the agent; see the README's "Page bridge".
#pragma once

#include <string>
#include <string_view>

namespace quinsely::shell::gtk {

// The custom URI scheme that carries the page's requests to the agent.
inline constexpr std::string_view kIpcScheme = "quinsely-ipc";

// The script text.
std::string_view bridge_script();

// A script that hands `event` with its JSON payload to the bridge's listeners,
// but only while the page's origin is still `origin` (so an event never reaches
// a document that replaced the one it was meant for).
std::string dispatch_script(std::string_view origin, std::string_view event,
                            std::string_view payload_json);

}  // namespace quinsely::shell::gtk
