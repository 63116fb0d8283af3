// The permission and capture-mode names that the page sends.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace quinsely::permissions {

enum class Permission { Microphone = 0, Screen = 1, Accessibility = 2 };
enum class CaptureMode { Screen = 0, Camera = 1, Audio = 2 };

// JSON names, in value order.
inline constexpr std::string_view kPermissionNames[] = {"microphone", "screen", "accessibility"};
inline constexpr std::string_view kCaptureModeNames[] = {"screen", "camera", "audio"};

// Exact, case-sensitive lookups.
std::optional<Permission> permission_from_name(std::string_view name);
std::optional<CaptureMode> capture_mode_from_name(std::string_view name);
std::string_view name_of(Permission permission);
std::string_view name_of(CaptureMode mode);
// The diagnostic name ("Microphone", "Screen", "Accessibility").
std::string_view debug_name(Permission permission);

}  // namespace quinsely::permissions
