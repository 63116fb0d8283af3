/*
 * ScreenContent forwards each query to the shared Desktop. Only screenshot adds a check of its
 * own: the requested size is validated before the desktop is asked.
 */
#include "platform/screen_content.hpp"

#include <fmt/format.h>

namespace quinsely::platform {

ScreenContent::ScreenContent(std::shared_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}

Result<ShareableContent> ScreenContent::shareable_content() const {
    return desktop_->shareable_content();
}

bool ScreenContent::window_exists(std::uint32_t window_id) const {
    return desktop_->window_exists(window_id);
}

Result<Image> ScreenContent::screenshot(const ContentFilter& filter, std::uint32_t width,
                                        std::uint32_t height) const {
    // Worked example: 8192×1 passes, while 0×600 or 8193×100 fails here without reaching the
    // desktop.
    if (width == 0 || height == 0 || width > kMaxPictureSide || height > kMaxPictureSide) {
        return fail(fmt::format("Invalid picture size {}x{}", width, height));
    }
    return desktop_->screenshot(filter, width, height);
}

}  // namespace quinsely::platform
