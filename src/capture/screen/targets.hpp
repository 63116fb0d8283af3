// Capture targets on the screen-capture platform: listing the displays and
// windows the page may record (with small pictures of the windows), the text
// form of a target identifier, and finding a chosen target again when a
// capture starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/target.hpp"
#include "error/error.hpp"
#include "platform/screen_content.hpp"

namespace quinsely::runtime {
class Runtime;
}

namespace quinsely::capture::screen {

inline constexpr std::uint32_t kThumbnailMaxWidth = 320;
inline constexpr int kThumbnailJpegQuality = 75;
inline constexpr std::size_t kMaxThumbnailsInFlight = 6;
// Smaller windows (either side, in whole points) are not offered.
inline constexpr std::uint32_t kMinListedWindowSide = 100;
inline constexpr std::string_view kThumbnailPrefix = "data:image/jpeg;base64,";

// What a capture start needs of the chosen display or window.
// Follows the name of a listed window that is not shown (hidden, minimised,
// unmapped): its capture would get no picture.
inline constexpr std::string_view kGivesNoPicture = "(not shown: gives no picture)";

struct ResolvedTarget {
    platform::ContentFilter filter;
    CaptureTargetKind kind = CaptureTargetKind::Display;
    std::uint32_t id = 0;  // the display or window ID of the identifier
    // The source size: the display's, or the window frame's in whole points.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The process of a window's owning application; never set for a display.
    std::optional<std::int32_t> owner_pid;
};

struct ParsedTargetId {
    std::string kind;  // as given, not checked here
    std::uint32_t number = 0;
    friend bool operator==(const ParsedTargetId&, const ParsedTargetId&) = default;
};

// "display:N" or "window:N".
std::string target_id(CaptureTargetKind kind, std::uint32_t number);

// Splits at the first ':'. The number is decimal digits only (an optional
// leading '+', leading zeros allowed) within 32 bits unsigned; anything else,
// spaces included, fails with "Invalid target ID number: {number text}"; a
// text without ':' fails with "Invalid target ID format: {id}".
Result<ParsedTargetId> parse_target_id(std::string_view id);

// A frame side in points cut toward zero to a whole number: negative (and
// NaN) gives 0, values past the 32-bit range the largest one.
std::uint32_t whole_points(double points);

// Whether the listing offers `window`: a non-empty title, layer 0, both sides
// at least `kMinListedWindowSide`, and not owned by the process `own_pid`.
bool is_listed(const platform::ShareableWindow& window, std::int32_t own_pid);

// Finds the target again in a fresh look at the shareable content. The
// listing's window conditions do not apply: any window the platform knows
// resolves. Errors: those of `parse_target_id`, "Failed to get shareable
// content: …", "Window {} not found", "Display {} not found", "Unknown target
// type: {}" (checked only after the content was fetched).
Result<ResolvedTarget> resolve_capture_target(
    std::string_view id, const platform::ScreenContent& screen = platform::ScreenContent());

// A BGRA picture as a JPEG data URL; none when the picture is incomplete or
// cannot be encoded.
std::optional<std::string> thumbnail_data_url(const platform::Image& image);

// A picture of the window at most `kThumbnailMaxWidth` wide, as a JPEG data
// URL; none when the screenshot or the encoding fails. Encodes on the
// runtime's blocking pool.
std::optional<std::string> window_thumbnail(
    const platform::ShareableWindow& window, runtime::Runtime& runtime,
    const platform::ScreenContent& screen = platform::ScreenContent());

// Every display, then the windows `is_listed` offers (excluding this
// process's own), each in the platform's order; with `thumbnails`, windows
// carry their pictures (at most `kMaxThumbnailsInFlight` taken at once).
// Fails only when the shareable content cannot be fetched.
Result<std::vector<CaptureTarget>> get_capture_targets(
    bool thumbnails, runtime::Runtime& runtime,
    const platform::ScreenContent& screen = platform::ScreenContent());

}  // namespace quinsely::capture::screen
