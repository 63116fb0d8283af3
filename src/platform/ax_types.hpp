// The vocabulary of the Accessibility interface: elements, their errors and
// attribute values ("AXRole", "AXTitle", "AXChildren", "AXWindows"…).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quinsely::platform {

// A handle to one element of a process's user interface. The handle's object
// belongs to the desktop that made the element and means something only to
// it; no handle stands for the application element itself.
class AxElement {
  public:
    // For desktops only: the element of `pid` that `handle` stands for.
    AxElement(std::int32_t pid, std::shared_ptr<const void> handle)
        : pid_(pid), handle_(std::move(handle)) {}

    std::int32_t pid() const { return pid_; }
    bool is_application() const { return handle_ == nullptr; }
    const std::shared_ptr<const void>& handle() const { return handle_; }
    friend bool operator==(const AxElement&, const AxElement&) = default;

  private:
    std::int32_t pid_;
    std::shared_ptr<const void> handle_;
};

enum class AxError {
    InvalidElement,        // the element is gone (stale)
    AttributeUnsupported,  // the element has no such attribute
    CannotComplete,        // no process answers for the element
    NotTrusted,            // the agent is not trusted for Accessibility
};
std::string_view ax_error_text(AxError error);

// Attribute values: texts, numbers, flags and lists of elements ("AXChildren",
// "AXWindows").
using AxValue = std::variant<std::string, double, bool, std::vector<AxElement>>;

}  // namespace quinsely::platform
