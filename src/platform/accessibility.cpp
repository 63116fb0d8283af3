/*
 * Forwards Accessibility reads to a shared `Desktop`, adding only the application element and the
 * error texts.
 */
#include "platform/accessibility.hpp"

namespace quinsely::platform {

std::string_view ax_error_text(AxError error) {
    switch (error) {
        case AxError::InvalidElement:
            return "the element is no longer valid";
        case AxError::AttributeUnsupported:
            return "the attribute is not supported";
        case AxError::CannotComplete:
            return "the application did not answer";
        case AxError::NotTrusted:
            return "the process is not trusted for Accessibility";
    }
    // Reached only by an `AxError` value outside the enum.
    return "unknown Accessibility error";
}

Accessibility::Accessibility(std::shared_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}

AxElement Accessibility::application(std::int32_t pid) const {
    // A null handle marks the application element, which is what `is_application` tests. No
    // process lookup happens here, so an unknown pid fails only on the first read.
    return AxElement(pid, nullptr);
}

std::expected<std::vector<std::string>, AxError> Accessibility::attribute_names(
    const AxElement& element) const {
    return desktop_->ax_attribute_names(element);
}

std::expected<AxValue, AxError> Accessibility::attribute(const AxElement& element,
                                                         std::string_view name) const {
    return desktop_->ax_attribute(element, name);
}

}  // namespace quinsely::platform
