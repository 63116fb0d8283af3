// The values the screen-capture platform deals in: what can be shared
// (displays, windows and their applications), the filters that pick one of
// them, and still pictures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_model.hpp"

namespace quinsely::platform {

// The failure texts of the platform, for callers that compare them.
inline constexpr std::string_view kScreenRecordingNotGranted =
    "Screen recording is not permitted for this application";
inline constexpr std::string_view kContentUnavailable =
    "The content to capture is no longer available";

// One display (nothing excluded) or one window on its own.
struct ContentFilter {
    enum class Kind { Display, Window };
    Kind kind = Kind::Display;
    std::uint32_t id = 0;

    static ContentFilter display(std::uint32_t display_id) { return {Kind::Display, display_id}; }
    static ContentFilter window(std::uint32_t window_id) { return {Kind::Window, window_id}; }
    friend bool operator==(const ContentFilter&, const ContentFilter&) = default;
};

struct ShareableApplication {
    std::int32_t pid = 0;
    std::string name;  // empty when the system knows none
    std::optional<std::string> bundle_id;
    friend bool operator==(const ShareableApplication&, const ShareableApplication&) = default;
};

// A display record; its `blank` flag only matters to simulated captures.
using ShareableDisplay = Display;

struct ShareableWindow {
    std::uint32_t id = 0;
    std::optional<std::string> title;
    std::int32_t layer = 0;
    Rect frame;  // points; fractions possible
    bool on_screen = true;
    std::optional<ShareableApplication> owning_application;
};

// Off-screen windows and desktop windows included, in the system's order.
struct ShareableContent {
    std::vector<ShareableDisplay> displays;
    std::vector<ShareableWindow> windows;
    std::vector<ShareableApplication> applications;
};

// A still picture: opaque BGRA, rows of width × 4 bytes without padding.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgra;
};

}  // namespace quinsely::platform
