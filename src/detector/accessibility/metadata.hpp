// The detector's view of other applications on this desktop: the running
// applications from the workspace, window titles through Accessibility, and
// AppleScript (through "osascript") for front-window titles and browsers'
// front-tab URLs (a desktop without AppleScript answers the same questions its
// own way). Failures of any kind give fewer windows, never an error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detector/scanner.hpp"
#include "platform/desktop.hpp"

namespace quinsely::detector::accessibility {

// AppleScript texts. Names and identifiers from other applications are put
// inside AppleScript string literals with backslashes and double quotes
// escaped, so no name can end the literal and add script of its own.
std::string applescript_quoted(std::string_view text);
// The title of the application's front window, through System Events.
std::string front_window_script(std::string_view app_name);
inline constexpr std::string_view kSafariUrlScript =
    "tell application \"Safari\" to if (count of windows) > 0 then return URL of current tab of "
    "front window";
inline constexpr std::string_view kFirefoxUrlScript =
    "tell application \"System Events\" to tell process \"firefox\" to get value of text field 1 "
    "of toolbar 1 of front window";
// Chromium-style browsers, addressed by bundle identifier.
std::string bundle_url_script(std::string_view bundle_id);
// The front-tab script for a browser, chosen by its name; none for a browser
// known only by a name that is neither Safari nor Firefox and no bundle id.
std::optional<std::string> url_script_for(std::string_view app_name,
                                          const std::optional<std::string>& bundle_id);

// Puts the question to the desktop; its answer decoded as UTF-8 (invalid
// sequences replaced) and trimmed, or nothing when it has none (a script that
// could not run or did not exit with 0).
std::optional<std::string> ask(platform::Desktop& desktop,
                               const platform::ScriptQuestion& question);

class DesktopWindowScanner final : public WindowScanner {
  public:
    explicit DesktopWindowScanner(
        std::shared_ptr<platform::Desktop> desktop = platform::system_desktop());

    // Applications with a bundle identifier and a pid of at least 1, in the
    // workspace's order; a missing name becomes empty.
    std::vector<RunningApp> running_apps() override;
    std::vector<WindowInfo> app_windows(const RunningApp& app) override;

    // Accessibility titles (or, failing those, AppleScript's front-window
    // title); when the app is a browser, its front window carries the
    // front-tab URL and the others none.
    std::vector<WindowInfo> scan_app_windows(std::int32_t pid, const std::string& app_name,
                                             const std::optional<std::string>& bundle_id) const;

  private:
    std::shared_ptr<platform::Desktop> desktop_;
};

}  // namespace quinsely::detector::accessibility
