// What the Linux desktop reads from other applications' user interfaces
// (AT-SPI) in the Accessibility vocabulary ("AXRole", "AXTitle",
// "AXChildren", "AXWindows"…), and its answers to the detector's questions
// about front windows and browsers' front tabs.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "platform/ax_types.hpp"
#include "platform/desktop.hpp"

namespace quinsely::platform::atspi {
class Reader;
struct Node;
}  // namespace quinsely::platform::atspi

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

  private:
    std::expected<std::shared_ptr<const atspi::Node>, AxError> node_of(
        const AxElement& element) const;

    std::shared_ptr<atspi::Reader> reader_;
};

}  // namespace quinsely::platform::linux_desktop
