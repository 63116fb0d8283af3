// What the screen-capture platform offers: the shareable content (displays,
// windows and their applications), content filters that pick one display or
// one window, still pictures of a filter's content, and the window list's
// question whether a window still exists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "platform/desktop.hpp"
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

// The simulated desktop's own record; its `blank` flag only matters to captures.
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

class ScreenContent {
  public:
    // Largest picture side the platform renders.
    static constexpr std::uint32_t kMaxPictureSide = 8192;

    explicit ScreenContent(std::shared_ptr<SimulatedDesktop> desktop = system_desktop());

    // Fails with `kScreenRecordingNotGranted` without screen recording.
    Result<ShareableContent> shareable_content() const;
    // The window list still holds the window (on screen or not). Needs no permission.
    bool window_exists(std::uint32_t window_id) const;
    // The filter's content scaled to width × height. Fails without screen
    // recording, for content that is gone and for sizes of 0 or above the maximum.
    Result<Image> screenshot(const ContentFilter& filter, std::uint32_t width,
                             std::uint32_t height) const;

  private:
    std::shared_ptr<SimulatedDesktop> desktop_;
};

}  // namespace quinsely::platform
