// The simulated desktop's shareable content and pictures: the model's
// records, and the test picture in place of the screen.
#include "platform/simulated/simulated_desktop.hpp"
#include "platform/test_picture.hpp"

namespace quinsely::platform {
namespace {

// Copies the app's pid and bundle id; an app without a name is described with an empty string.
ShareableApplication describe(const App& app) {
    return ShareableApplication{app.pid, app.name.value_or(""), app.bundle_id};
}

}  // namespace

Result<ShareableContent> SimulatedDesktop::shareable_content() {
    // One snapshot serves the permission check, the windows and the apps, so all three come from
    // the same model even if another thread installs a new one meanwhile.
    const auto snapshot = this->snapshot();
    const auto& model = snapshot->model();
    // Without screen recording permission the listing fails outright instead of returning empty
    // content.
    if (!model.permissions.screen_recording) return fail(std::string(kScreenRecordingNotGranted));

    ShareableContent content;
    content.displays = model.displays;
    for (const auto& window : model.windows) {
        ShareableWindow shared{window.id,    window.title,     window.layer,
                               window.frame, window.on_screen, std::nullopt};
        // A window without an owner pid keeps no owning application; an owner pid that matches no
        // app still gets an application built from the window's own owner name and an empty bundle
        // id.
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
    // Every app of the model is listed, including apps that own no window.
    for (const auto& app : model.apps) content.applications.push_back(describe(app));
    return content;
}

bool SimulatedDesktop::window_exists(std::uint32_t window_id) {
    return snapshot()->window(window_id) != nullptr;
}

Result<Image> SimulatedDesktop::screenshot(const ContentFilter& filter, std::uint32_t width,
                                           std::uint32_t height) {
    const auto snapshot = this->snapshot();
    if (!snapshot->model().permissions.screen_recording) {
        return fail(std::string(kScreenRecordingNotGranted));
    }
    bool blank = false;
    // Only the Window kind looks up windows; any other kind is looked up as a display id.
    if (filter.kind == ContentFilter::Kind::Window) {
        const Window* window = snapshot->window(filter.id);
        if (!window) return fail(std::string(kContentUnavailable));
        blank = window->blank;
    } else {
        const Display* display = snapshot->display(filter.id);
        if (!display) return fail(std::string(kContentUnavailable));
        blank = display->blank;
    }
    // The picture is tightly packed BGRA with four bytes per pixel: 1920 x 1080 gives 8,294,400
    // bytes. It is drawn as frame index 0, the index a stream's first picture uses.
    Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    draw_test_picture(image.bgra, width, height, std::size_t{width} * 4, 0, filter.id, blank);
    return image;
}

}  // namespace quinsely::platform
