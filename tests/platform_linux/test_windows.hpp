// Test windows on an X server, owned by a child process of the test: a red
// window with a white bar moving across it, an unmapped window and a dock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace quinsely::platform {

inline constexpr int kWindowX = 40;
inline constexpr int kWindowY = 50;
inline constexpr int kWindowWidth = 320;
inline constexpr int kWindowHeight = 240;

struct TestWindows {
    pid_t owner = -1;
    std::uint32_t shown = 0;
    std::uint32_t hidden = 0;
    std::uint32_t dock = 0;
};

// In the forked child: makes the windows on `display_name`, writes their
// three ids to `report` and paints until killed.
[[noreturn]] void run_window_owner(const std::string& display_name, int report);

// Forks the owner and waits for its windows; `owner` stays -1 when it failed.
TestWindows start_window_owner(const std::string& display_name);
// Kills the owner, which takes its windows along.
void stop_window_owner(TestWindows& windows);

}  // namespace quinsely::platform
