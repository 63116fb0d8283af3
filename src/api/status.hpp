// HTTP status codes as the agent writes them in messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quinsely::api {

// The standard reason phrase of a status code, none for codes without one.
std::optional<std::string_view> reason_phrase(long code);

// "404 Not Found"; "499 <unknown status code>" for a code without a phrase.
std::string status_text(long code);

}  // namespace quinsely::api
