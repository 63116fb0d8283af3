// The Wayland desktop backend: displays from the compositor's outputs;
// windows from wlroots' foreign-toplevel list where the compositor offers it,
// else from AT-SPI's application frames; captures through the ScreenCast
// portal (the system's picker on the first capture, its restore token after);
// sound, Accessibility and URL handlers as on the X11 desktop.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.hpp"

namespace quinsely::platform::linux_desktop {
class LinuxAccessibility;
}

namespace quinsely::platform::wayland {

class Compositor;

// A Wayland session: $WAYLAND_DISPLAY set, or the session says so.
bool wayland_session(const std::function<std::optional<std::string>(std::string_view)>& env);

class WaylandDesktop final : public Desktop {
  public:
    // The desktop of the compositor at $WAYLAND_DISPLAY; `state_dir` keeps the
    // picker's choice. Fails when no compositor answers.
    static Result<std::shared_ptr<WaylandDesktop>> open(std::filesystem::path state_dir);
    ~WaylandDesktop() override;
    WaylandDesktop(const WaylandDesktop&) = delete;
    WaylandDesktop& operator=(const WaylandDesktop&) = delete;

    std::string_view backend_name() const override { return "wayland"; }
    Result<ShareableContent> shareable_content() override;
    bool window_exists(std::uint32_t window_id) override;
    Result<Image> screenshot(const ContentFilter& filter, std::uint32_t width,
                             std::uint32_t height) override;
    std::unique_ptr<StreamSource> stream_source(const ContentFilter& filter,
                                                const StreamConfiguration& configuration) override;
    std::vector<RunningApplication> running_applications() override;
    bool activate(std::int32_t pid) override;
    std::expected<std::vector<std::string>, AxError> ax_attribute_names(
        const AxElement& element) override;
    std::expected<AxValue, AxError> ax_attribute(const AxElement& element,
                                                 std::string_view name) override;
    Result<std::string> answer(const ScriptQuestion& question) override;
    MicrophoneAuthorization microphone_authorization() override;
    void request_microphone_access(std::function<void(bool granted)> completion) override;
    bool screen_recording_granted() override;
    void request_screen_recording() override;
    bool accessibility_trusted(bool prompt) override;
    Result<void> open_url(const std::string& url) override;
    void set_parent_window(std::string handle) override;

    // One window as this desktop knows it.
    struct WindowRecord {
        std::uint32_t id = 0;
        std::string title;
        std::optional<std::int32_t> pid;
        std::optional<std::string> app_id;
        std::optional<std::string> app_name;
        bool active = false;
        bool on_screen = true;
    };
    std::vector<WindowRecord> windows();

  private:
    WaylandDesktop(std::unique_ptr<Compositor> compositor, std::filesystem::path state_dir);
    std::uint32_t accessible_window_id(std::int32_t pid, const std::string& title);

    std::unique_ptr<Compositor> compositor_;
    std::filesystem::path state_dir_;
    std::unique_ptr<linux_desktop::LinuxAccessibility> accessibility_;
    std::mutex parent_mutex_;  // guards the parent window's handle
    std::string parent_window_;
    std::mutex ids_mutex_;  // guards the ids of AT-SPI's windows
    std::vector<std::pair<std::pair<std::int32_t, std::string>, std::uint32_t>> accessible_ids_;
};

}  // namespace quinsely::platform::wayland
