// The Linux desktop backend: displays and windows of an X server (Xorg
// sessions and XWayland windows) through Xlib and RandR, running applications
// from the windows' owners and their desktop entries, captures through
// GStreamer (`ximagesrc` for pictures, `pulsesrc` for system audio and the
// microphone of the sound server), Accessibility through AT-SPI, and the
// desktop's own settings and URL handlers through GIO.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/desktop.hpp"

namespace quinsely::platform {

namespace x11 {
class XConnection;
}
namespace linux_desktop {
class LinuxAccessibility;
}

// True when an X server answers at $DISPLAY.
bool x_display_reachable();

class LinuxDesktop final : public Desktop {
  public:
    // The desktop of the X display `name` (none: $DISPLAY). Fails when no X
    // server answers there.
    static Result<std::shared_ptr<LinuxDesktop>> open(std::optional<std::string> name = {});
    ~LinuxDesktop() override;
    LinuxDesktop(const LinuxDesktop&) = delete;
    LinuxDesktop& operator=(const LinuxDesktop&) = delete;

    // The X display's name (":0").
    const std::string& display_name() const;

    std::string_view backend_name() const override { return "linux"; }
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

  private:
    explicit LinuxDesktop(std::unique_ptr<x11::XConnection> x);

    std::unique_ptr<x11::XConnection> x_;
    std::unique_ptr<linux_desktop::LinuxAccessibility> accessibility_;
};

}  // namespace quinsely::platform
