#include "platform/screen_content.hpp"

#include <fmt/format.h>

#include "platform/simulated_desktop.hpp"
#include "platform/test_picture.hpp"

namespace quinsely::platform {
namespace {

ShareableApplication describe(const App& app) {
    return ShareableApplication{app.pid, app.name.value_or(""), app.bundle_id};
}

}  // namespace

ScreenContent::ScreenContent(std::shared_ptr<SimulatedDesktop> desktop)
    : desktop_(std::move(desktop)) {}

Result<ShareableContent> ScreenContent::shareable_content() const {
    const auto snapshot = desktop_->snapshot();
    const auto& model = snapshot->model();
    if (!model.permissions.screen_recording) return fail(std::string(kScreenRecordingNotGranted));

    ShareableContent content;
    content.displays = model.displays;
    for (const auto& window : model.windows) {
        ShareableWindow shared{window.id,    window.title,     window.layer,
                               window.frame, window.on_screen, std::nullopt};
        if (window.owner_pid) {
            if (const App* app = snapshot->app(*window.owner_pid)) {
                shared.owning_application = describe(*app);
            } else {
                shared.owning_application =
                    ShareableApplication{*window.owner_pid, window.owner_name.value_or(""), {}};
            }
        }
        content.windows.push_back(std::move(shared));
    }
    for (const auto& app : model.apps) content.applications.push_back(describe(app));
    return content;
}

bool ScreenContent::window_exists(std::uint32_t window_id) const {
    return desktop_->snapshot()->window(window_id) != nullptr;
}

Result<Image> ScreenContent::screenshot(const ContentFilter& filter, std::uint32_t width,
                                        std::uint32_t height) const {
    if (width == 0 || height == 0 || width > kMaxPictureSide || height > kMaxPictureSide) {
        return fail(fmt::format("Invalid picture size {}x{}", width, height));
    }
    const auto snapshot = desktop_->snapshot();
    if (!snapshot->model().permissions.screen_recording) {
        return fail(std::string(kScreenRecordingNotGranted));
    }
    bool blank = false;
    if (filter.kind == ContentFilter::Kind::Window) {
        const Window* window = snapshot->window(filter.id);
        if (!window) return fail(std::string(kContentUnavailable));
        blank = window->blank;
    } else {
        const Display* display = snapshot->display(filter.id);
        if (!display) return fail(std::string(kContentUnavailable));
        blank = display->blank;
    }
    Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    draw_test_picture(image.bgra, width, height, std::size_t{width} * 4, 0, filter.id, blank);
    return image;
}

}  // namespace quinsely::platform
