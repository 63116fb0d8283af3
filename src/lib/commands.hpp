// The native command table: the commands the page may invoke, how their
// arguments are decoded, and on which thread each runs.
#pragma once

#include <span>
#include <string_view>

#include "shell/app.hpp"

namespace quinsely {

// The refusal of `set_auth_token` for an empty token; the stored token stays.
inline constexpr std::string_view kEmptyAuthToken =
    "The auth token is empty, so it was not set: sign in again to get one";

// Main: on the main thread, answered before the handler returns. Async: a
// task of the asynchronous runtime. Preview: the preview's own worker, one
// call after another in arrival order (a newer seek supersedes an older one).
enum class CommandThread { Main, Async, Preview };

struct CommandInfo {
    std::string_view name;
    CommandThread thread;
};

// All sixteen commands, in table order.
std::span<const CommandInfo> command_table();

// The shell's command handler: false for a name outside the table (exact,
// case-sensitive); otherwise the invocation is answered, at once for "main"
// commands, from a task of the asynchronous runtime for "async" ones, from the
// preview worker for "preview" ones.
bool handle_command(shell::Invocation& invocation);

}  // namespace quinsely
