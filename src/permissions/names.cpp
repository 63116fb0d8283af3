/*
 * Maps the permission and capture-mode enums to and from their wire names by array position. An
 * enum's integer value is its index in the name table, so a lookup returns the found index cast to
 * the enum.
 */
#include "permissions/names.hpp"

#include <algorithm>
#include <iterator>

namespace quinsely::permissions {
namespace {
template <class E, std::size_t N>
std::optional<E> lookup(const std::string_view (&names)[N], std::string_view name) {
    // A linear search for an exact match: "camera" is found at index 1 and becomes
    // CaptureMode::Camera, while "Camera" finds nothing.
    auto found = std::ranges::find(names, name);
    if (found == std::end(names)) return std::nullopt;
    return static_cast<E>(found - std::begin(names));
}
}  // namespace

std::optional<Permission> permission_from_name(std::string_view name) {
    return lookup<Permission>(kPermissionNames, name);
}
std::optional<CaptureMode> capture_mode_from_name(std::string_view name) {
    return lookup<CaptureMode>(kCaptureModeNames, name);
}
std::string_view name_of(Permission permission) {
    // Indexes by the enum's value, which matches the table because the names are in value order.
    return kPermissionNames[static_cast<int>(permission)];
}
std::string_view name_of(CaptureMode mode) {
    return kCaptureModeNames[static_cast<int>(mode)];
}
std::string_view debug_name(Permission permission) {
    // Diagnostic names are kept apart from the JSON names but in the same order.
    static constexpr std::string_view names[] = {"Microphone", "Screen", "Accessibility"};
    return names[static_cast<int>(permission)];
}

}  // namespace quinsely::permissions
