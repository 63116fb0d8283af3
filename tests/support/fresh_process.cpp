/*
 * Runs a body in a gtest death-test child; the parent passes only when the child exits with code
 * 0.
 */
#include "support/fresh_process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace quinsely::testing {
namespace {

[[noreturn]] void run_and_exit(const std::function<void()>& body) {
    body();
    // The child's failures are printed to its stderr, which the parent shows.
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
        const auto& part = result->GetTestPartResult(i);
        if (part.failed()) {
            std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?",
                         part.line_number(), part.message());
        }
    }
    std::fflush(nullptr);
    // _Exit skips atexit handlers and stream flushing, hence the fflush above.
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace

void in_fresh_process(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_and_exit(body), ::testing::ExitedWithCode(0), "");
}

}  // namespace quinsely::testing
