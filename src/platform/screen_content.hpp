// What the screen-capture platform offers: the shareable content (displays,
// windows and their applications), content filters that pick one display or
// one window, still pictures of a filter's content, and the window list's
// question whether a window still exists.
#pragma once

#include <cstdint>
#include <memory>

#include "error/error.hpp"
#include "platform/desktop.hpp"
#include "platform/screen_types.hpp"

namespace quinsely::platform {

class ScreenContent {
  public:
    // Largest picture side the platform renders.
    static constexpr std::uint32_t kMaxPictureSide = 8192;

    explicit ScreenContent(std::shared_ptr<Desktop> desktop = system_desktop());

    // Fails with `kScreenRecordingNotGranted` without screen recording.
    Result<ShareableContent> shareable_content() const;
    // The window list still holds the window (on screen or not). Needs no permission.
    bool window_exists(std::uint32_t window_id) const;
    // The filter's content scaled to width × height. Fails without screen
    // recording, for content that is gone and for sizes of 0 or above the maximum.
    Result<Image> screenshot(const ContentFilter& filter, std::uint32_t width,
                             std::uint32_t height) const;

  private:
    std::shared_ptr<Desktop> desktop_;
};

}  // namespace quinsely::platform
