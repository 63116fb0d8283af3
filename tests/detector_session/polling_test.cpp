/*
 * Tests ParticipantPolling's cadence and name filtering with a scripted reader and a recording
 * sender, on a clock the test moves. Each test calls poll_participants with a PollContext and the
 * fixture's single PollState. It then checks how many readings happened and which single event, if
 * any, the last reading sent. The rules checked are these: the first step after a reset reads at
 * once, and later readings wait 10 s from the last poll. Only unseen names are reported, and a new
 * resource or a fresh state reports every name again.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "detector/session.hpp"

namespace quinsely::detector {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Scripted readings and every live event sent, on a clock the test moves.
class Polling : public ::testing::Test {
  protected:
    // The first event's timestamp, 1700000000000, is this clock's starting time in milliseconds;
    // each advance adds to it.
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>(false);
    std::vector<std::string> shown;  // what the process shows at the next reading
    int readings = 0;
    std::vector<std::tuple<std::string, std::string, json>> sent;
    ParticipantPolling polling{
        clock,
        [this](std::int32_t pid, ParticipantStrategy strategy) {
            EXPECT_EQ(pid, 501);
            EXPECT_EQ(strategy, ParticipantStrategy::Native);
            ++readings;
            return shown;
        },
        [this](const std::string& token, const std::string& resource, const json& body) {
            sent.emplace_back(token, resource, body);
        }};
    PollState state;

    // The defaults give a readable context; passing std::nullopt as the pid gives a context with
    // no process to read.
    PollContext context(std::string resource = "res-1", std::optional<std::int32_t> pid = 501) {
        return {std::move(resource), "token-1", pid, ParticipantStrategy::Native};
    }
    // The names of the last event, or none when no event was sent since `before`.
    std::optional<std::vector<std::string>> event_since(std::size_t before) const {
        if (sent.size() == before) return std::nullopt;
        // Two or more new events since `before` fail the test, because each reading sends at most
        // one event.
        EXPECT_EQ(sent.size(), before + 1) << "one event per reading";
        return std::get<2>(sent.back())["participants"].get<std::vector<std::string>>();
    }
    using Names = std::vector<std::string>;
};

TEST_F(Polling, ReportsOnlyNewNamesAtMostEveryTenSeconds) {
    shown = {"Ada", "Bob"};
    polling.poll_participants(context(), state);
    ASSERT_EQ(sent.size(), 1u) << "the first step after a reset reads at once";
    const auto& [token, resource, body] = sent[0];
    EXPECT_EQ(token, "token-1");
    EXPECT_EQ(resource, "res-1");
    // The keys come out sorted because nlohmann::json's default object type is an ordered map.
    EXPECT_EQ(body.dump(),
              R"({"participants":["Ada","Bob"],"resourceId":"res-1","timestamp":1700000000000,)"
              R"("type":"participantsUpdate"})");

    // The names already seen are left out and the repeated one is counted once, so only two names
    // are new.
    shown = {"Bob", "Cy", "Cy", "Ada", "Dee"};
    // 9999 ms is 1 ms short of the 10 s interval, so this step reads nothing.
    clock->advance(9999ms);
    polling.poll_participants(context(), state);
    EXPECT_EQ(readings, 1) << "not due before 10 s";
    clock->advance(1ms);
    polling.poll_participants(context(), state);
    EXPECT_EQ(readings, 2);
    EXPECT_EQ(event_since(1), (Names{"Cy", "Dee"})) << "known names and repeats are left out";
    // 1700000000000 plus the 10000 ms that have passed.
    EXPECT_EQ(std::get<2>(sent.back())["timestamp"], 1'700'000'010'000u);

    // A reading with nothing new sends nothing but still restarts the wait.
    clock->advance(10s);
    // The interval is measured from this reading even though it sends nothing, so the next reading
    // is due 10 s later, not 9 s.
    polling.poll_participants(context(), state);
    EXPECT_EQ(readings, 3);
    EXPECT_EQ(event_since(2), std::nullopt);
    shown = {"Eve"};
    clock->advance(9s);
    polling.poll_participants(context(), state);
    EXPECT_EQ(readings, 3);
    clock->advance(1s);
    polling.poll_participants(context(), state);
    EXPECT_EQ(event_since(2), (Names{"Eve"}));
}

TEST_F(Polling, ANewResourceReadsAtOnceAndReportsEveryNameAgain) {
    shown = {"Ada", "Bob"};
    polling.poll_participants(context("res-1"), state);
    clock->advance(1s);
    // A different resource id reads at once, only 1 s after the last poll, and forgets the names
    // seen under res-1.
    polling.poll_participants(context("res-2"), state);
    EXPECT_EQ(readings, 2);
    EXPECT_EQ(event_since(1), (Names{"Ada", "Bob"}));
    EXPECT_EQ(std::get<1>(sent.back()), "res-2");
    EXPECT_EQ(std::get<2>(sent.back())["resourceId"], "res-2");

    // The polling thread resets the state when the context goes away.
    state = PollState{};
    polling.poll_participants(context("res-2"), state);
    EXPECT_EQ(event_since(2), (Names{"Ada", "Bob"}));
}

// A page that shows no names yet (still building its tree) is read again
// soon; once a name was found, the usual cadence holds.
TEST_F(Polling, ReadsAgainSoonUntilTheFirstNamesAreFound) {
    polling.poll_participants(context(), state);
    EXPECT_EQ(readings, 1);
    // This shorter retry applies only while no name has ever been found; 1 ms short of it, nothing
    // is read.
    clock->advance(ParticipantPolling::kFirstNamesRetry - 1ms);
    polling.poll_participants(context(), state);
    EXPECT_EQ(readings, 1);
    clock->advance(1ms);
    shown = {"Ada"};
    polling.poll_participants(context(), state);
    EXPECT_EQ(readings, 2);
    EXPECT_EQ(event_since(0), (Names{"Ada"}));
    shown = {};
    // After the first name the shorter retry no longer applies, even though the next reading would
    // show no names.
    clock->advance(ParticipantPolling::kFirstNamesRetry);
    polling.poll_participants(context(), state);
    EXPECT_EQ(readings, 2) << "a name was found: back to every 10 s";
}

TEST_F(Polling, WithoutAProcessTheStepOnlyCountsAsAPoll) {
    shown = {"Ada"};
    // With no pid nothing is read, yet last_poll is set, so the 10 s wait starts from this step.
    polling.poll_participants(context("res-1", std::nullopt), state);
    EXPECT_EQ(readings, 0);
    EXPECT_TRUE(state.last_poll.has_value());
    clock->advance(5s);
    polling.poll_participants(context(), state);
    EXPECT_EQ(readings, 0) << "the wait started with the step without a process";
    clock->advance(5s);
    polling.poll_participants(context(), state);
    EXPECT_EQ(event_since(0), (Names{"Ada"}));
}

}  // namespace
}  // namespace quinsely::detector
