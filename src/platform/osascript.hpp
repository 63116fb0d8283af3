// Running AppleScript texts through the system's "osascript" program, found on
// PATH and started directly with an argument vector (never through a shell),
// so a script text can carry any characters. Linux has no such program; tests
// put a stand-in on PATH.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace quinsely::platform {

// Long enough for System Events to answer, short enough that a hung script
// cannot hold the scanner for good.
inline constexpr std::chrono::milliseconds kOsascriptTimeout{5000};
// Output beyond this is read and dropped.
inline constexpr std::size_t kOsascriptMaxOutput = 1 << 20;

// Runs `osascript -e <script>` with standard input and standard error on
// /dev/null, and returns its standard output (raw bytes) when it exits with
// status 0. Fails when it cannot start, exits otherwise, or runs past
// `timeout` (then it and what it started are killed).
Result<std::string> run_osascript(std::string_view script,
                                  std::chrono::milliseconds timeout = kOsascriptTimeout);

}  // namespace quinsely::platform
