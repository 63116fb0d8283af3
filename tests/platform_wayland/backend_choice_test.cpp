// Which backend a process takes, from its environment and whether an X
// display answers.
#include <gtest/gtest.h>

#include <map>

#include "platform/desktop.hpp"

namespace quinsely::platform {
namespace {

// One case: its name becomes the test's name, `env` is all the environment the chooser can see,
// and `x_display` is what the X display check answers.
struct ChoiceCase {
    const char* name;
    std::map<std::string, std::string> env;
    bool x_display;
    PlatformChoice expected;
};

class BackendChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(BackendChoice, FollowsTheSessionAndTheOverride) {
    const auto& c = GetParam();
    // Counts calls to the X display check, so the Wayland cases can show the check was never made.
    int display_asked = 0;
    const auto chosen = choose_platform(
        [&](std::string_view name) -> std::optional<std::string> {
            // A missing variable answers nullopt; a variable that is present answers its value,
            // even when that value is empty.
            auto found = c.env.find(std::string(name));
            if (found == c.env.end()) return std::nullopt;
            return found->second;
        },
        [&] {
            ++display_asked;
            return c.x_display;
        });
    EXPECT_EQ(chosen.choice, c.expected);
    // Every choice, forced or detected, must come with a reason.
    EXPECT_FALSE(chosen.reason.empty());
    if (c.expected == PlatformChoice::Wayland) {
        EXPECT_EQ(display_asked, 0) << "a Wayland session never asks for an X display";
    }
}

// Order of precedence the cases pin down: QUINSELY_SIMULATED_DESKTOP beats QUINSELY_PLATFORM,
// which beats the session's variables. "x11" and "linux" both give Linux. An unknown
// QUINSELY_PLATFORM such as "mir" falls back to choosing by session.
const ChoiceCase kCases[] = {
    {"WaylandDisplayBeatsXwayland",
     {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
     true,
     PlatformChoice::Wayland},
    {"SessionTypeWayland", {{"XDG_SESSION_TYPE", "wayland"}}, true, PlatformChoice::Wayland},
    {"EmptyWaylandDisplayIsNoSession", {{"WAYLAND_DISPLAY", ""}}, true, PlatformChoice::Linux},
    {"X11Session", {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, true, PlatformChoice::Linux},
    {"NothingAnswers", {}, false, PlatformChoice::Simulated},
    {"ForcedX11OnWayland",
     {{"WAYLAND_DISPLAY", "wayland-0"}, {"QUINSELY_PLATFORM", "x11"}},
     true,
     PlatformChoice::Linux},
    {"LinuxStaysANameForX11",
     {{"WAYLAND_DISPLAY", "wayland-0"}, {"QUINSELY_PLATFORM", "linux"}},
     true,
     PlatformChoice::Linux},
    {"ForcedWayland", {{"QUINSELY_PLATFORM", "wayland"}}, true, PlatformChoice::Wayland},
    {"ForcedSimulated",
     {{"WAYLAND_DISPLAY", "wayland-0"}, {"QUINSELY_PLATFORM", "simulated"}},
     true,
     PlatformChoice::Simulated},
    {"SimulatedFileBeatsAll",
     {{"QUINSELY_SIMULATED_DESKTOP", "/x.json"}, {"QUINSELY_PLATFORM", "wayland"}},
     true,
     PlatformChoice::Simulated},
    {"UnknownNameChoosesBySession",
     {{"QUINSELY_PLATFORM", "mir"}, {"WAYLAND_DISPLAY", "wayland-1"}},
     true,
     PlatformChoice::Wayland},
};

// Each case's name must be unique and use only letters, digits and underscores, or gtest rejects
// it.
INSTANTIATE_TEST_SUITE_P(Cases, BackendChoice, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quinsely::platform
