// How long the AT-SPI reader leaves a misbehaving application alone, on a
// clock the test moves.
#include "platform/linux/atspi_pauses.hpp"

#include <gtest/gtest.h>

namespace quinsely::platform::atspi {
namespace {

using namespace std::chrono_literals;

class Pauses : public ::testing::Test {
  protected:
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>(false);
    ApplicationPauses pauses{clock};
    const std::string app = ":1.42";
};

TEST_F(Pauses, ABrokenBoundPausesAtOnceAndDoublesWhileItKeepsFailing) {
    EXPECT_FALSE(pauses.paused(app));
    pauses.failed(app, "lists more than 200 windows");
    EXPECT_TRUE(pauses.paused(app));
    EXPECT_EQ(pauses.pause_of(app), 30s);
    // A failure while paused changes nothing.
    clock->advance(10s);
    pauses.failed(app, "lists more than 200 windows");
    EXPECT_EQ(pauses.pause_of(app), 30s);
    clock->advance(20s);
    EXPECT_FALSE(pauses.paused(app));
    // Failing again right after the pause: twice as long, and so on up to the longest.
    const std::vector<std::chrono::seconds> expected{60s, 120s, 240s, 480s, 960s, 960s};
    for (const auto pause : expected) {
        pauses.failed(app, "lists more than 200 windows");
        EXPECT_EQ(pauses.pause_of(app), pause);
        clock->advance(pause);
        EXPECT_FALSE(pauses.paused(app));
    }
    // An application that behaved for a pause's length starts again from the first.
    clock->advance(960s);
    pauses.failed(app, "lists more than 200 windows");
    EXPECT_EQ(pauses.pause_of(app), 30s);
}

// A busy application answers late now and then; a frozen one answers nothing.
TEST_F(Pauses, OnlyTimeoutsInARowOverASilenceOfASecondAndAHalfPause) {
    pauses.timed_out(app);
    EXPECT_FALSE(pauses.paused(app)) << "one late answer is load, not a fault";
    clock->advance(2s);
    pauses.answered(app);
    pauses.timed_out(app);
    EXPECT_FALSE(pauses.paused(app)) << "it answered in between";
    clock->advance(1s);
    pauses.timed_out(app);
    EXPECT_FALSE(pauses.paused(app)) << "silent for only a second";
    clock->advance(500ms);
    pauses.timed_out(app);
    EXPECT_TRUE(pauses.paused(app));
    EXPECT_EQ(pauses.pause_of(app), 30s);
    // Another application is read as usual.
    EXPECT_FALSE(pauses.paused(":1.43"));
    // Still silent right after its pause: twice as long.
    clock->advance(30s);
    EXPECT_FALSE(pauses.paused(app));
    pauses.timed_out(app);
    clock->advance(1500ms);
    pauses.timed_out(app);
    EXPECT_EQ(pauses.pause_of(app), 60s);
}

TEST_F(Pauses, AnApplicationThatLeftTheBusIsForgotten) {
    pauses.failed(app, "does not answer");
    pauses.keep_only({":1.43"});
    EXPECT_FALSE(pauses.paused(app));
}

}  // namespace
}  // namespace quinsely::platform::atspi
