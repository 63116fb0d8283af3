// Running part of a test in a fresh copy of the test process, for code that
// fills process-wide once-only cells (web app URL, media engine).
#pragma once

#include <functional>

namespace quinsely::testing {

// Runs `body` in a re-executed copy of the test program (gtest's threadsafe
// death-test style) and expects it to pass; the child's failures are printed
// on its standard error, which the parent shows.
void in_fresh_process(const std::function<void()>& body);

}  // namespace quinsely::testing
