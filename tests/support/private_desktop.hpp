// A private desktop for running the agent's executable: an X server on a free
// display, a session bus of its own (so the single-instance rule meets only
// the agents of this test), private XDG folders, and a tray when asked.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <functional>

#include "support/process.hpp"
#include "support/wait.hpp"

namespace quinsely::testing {

using Env = std::map<std::string, std::optional<std::string>>;

struct XWindow {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
};

// How often a wait polls the desktop: each look may start a helper program.
inline constexpr std::chrono::milliseconds kDesktopPollPace{20};

class PrivateDesktop {
  public:
    PrivateDesktop();
    ~PrivateDesktop();

    const std::filesystem::path& root() const { return root_; }
    // The address of this desktop's session bus.
    const std::string& bus_address() const { return bus_address_; }
    // The environment of a program on this desktop, with `extra` on top.
    Env env(Env extra = {}) const;
    // Starts an XEmbed tray (trayer) along the bottom edge.
    void start_tray();

    // The mapped windows whose name matches the regular expression `name`.
    std::vector<XWindow> visible_windows(const std::string& name) const;
    // Runs xdotool on this display; false when it fails.
    bool xdotool(const std::vector<std::string>& args) const;
    // The window that has the keyboard focus; empty when none can be read.
    std::string focused_window() const;
    // Asks the window to close as its close button does (WM_DELETE_WINDOW).
    bool request_close(const std::string& window_id) const;

  private:
    std::filesystem::path root_;
    std::string display_;
    std::string bus_address_;
    std::unique_ptr<ChildProcess> x_server_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> tray_;
};

}  // namespace quinsely::testing
