// Links "quinsely://auth?token=…" hand the agent its service token.
#pragma once

#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace quinsely {

// Listens for "deep-link://new-url" (payload: JSON array of link texts) for the
// life of the application.
void listen_for_deep_links(const shell::AppHandle& app);

// Handles one delivery's payload: empty or not an array of strings is ignored.
void on_deep_link_event(const shell::AppHandle& app, std::string_view payload_json);

// Stores the first "token" of a "quinsely://auth" link in `AppState` and emits
// "auth-token" with it; any other link is only logged.
void handle_deep_link(const shell::AppHandle& app, std::string_view link);

// The link as the log shows it, from the same parse that finds the token: its
// parts as the reader read them, the value of every "token" parameter
// replaced whole by "***", control characters escaped. A link that does not
// parse (and so gives no token) is shown through `mask_token`.
std::string loggable_link(std::string_view link);

// The raw link text with the value of every "token" parameter replaced by
// "***", looked for after the first "?" or "#".
std::string mask_token(std::string_view link);

}  // namespace quinsely
