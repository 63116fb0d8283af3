// A simulated desktop described by a JSON file that both the agent's platform
// layer and the osascript stand-in read, with the stand-in first on PATH, so a
// test sees Accessibility and AppleScript agree. Rewriting the file changes
// both at once. One per test: it sets PATH and QUINSELY_SIMULATED_DESKTOP for
// the process while it lives.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/simulated/simulated_desktop.hpp"

namespace quinsely::testing {

class DesktopFile {
  public:
    explicit DesktopFile(const nlohmann::json& desktop);
    ~DesktopFile();
    DesktopFile(const DesktopFile&) = delete;
    DesktopFile& operator=(const DesktopFile&) = delete;

    // Replaces the file (renamed into place, as a running agent expects).
    void write(const nlohmann::json& desktop);
    // Reloads the file whenever it changed.
    const std::shared_ptr<platform::SimulatedDesktop>& desktop() const { return desktop_; }
    const std::filesystem::path& folder() const { return folder_; }

    // The build's osascript stand-in (tools/osascript).
    static std::filesystem::path stand_in_folder();
    static bool stand_in_built();

  private:
    std::filesystem::path folder_;
    std::filesystem::path file_;
    std::string old_path_;
    std::optional<std::string> old_desktop_;
    std::optional<std::string> old_state_;
    std::shared_ptr<platform::SimulatedDesktop> desktop_;
};

}  // namespace quinsely::testing
