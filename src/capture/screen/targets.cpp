/*
 * Lists the displays and windows that can be recorded, builds and parses "kind:number" target
 * identifiers, finds a chosen identifier again, and makes JPEG data-URL thumbnails.
 * get_capture_targets fetches the shareable content once and adds the displays first, with
 * pictures of the named ones taken one by one. It then keeps the windows is_listed accepts and
 * takes their pictures through a few workers that claim indices from a shared counter, so the
 * pictures come back in the windows' order. Each picture goes through filter_thumbnail, which asks
 * for a shrunken screenshot and encodes it on the runtime's blocking pool. resolve_capture_target
 * fetches the content afresh, so a target that went away after the listing fails there.
 */
#include "capture/screen/targets.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "capture/screen/content_filter.hpp"
#include "logging/log.hpp"
#include "runtime/task.hpp"
#include "util/base64.hpp"
#include "util/geometry.hpp"
#include "util/jpeg.hpp"

namespace quinsely::capture::screen {
namespace {

// The log target keeps the name the log's readers filter on (the agent's first platform).
constexpr const char* kTarget = "quinsely_desktop::capture::macos::targets";

// Digits accumulate in 64 bits and the range is checked after each digit, so nothing can wrap:
// "4294967295" gives 4294967295, while "4294967296" fails at its last digit. A lone "+" leaves an
// empty text and fails; a second sign or a space fails as a non-digit.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

Result<platform::ShareableContent> fetch_content(const platform::ScreenContent& screen) {
    return context(screen.shareable_content(), "Failed to get shareable content");
}

// The pictures of `windows` in their order, at most `kMaxThumbnailsInFlight`
// in progress at a time.
std::vector<std::optional<std::string>> thumbnails_in_order(
    const std::vector<const platform::ShareableWindow*>& windows, runtime::Runtime& runtime,
    const platform::ScreenContent& screen) {
    // Each slot is written only by the worker that claimed its index, so the vector needs no lock;
    // a slot whose worker threw stays empty.
    std::vector<std::optional<std::string>> pictures(windows.size());
    // next++ gives each index to exactly one worker; an index past the end only tells that worker
    // to stop.
    std::atomic<std::size_t> next{0};
    // The workers use this frame's state: they are joined on every way out,
    // also when starting one of them throws. A worker that panicked only
    // costs the picture it was taking.
    struct Workers {
        std::vector<runtime::JoinHandle<void>> handles;
        ~Workers() {
            for (auto& handle : handles) (void)handle.join();
        }
    } workers;
    // No more workers than windows: 3 windows start 3 workers, and no windows start none and give
    // an empty result.
    const auto worker_count = std::min(kMaxThumbnailsInFlight, windows.size());
    for (std::size_t w = 0; w < worker_count; ++w) {
        // The lambda captures this frame by reference, which is why every way out must join the
        // workers before the frame ends.
        workers.handles.push_back(runtime.spawn(
            [&] {
                // With 10 windows and 6 workers, the six claim 0 to 5 and whichever finishes first
                // claims 6, so one slow screenshot does not hold up the rest.
                for (std::size_t i = next++; i < windows.size(); i = next++) {
                    pictures[i] = window_thumbnail(*windows[i], runtime, screen);
                }
            },
            "quinsely-thumbnails"));
    }
    // Joining before the return makes every slot final; clearing the handles afterwards keeps the
    // destructor from joining them a second time.
    for (auto& handle : workers.handles) (void)handle.join();
    workers.handles.clear();
    return pictures;
}

// The page shows the name: a window that gives no picture says so there.
std::string listed_window_name(const platform::ShareableWindow& window) {
    // The title is read without a check: only windows that is_listed accepted come here, and it
    // requires a non-empty title.
    if (window.on_screen) return *window.title;
    // A window titled "Notes" that is not on screen is listed as "Notes (not shown: gives no
    // picture)".
    return fmt::format("{} {}", *window.title, kGivesNoPicture);
}

}  // namespace

std::string target_id(CaptureTargetKind kind, std::uint32_t number) {
    return fmt::format("{}:{}", name_of(kind), number);
}

Result<ParsedTargetId> parse_target_id(std::string_view id) {
    // Only the first ':' splits, so "window:1:2" keeps "1:2" as its number text and fails; the
    // kind is not checked here, so ":5" gives an empty kind and 5.
    const auto colon = id.find(':');
    if (colon == std::string_view::npos)
        return fail(fmt::format("Invalid target ID format: {}", id));
    const auto number_text = id.substr(colon + 1);
    const auto number = parse_decimal_u32(number_text);
    if (!number) return fail(fmt::format("Invalid target ID number: {}", number_text));
    return ParsedTargetId{std::string(id.substr(0, colon)), *number};
}

std::uint32_t whole_points(double points) {
    // Any comparison with NaN is false, so this one test turns zero, negatives and NaN into 0.
    if (!(points > 0)) return 0;
    // 4294967296.0 is 2^32, the first value that no longer fits; below it the cast cuts toward
    // zero, so 99.9 gives 99.
    if (points >= 4294967296.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(points);
}

bool is_listed(const platform::ShareableWindow& window, std::int32_t own_pid) {
    if (!window.title || window.title->empty()) return false;
    if (window.layer != 0) return false;
    // A desktop that tells no window's geometry (Wayland) gives an empty frame:
    // its windows are listed by title alone.
    const bool geometry_unknown = window.frame == platform::Rect{};
    // A side of 99.9 points becomes 99, below the minimum of 100, so that window is not offered.
    if (!geometry_unknown && (whole_points(window.frame.height) < kMinListedWindowSide ||
                              whole_points(window.frame.width) < kMinListedWindowSide)) {
        return false;
    }
    // A window with no owning application is listed, since there is no process to compare with
    // own_pid.
    return !window.owning_application || window.owning_application->pid != own_pid;
}

Result<ResolvedTarget> resolve_capture_target(std::string_view id,
                                              const platform::ScreenContent& screen) {
    // Parsing comes first, so a malformed identifier fails without a platform call.
    auto parsed = parse_target_id(id);
    if (!parsed) return std::unexpected(parsed.error());
    auto content = fetch_content(screen);
    if (!content) return std::unexpected(content.error());

    if (parsed->kind == "window") {
        const auto& windows = content->windows;
        const auto found =
            std::ranges::find(windows, parsed->number, &platform::ShareableWindow::id);
        if (found == windows.end()) return fail(fmt::format("Window {} not found", parsed->number));
        std::optional<std::int32_t> owner;
        if (found->owning_application) owner = found->owning_application->pid;
        auto width = whole_points(found->frame.width);
        auto height = whole_points(found->frame.height);
        // This falls back only when a side came out as 0 and some display exists. It uses the
        // first display in the platform's order, which need not be the one showing the window;
        // with no displays the zeros stay.
        if ((width == 0 || height == 0) && !content->displays.empty()) {
            // A window of unknown size is recorded at its display's size; its
            // pictures are scaled in keeping their shape.
            width = content->displays.front().width;
            height = content->displays.front().height;
        }
        return ResolvedTarget{
            filter_for_window(*found), CaptureTargetKind::Window, found->id, width, height, owner};
    }
    if (parsed->kind == "display") {
        const auto& displays = content->displays;
        const auto found =
            std::ranges::find(displays, parsed->number, &platform::ShareableDisplay::id);
        if (found == displays.end())
            return fail(fmt::format("Display {} not found", parsed->number));
        return ResolvedTarget{filter_for_display(*found),
                              CaptureTargetKind::Display,
                              found->id,
                              found->width,
                              found->height,
                              std::nullopt};
    }
    return fail(fmt::format("Unknown target type: {}", parsed->kind));
}

std::optional<std::string> thumbnail_data_url(const platform::Image& image) {
    // Bytes per row at 4 a pixel, packed with no padding; widening to size_t before multiplying
    // keeps a large width from overflowing.
    const std::size_t row = std::size_t{image.width} * 4;
    // Width 0 is ruled out before the division by row. Dividing rather than multiplying avoids
    // overflow: 320×180 needs 230400 bytes, and 230399 bytes hold only 179 whole rows, so that
    // picture is refused.
    if (image.width == 0 || image.height == 0 || image.bgra.size() / row < image.height) {
        return std::nullopt;
    }
    auto jpeg =
        util::encode_jpeg_bgrx(image.bgra, image.width, image.height, row, kThumbnailJpegQuality);
    if (!jpeg) return std::nullopt;
    return std::string(kThumbnailPrefix) + util::base64_encode(*jpeg);
}

namespace {

// The JPEG data URL of a screenshot of `filter`, at most the thumbnail width.
std::optional<std::string> filter_thumbnail(const platform::ContentFilter& filter,
                                            std::uint32_t width, std::uint32_t height,
                                            std::string_view kind, std::uint32_t id,
                                            runtime::Runtime& runtime,
                                            const platform::ScreenContent& screen) {
    // The platform is asked for the fitted size directly, so the encoder only sees a picture at
    // most kThumbnailMaxWidth wide.
    const auto size = util::fit_to_width(width, height, kThumbnailMaxWidth);
    // Screenshots never show the cursor.
    auto image = screen.screenshot(filter, size.width, size.height);
    if (!image) {
        // A failed screenshot is logged at debug level only and costs just this picture; the
        // listing still succeeds.
        QLOG_DEBUG(kTarget, "Thumbnail of {} {} failed: {}", kind, id, image.error().text());
        return std::nullopt;
    }
    // Encoding is CPU work: keep it off the runtime's tasks.
    auto encoded =
        runtime
            .spawn_blocking([image = std::move(*image)] { return thumbnail_data_url(image); },
                            "quinsely-thumbnail-encode")
            .join();
    // A failed join costs only this picture; otherwise the encoder's own result, which may be
    // none, is passed on.
    if (!encoded) return std::nullopt;
    return std::move(*encoded);
}

}  // namespace

std::optional<std::string> window_thumbnail(const platform::ShareableWindow& window,
                                            runtime::Runtime& runtime,
                                            const platform::ScreenContent& screen) {
    return filter_thumbnail(filter_for_window(window), whole_points(window.frame.width),
                            whole_points(window.frame.height), "window", window.id, runtime,
                            screen);
}

Result<std::vector<CaptureTarget>> get_capture_targets(bool thumbnails, runtime::Runtime& runtime,
                                                       const platform::ScreenContent& screen) {
    // One fetch serves both displays and windows, so the listing is a single snapshot.
    auto content = fetch_content(screen);
    if (!content) return std::unexpected(content.error());

    std::vector<CaptureTarget> targets;
    for (const auto& display : content->displays) {
        // A monitor the platform names is a real one: it gets its name and,
        // like a window, a picture to choose it by.
        const bool named = !display.name.empty();
        std::optional<std::string> picture;
        // Display pictures are taken one after another on this thread, not through the windows'
        // workers.
        if (named && thumbnails) {
            picture = filter_thumbnail(filter_for_display(display), display.width, display.height,
                                       "display", display.id, runtime, screen);
        }
        targets.push_back(
            CaptureTarget{.id = target_id(CaptureTargetKind::Display, display.id),
                          .name = named ? display.name : fmt::format("Display {}", display.id),
                          .kind = CaptureTargetKind::Display,
                          .width = display.width,
                          .height = display.height,
                          .thumbnail = std::move(picture)});
    }
    // Counted before any windows are appended, for the log line below.
    const auto display_count = targets.size();

    const std::int32_t own_pid = ::getpid();
    // Pointers into content->windows stay valid, since content lives until the return and is not
    // changed.
    std::vector<const platform::ShareableWindow*> listed;
    for (const auto& window : content->windows) {
        if (is_listed(window, own_pid)) listed.push_back(&window);
    }
    // Without thumbnails this still holds one empty slot per listed window, so pictures[i] below
    // stays in range.
    std::vector<std::optional<std::string>> pictures(listed.size());
    if (thumbnails) pictures = thumbnails_in_order(listed, runtime, screen);

    for (std::size_t i = 0; i < listed.size(); ++i) {
        const auto& window = *listed[i];
        std::optional<std::string> app_name;
        if (window.owning_application) app_name = window.owning_application->name;
        // The size is the frame's in whole points, without the display fallback
        // resolve_capture_target uses, so a window of unknown geometry is listed as 0×0.
        targets.push_back(CaptureTarget{.id = target_id(CaptureTargetKind::Window, window.id),
                                        .name = listed_window_name(window),
                                        .kind = CaptureTargetKind::Window,
                                        .app_name = std::move(app_name),
                                        .width = whole_points(window.frame.width),
                                        .height = whole_points(window.frame.height),
                                        .thumbnail = std::move(pictures[i])});
    }
    QLOG_INFO(kTarget, "Found {} displays and {} windows to capture", display_count, listed.size());
    return targets;
}

}  // namespace quinsely::capture::screen
