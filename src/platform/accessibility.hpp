// Reading other applications' user interfaces through the Accessibility
// interface: an application element per process, attribute names and values.
// Elements are handles: when the interface they stand for goes away (a window
// closes, the process quits) every read of them fails.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/desktop_model.hpp"

namespace quinsely::platform {

class AxElement {
  public:
    std::int32_t pid() const { return pid_; }
    bool is_application() const { return node_ == nullptr; }
    friend bool operator==(const AxElement&, const AxElement&) = default;

  private:
    friend class Accessibility;
    AxElement(std::int32_t pid, AxNodePtr node) : pid_(pid), node_(std::move(node)) {}
    std::int32_t pid_;
    AxNodePtr node_;  // none: the application element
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

class Accessibility {
  public:
    explicit Accessibility(std::shared_ptr<SimulatedDesktop> desktop = system_desktop());

    // Always made; whether the process exists shows on the first read.
    AxElement application(std::int32_t pid) const;
    // Also the usual liveness test: it fails for a stale element.
    std::expected<std::vector<std::string>, AxError> attribute_names(
        const AxElement& element) const;
    std::expected<AxValue, AxError> attribute(const AxElement& element,
                                              std::string_view name) const;

  private:
    std::shared_ptr<SimulatedDesktop> desktop_;
};

}  // namespace quinsely::platform
