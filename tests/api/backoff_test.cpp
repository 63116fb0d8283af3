/*
 * Checks the retry pause schedule and its 180 s limit, and the status phrases used in error texts.
 * Time comes from a ManualClock, whose sleeps only add up and never block. Each wait either pauses
 * and logs a warning, or it fails without pausing once the next pause would end more than 180 s
 * after the back-off was created.
 */
#include "api/backoff.hpp"

#include <gtest/gtest.h>

#include "api/status.hpp"
#include "logging/install.hpp"

namespace quinsely::api {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, PausesDoubleToTenSecondsAndGiveUpComesBeforeAPause) {
    auto capture = log::install_capture(log::Level::Warn);
    auto clock = std::make_shared<runtime::ManualClock>();
    Backoff backoff("POST /live/init", clock);
    int pauses = 0;
    Result<void> waited;
    while ((waited = backoff.wait())) ++pauses;

    // 0.5 + 1 + 2 + 4 + 8, then 10 s pauses while they still end by 180 s.
    EXPECT_EQ(pauses, 21);
    EXPECT_EQ(clock->slept(), 175500ms);
    EXPECT_EQ(waited.error().text(), "POST /live/init could not reach the server for 180s");
    std::vector<std::string> lines;
    for (const auto& record : capture.records_at(log::Level::Warn)) {
        EXPECT_EQ(record.target, "quinsely_desktop::api");
        lines.push_back(record.message);
    }
    ASSERT_EQ(lines.size(), 21u);
    const char* expected_first[] = {"500", "1000", "2000", "4000", "8000", "10000"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(lines[i],
                  fmt::format("POST /live/init failed, retrying in {}ms", expected_first[i]));
    }
    EXPECT_EQ(lines.back(), "POST /live/init failed, retrying in 10000ms");
    // Never reset: a spent back-off fails again at once.
    EXPECT_FALSE(backoff.wait());
    EXPECT_EQ(clock->slept(), 175500ms);
}

struct DeadlineCase {
    std::chrono::milliseconds age;
    bool pauses;
};

class BackoffDeadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(BackoffDeadline, FirstPauseOnlyWhenItEndsByTheDeadline) {
    auto clock = std::make_shared<runtime::ManualClock>();
    Backoff backoff("Video upload", clock);
    // Moves the clock past construction time so that the back-off's deadline is that much nearer.
    clock->advance(GetParam().age);
    auto waited = backoff.wait();
    EXPECT_EQ(waited.has_value(), GetParam().pauses);
    EXPECT_EQ(clock->slept(), GetParam().pauses ? 500ms : 0ms);
    if (!waited) {
        EXPECT_EQ(waited.error().text(), "Video upload could not reach the server for 180s");
    }
}

// The deadline includes its end point. At 179500 ms the 500 ms first pause ends exactly at 180 s
// and is taken; at 179501 ms it would end 1 ms late and is refused.
INSTANTIATE_TEST_SUITE_P(Ages, BackoffDeadline,
                         ::testing::Values(DeadlineCase{179800ms, false},
                                           DeadlineCase{179501ms, false},
                                           DeadlineCase{179500ms, true}, DeadlineCase{0ms, true}),
                         [](const auto& info) {
                             return "After" + std::to_string(info.param.age.count()) + "ms";
                         });

TEST(StatusText, StandardPhraseOrUnknown) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(403), "403 Forbidden");
    EXPECT_EQ(status_text(429), "429 Too Many Requests");
    EXPECT_EQ(status_text(511), "511 Network Authentication Required");
    // 499 has no standard phrase, so the fallback text follows the code.
    EXPECT_EQ(status_text(499), "499 <unknown status code>");
}

}  // namespace
}  // namespace quinsely::api
