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
#include <vector>

#include "platform/ax_types.hpp"
#include "platform/desktop.hpp"

namespace quinsely::platform {

class Accessibility {
  public:
    explicit Accessibility(std::shared_ptr<Desktop> desktop = system_desktop());

    // Always made; whether the process exists shows on the first read.
    AxElement application(std::int32_t pid) const;
    // Also the usual liveness test: it fails for a stale element.
    std::expected<std::vector<std::string>, AxError> attribute_names(
        const AxElement& element) const;
    std::expected<AxValue, AxError> attribute(const AxElement& element,
                                              std::string_view name) const;

  private:
    std::shared_ptr<Desktop> desktop_;
};

}  // namespace quinsely::platform
