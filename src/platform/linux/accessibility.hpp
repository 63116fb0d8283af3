// What the Linux desktop reads from other applications' user interfaces
// (AT-SPI) in the Accessibility vocabulary ("AXRole", "AXTitle",
// "AXChildren", "AXWindows"…), and its answers to the detector's questions
// about front windows and browsers' front tabs.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "platform/ax_types.hpp"
#include "platform/desktop.hpp"

namespace quinsely::platform::linux_desktop {

class LinuxAccessibility {
  public:
    LinuxAccessibility();
    ~LinuxAccessibility();
    LinuxAccessibility(const LinuxAccessibility&) = delete;
    LinuxAccessibility& operator=(const LinuxAccessibility&) = delete;

    std::expected<std::vector<std::string>, AxError> attribute_names(const AxElement& element);
    std::expected<AxValue, AxError> attribute(const AxElement& element, std::string_view name);
    // The front window's title or the browser's front-tab URL of the question's process.
    Result<std::string> answer(const ScriptQuestion& question);
};

}  // namespace quinsely::platform::linux_desktop
