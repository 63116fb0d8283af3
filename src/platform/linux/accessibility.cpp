// Not read yet: every application answers "no tree" and no question is
// answered, so the detector sees no windows through this path.
#include "platform/linux/accessibility.hpp"

namespace quinsely::platform::linux_desktop {

LinuxAccessibility::LinuxAccessibility() = default;
LinuxAccessibility::~LinuxAccessibility() = default;

std::expected<std::vector<std::string>, AxError> LinuxAccessibility::attribute_names(
    const AxElement&) {
    return std::unexpected(AxError::CannotComplete);
}

std::expected<AxValue, AxError> LinuxAccessibility::attribute(const AxElement&, std::string_view) {
    return std::unexpected(AxError::CannotComplete);
}

Result<std::string> LinuxAccessibility::answer(const ScriptQuestion&) {
    return fail("This desktop does not answer questions about other applications yet");
}

}  // namespace quinsely::platform::linux_desktop
