// The displays and windows the page may choose to record, as it receives them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quinsely::capture {

enum class CaptureTargetKind { Display, Window };

// "display" or "window".
std::string_view name_of(CaptureTargetKind kind);

struct CaptureTarget {
    std::string id;    // "display:N" or "window:N"
    std::string name;  // "Display N", or the window's title
    CaptureTargetKind kind = CaptureTargetKind::Display;
    std::optional<std::string> app_name;  // windows with an owning application only
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<std::string> thumbnail;  // a JPEG data URL; windows only
    friend bool operator==(const CaptureTarget&, const CaptureTarget&) = default;
};

// Keys in the order id, name, kind, appName, width, height, thumbnail; absent
// values are left out.
nlohmann::ordered_json to_page_json(const CaptureTarget& target);
nlohmann::ordered_json to_page_json(std::span<const CaptureTarget> targets);

}  // namespace quinsely::capture
