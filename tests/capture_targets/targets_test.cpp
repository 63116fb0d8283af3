/*
 * Tests the screen capture-target code against a SimulatedDesktop: which displays and windows are
 * listed, how sizes are cut to whole points, the thumbnails, the parsing and resolving of
 * "kind:number" ids, the content filters and the raising of an owning app. Each CaptureTargetsTest
 * starts with a fresh SimulatedDesktop built from example_desktop and wrapped in a ScreenContent.
 * Listing and thumbnail calls also take the fixture's Runtime. Thumbnails are checked by decoding
 * them with GLib's base64 and TurboJPEG, then comparing their size and colours with a screenshot
 * taken at the same size.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "capture/screen/content_filter.hpp"
#include "capture/screen/targets.hpp"
#include "capture/screen/window.hpp"
#include "logging/install.hpp"
#include "platform/simulated/simulated_desktop.hpp"
#include "runtime/task.hpp"
#include "util/geometry.hpp"
#include "util/json.hpp"

namespace quinsely::capture::screen {
namespace {

using platform::ContentFilter;
using platform::Rect;
using platform::Window;

// pixels decoded as four bytes each (B, G, R, padding), rows packed with no gaps, so bgrx.size()
// is width × height × 4.
struct DecodedJpeg {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bgrx;
};

// Unpacks a thumbnail data URL back into pixels.
std::optional<DecodedJpeg> decode_thumbnail(const std::string& url) {
    // A string without the thumbnail prefix gives nullopt before any decoding.
    if (!url.starts_with(kThumbnailPrefix)) return std::nullopt;
    const auto base64 = url.substr(kThumbnailPrefix.size());
    gsize length = 0;
    // Both buffers are freed by their unique_ptrs on every return path, including the two early
    // nullopt returns.
    std::unique_ptr<guchar, decltype(&g_free)> jpeg(g_base64_decode(base64.c_str(), &length),
                                                    &g_free);
    std::unique_ptr<void, decltype(&tjDestroy)> decoder(tjInitDecompress(), &tjDestroy);
    DecodedJpeg out;
    int subsampling = 0, colorspace = 0;
    // Reads only the header first, to learn the size needed for the pixel buffer. A bad header
    // gives nullopt.
    if (tjDecompressHeader3(decoder.get(), jpeg.get(), length, &out.width, &out.height,
                            &subsampling, &colorspace) != 0) {
        return std::nullopt;
    }
    out.bgrx.resize(std::size_t(out.width) * out.height * 4);
    // A pitch of 0 means rows of width × 4 bytes. TJPF_BGRX puts the bytes in the same order as
    // platform::Image's BGRA, so a channel swap in the encoder would show up as a large
    // difference.
    if (tjDecompress2(decoder.get(), jpeg.get(), length, out.bgrx.data(), out.width, 0, out.height,
                      TJPF_BGRX, 0) != 0) {
        return std::nullopt;
    }
    return out;
}

// Mean difference per colour byte between a decoded picture and a BGRA one.
double mean_difference(const DecodedJpeg& decoded, const platform::Image& image) {
    double total = 0;
    std::size_t count = 0;
    // Steps one pixel at a time and compares only bytes 0–2, so alpha and the padding byte never
    // count. Example: one pixel 10,20,30 against 12,20,27 gives (2+0+3)/3 ≈ 1.67.
    for (std::size_t i = 0; i < image.bgra.size(); i += 4) {
        for (std::size_t c = 0; c < 3; ++c) {
            total += std::abs(int(decoded.bgrx[i + c]) - int(image.bgra[i + c]));
            ++count;
        }
    }
    return total / count;
}

// Every window from this helper sits at 10,20. Only its size, title, owner and layer vary, and the
// layer defaults to 0.
Window window(std::uint32_t id, std::optional<std::string> title, double width, double height,
              std::optional<std::int32_t> owner = std::nullopt, std::int32_t layer = 0) {
    return Window{.id = id,
                  .title = std::move(title),
                  .layer = layer,
                  .frame = {10, 20, width, height},
                  .owner_pid = owner};
}

// A desktop of two displays and windows of every kind the listing sorts out.
platform::DesktopModel example_desktop() {
    // Per the listing test, only 10, 16, 18, 19 and 20 are listed. 11 has an empty title and 12
    // none, 13 is on layer 25, 14 is under 100 wide and 15 under 100 high, and 17 is owned by this
    // process.
    platform::DesktopModel model;
    model.displays = {{.id = 1, .width = 1920, .height = 1080},
                      {.id = 7, .width = 2560, .height = 1440}};
    model.apps = {{.pid = 501, .name = "zoom.us"}, {.pid = ::getpid(), .name = "Quinsely"}};
    model.windows = {
        window(10, "Zoom Meeting", 640, 481, 501),
        window(11, "", 800, 600, 501),
        window(12, std::nullopt, 800, 600, 501),
        window(13, "Menu bar", 1920, 24, std::nullopt, 25),
        window(14, "Narrow", 99.9, 500),
        window(15, "Flat", 500, 99.99),
        window(16, "Exactly", 100, 100),
        window(17, "Quinsely", 800, 600, ::getpid()),
        window(18, "Off screen", 321, 200, 999),
        window(19, "Tall", 320, 20000),
        window(20, "Odd", 101.7, 101.2, 501),
    };
    // Index 8 is window 18. The app list has no pid 999, so its name comes from owner_name, and it
    // is marked off screen.
    model.windows[8].owner_name = "ghostd";
    model.windows[8].on_screen = false;
    return model;
}

// Each test gets its own desktop, so remove_window and update calls never carry over to another
// test.
class CaptureTargetsTest : public ::testing::Test {
  protected:
    std::shared_ptr<platform::SimulatedDesktop> desktop_ =
        std::make_shared<platform::SimulatedDesktop>(example_desktop());
    platform::ScreenContent screen_{desktop_};
    runtime::Runtime runtime_;
};

// Window 20's 101.7 × 101.2 is listed as 101 × 101. Window 16 has no owner and so has no appName
// key. Window 18's name gains a suffix saying it is not shown.
TEST_F(CaptureTargetsTest, ListsDisplaysThenTheOfferedWindows) {
    auto targets = get_capture_targets(false, runtime_, screen_);
    ASSERT_TRUE(targets) << targets.error().text();
    EXPECT_EQ(
        util::compact(to_page_json(*targets)),
        R"([{"id":"display:1","name":"Display 1","kind":"display","width":1920,"height":1080},)"
        R"({"id":"display:7","name":"Display 7","kind":"display","width":2560,"height":1440},)"
        R"({"id":"window:10","name":"Zoom Meeting","kind":"window","appName":"zoom.us",)"
        R"("width":640,"height":481},)"
        R"({"id":"window:16","name":"Exactly","kind":"window","width":100,"height":100},)"
        // A window that is not shown says that it gives no picture.
        R"x({"id":"window:18","name":"Off screen (not shown: gives no picture)","kind":"window",)x"
        R"("appName":"ghostd",)"
        R"("width":321,"height":200},)"
        R"({"id":"window:19","name":"Tall","kind":"window","width":320,"height":20000},)"
        R"({"id":"window:20","name":"Odd","kind":"window","appName":"zoom.us",)"
        R"("width":101,"height":101}])");
}

// Going by the table, a window is listed only if both sides are at least 100 (99.999 fails, and
// negatives and NaN fail) or the frame is entirely zero. It also needs a non-empty title (a single
// space counts), layer 0, and an owner other than own.
TEST_F(CaptureTargetsTest, WindowsAreOfferedByTitleLayerSizeAndOwner) {
    const std::int32_t own = 4242;
    struct Case {
        Window window;
        bool listed;
    };
    const Case cases[] = {
        {window(1, "Doc", 100, 100), true},
        {window(1, "Doc", 100, 100, own + 1), true},
        {window(1, "Doc", 100.99, 5000.5), true},
        {window(1, "Doc", 99.999, 100), false},
        {window(1, "Doc", 100, 99.999), false},
        {window(1, "Doc", -400, 300), false},
        {window(1, "Doc", 300, -1e9), false},
        {window(1, "Doc", NAN, 300), false},
        {window(1, "Doc", 1e15, 1e15), true},
        {window(1, "", 300, 300), false},
        {window(1, std::nullopt, 300, 300), false},
        {window(1, " ", 300, 300), true},
        {window(1, "Doc", 300, 300, std::nullopt, 1), false},
        {window(1, "Doc", 300, 300, std::nullopt, -1), false},
        {window(1, "Doc", 300, 300, own), false},
        // A desktop that tells no geometry (Wayland) lists its windows by title.
        {window(1, "Doc", 0, 0), true},
        {window(1, "", 0, 0), false},
        {window(1, "Doc", 0, 0, own), false},
    };
    for (const auto& c : cases) {
        // The helper places windows at 10,20: no place and no size is no frame at all.
        const auto frame = c.window.frame.width == 0 && c.window.frame.height == 0
                               ? platform::Rect{}
                               : c.window.frame;
        // owning_application stays empty for windows without an owner pid, as window 16 has in the
        // listing.
        platform::ShareableWindow shared{c.window.id, c.window.title, c.window.layer, frame};
        if (c.window.owner_pid) shared.owning_application = {*c.window.owner_pid, "app"};
        EXPECT_EQ(is_listed(shared, own), c.listed)
            << c.window.title.value_or("<none>") << " " << c.window.frame.width << "x"
            << c.window.frame.height << " layer " << c.window.layer << " owner "
            << c.window.owner_pid.value_or(0);
    }
}

// Per these cases, values are cut toward zero, negatives and NaN give 0, and anything above the
// 32-bit range, including infinity, saturates at 4294967295.
TEST(WholePoints, CutTowardZeroWithinThirtyTwoBits) {
    const std::pair<double, std::uint32_t> cases[] = {
        {0, 0},
        {99.9, 99},
        {100, 100},
        {1920.5, 1920},
        {-0.5, 0},
        {-300, 0},
        {NAN, 0},
        {4294967295.9, 4294967295u},
        {1e300, std::numeric_limits<std::uint32_t>::max()},
        {INFINITY, std::numeric_limits<std::uint32_t>::max()},
    };
    for (const auto& [points, whole] : cases) EXPECT_EQ(whole_points(points), whole) << points;
}

TEST_F(CaptureTargetsTest, ThumbnailsAreSmallJpegsOfTheWindowInListingOrder) {
    // More windows than pictures taken at once, each with its own size.
    desktop_->update([](platform::DesktopModel& model) {
        // Fourteen titled, unowned, layer-0 windows, 150 to 670 wide and 300 high, so each one
        // passes the listing rules.
        for (std::uint32_t i = 0; i < 14; ++i) {
            model.windows.push_back(
                window(100 + i, "Extra " + std::to_string(i), 150 + 40.0 * i, 300));
        }
    });
    auto targets = get_capture_targets(true, runtime_, screen_);
    ASSERT_TRUE(targets) << targets.error().text();

    std::size_t pictures = 0;
    for (const auto& target : *targets) {
        SCOPED_TRACE(target.id);
        if (target.kind == CaptureTargetKind::Display) {
            EXPECT_FALSE(target.thumbnail);
            continue;
        }
        // Parses the listing's own id back to a number, so this also checks that the ids
        // round-trip.
        const auto id = parse_target_id(target.id)->number;
        if (id == 19) {
            // 320 × 20000 is more than the platform renders: listed without a picture.
            EXPECT_FALSE(target.thumbnail);
            continue;
        }
        ASSERT_TRUE(target.thumbnail);
        auto decoded = decode_thumbnail(*target.thumbnail);
        ASSERT_TRUE(decoded) << "not a JPEG data URL";
        const auto expected = util::fit_to_width(target.width, target.height, kThumbnailMaxWidth);
        EXPECT_EQ(decoded->width, int(expected.width));
        EXPECT_EQ(decoded->height, int(expected.height));
        // Colours survive (BGRA in, no channel swap), within JPEG's losses.
        auto source =
            screen_.screenshot(ContentFilter::window(id), expected.width, expected.height);
        ASSERT_TRUE(source) << source.error().text();
        EXPECT_LT(mean_difference(*decoded, *source), 12.0);
        ++pictures;
    }
    // Four pictures from example_desktop (windows 10, 16, 18 and 20; 19 has none) plus the
    // fourteen extras.
    EXPECT_EQ(pictures, 4u + 14u);
}

TEST_F(CaptureTargetsTest, ThumbnailSizesFollowTheEvenFitTo320) {
    const struct {
        double width, height;
        int expected_width, expected_height;
    } cases[] = {{640, 481, 320, 240},     {321, 200, 320, 198}, {101, 101, 100, 100},
                 {100.9, 333.3, 100, 332}, {320, 7, 320, 6},     {3000, 1, 320, 2}};
    for (const auto& c : cases) {
        const auto shared =
            platform::ShareableWindow{.id = 10, .title = "w", .frame = {0, 0, c.width, c.height}};
        auto url = window_thumbnail(shared, runtime_, screen_);
        ASSERT_TRUE(url) << c.width << "x" << c.height;
        auto decoded = decode_thumbnail(*url);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, c.expected_width) << c.width << "x" << c.height;
        EXPECT_EQ(decoded->height, c.expected_height) << c.width << "x" << c.height;
    }
}

TEST_F(CaptureTargetsTest, AFailedPictureIsOnlyAMissingThumbnail) {
    // Captures at Debug level, since the expected failure message is looked for at that level.
    auto capture = log::install_capture(log::Level::Debug);
    const auto gone = platform::ShareableWindow{.id = 10, .title = "w", .frame = {0, 0, 640, 480}};
    // Removing window 10 makes its screenshot fail. The call must return nullopt and log the
    // reason instead of failing the caller.
    ASSERT_TRUE(desktop_->remove_window(10));
    EXPECT_EQ(window_thumbnail(gone, runtime_, screen_), std::nullopt);
    EXPECT_TRUE(capture.mentions(
        "Thumbnail of window 10 failed: The content to capture is no longer available"));
    log::uninstall_logging();

    // Pictures that cannot be encoded give no picture either.
    EXPECT_EQ(thumbnail_data_url({0, 0, {}}), std::nullopt);
    EXPECT_EQ(thumbnail_data_url({4, 4, std::vector<std::uint8_t>(4 * 4 * 4 - 1)}), std::nullopt);
    EXPECT_EQ(thumbnail_data_url({70000, 1, std::vector<std::uint8_t>(70000 * 4)}), std::nullopt);
    auto exact = thumbnail_data_url({4, 4, std::vector<std::uint8_t>(4 * 4 * 4)});
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->starts_with("data:image/jpeg;base64,/9j/")) << *exact;  // FF D8 FF
    // Base64 output comes in groups of four characters. The full URL's length therefore leaves the
    // same remainder as the 23-character prefix: 3.
    EXPECT_EQ(exact->size() % 4, std::string("data:image/jpeg;base64,").size() % 4);
}

TEST_F(CaptureTargetsTest, ListingNeedsTheShareableContent) {
    auto capture = log::install_capture(log::Level::Info);
    auto listed = get_capture_targets(true, runtime_, screen_);
    ASSERT_TRUE(listed);
    // Two displays and the five windows listed by the listing test. Thumbnails were asked for, and
    // the count is the same.
    EXPECT_TRUE(capture.mentions("Found 2 displays and 5 windows to capture"));
    log::uninstall_logging();

    // With recording refused, the whole listing fails with the platform's reason, unlike a single
    // failed thumbnail.
    desktop_->update(
        [](platform::DesktopModel& model) { model.permissions.screen_recording = false; });
    auto targets = get_capture_targets(true, runtime_, screen_);
    ASSERT_FALSE(targets);
    EXPECT_EQ(targets.error().text(),
              "Failed to get shareable content: Screen recording is not permitted for this "
              "application");
}

// From these cases, the kind is everything before the first colon, and any text is accepted there,
// even an empty one. The number must be ASCII decimal, may have one leading + and leading zeros,
// and must fit in 32 bits. A missing colon gives a format error. Any other fault gives a number
// error that quotes everything after the first colon.
TEST(TargetIds, ParsingIsStrictDecimalAfterTheFirstColon) {
    struct Case {
        std::string id;
        std::optional<ParsedTargetId> parsed;
        std::string error;
    };
    const Case cases[] = {
        {"window:42", ParsedTargetId{"window", 42}, ""},
        {"display:1", ParsedTargetId{"display", 1}, ""},
        {"display:+7", ParsedTargetId{"display", 7}, ""},
        {"display:007", ParsedTargetId{"display", 7}, ""},
        {"window:0", ParsedTargetId{"window", 0}, ""},
        {"window:4294967295", ParsedTargetId{"window", 4294967295u}, ""},
        {"window:000000000004294967295", ParsedTargetId{"window", 4294967295u}, ""},
        // The kind is checked only when resolving.
        {"Display:3", ParsedTargetId{"Display", 3}, ""},
        {"screen:3", ParsedTargetId{"screen", 3}, ""},
        {":3", ParsedTargetId{"", 3}, ""},
        {"window", std::nullopt, "Invalid target ID format: window"},
        {"", std::nullopt, "Invalid target ID format: "},
        {"window 42", std::nullopt, "Invalid target ID format: window 42"},
        {"window:", std::nullopt, "Invalid target ID number: "},
        {"window:+", std::nullopt, "Invalid target ID number: +"},
        {"window:-", std::nullopt, "Invalid target ID number: -"},
        {"window:-1", std::nullopt, "Invalid target ID number: -1"},
        {"window:++1", std::nullopt, "Invalid target ID number: ++1"},
        {"window: 42", std::nullopt, "Invalid target ID number:  42"},
        {"window:42 ", std::nullopt, "Invalid target ID number: 42 "},
        {"window:\t42", std::nullopt, "Invalid target ID number: \t42"},
        {"window:4294967296", std::nullopt, "Invalid target ID number: 4294967296"},
        {"window:99999999999999999999999", std::nullopt,
         "Invalid target ID number: 99999999999999999999999"},
        {"window:0x1f", std::nullopt, "Invalid target ID number: 0x1f"},
        {"window:1e3", std::nullopt, "Invalid target ID number: 1e3"},
        {"window:4.0", std::nullopt, "Invalid target ID number: 4.0"},
        {"a:b:c", std::nullopt, "Invalid target ID number: b:c"},
        {"window:1:2", std::nullopt, "Invalid target ID number: 1:2"},
        {"window:\xd9\xa3", std::nullopt, "Invalid target ID number: \xd9\xa3"},  // Arabic-Indic 3
        {std::string("window:4\0", 9), std::nullopt,
         "Invalid target ID number: " + std::string("4\0", 2)},
    };
    for (const auto& c : cases) {
        auto parsed = parse_target_id(c.id);
        if (c.parsed) {
            ASSERT_TRUE(parsed) << c.id << ": " << parsed.error().text();
            EXPECT_EQ(*parsed, *c.parsed) << c.id;
        } else {
            ASSERT_FALSE(parsed) << c.id;
            EXPECT_EQ(parsed.error().text(), c.error) << c.id;
        }
    }
    // Formatting uses the lower-case kind and the plain decimal number, and parsing its output
    // gives the number back.
    EXPECT_EQ(target_id(CaptureTargetKind::Window, 4294967295u), "window:4294967295");
    EXPECT_EQ(parse_target_id(target_id(CaptureTargetKind::Display, 12))->number, 12u);
}

TEST_F(CaptureTargetsTest, ResolvesDisplaysAndAnyKnownWindow) {
    // Leading zeros resolve to the same display. The size comes from the display model, and a
    // display has no owner.
    auto display = resolve_capture_target("display:007", screen_);
    ASSERT_TRUE(display) << display.error().text();
    EXPECT_EQ(display->filter, ContentFilter::display(7));
    EXPECT_EQ(display->kind, CaptureTargetKind::Display);
    EXPECT_EQ(display->id, 7u);
    EXPECT_EQ(display->width, 2560u);
    EXPECT_EQ(display->height, 1440u);
    EXPECT_EQ(display->owner_pid, std::nullopt);

    struct Case {
        std::string id;
        std::uint32_t width, height;
        std::optional<std::int32_t> owner;
    };
    // Resolution does not apply the listing rules: any window on the desktop resolves, with its
    // size cut to whole points (99.9 becomes 99).
    const Case windows[] = {
        {"window:10", 640, 481, 501},
        {"window:20", 101, 101, 501},
        {"window:16", 100, 100, std::nullopt},  // no owning application
        {"window:18", 321, 200, 999},           // owner not running, off screen
        // Left out of the listing, but a capture may still name them.
        {"window:11", 800, 600, 501},
        {"window:12", 800, 600, 501},
        {"window:13", 1920, 24, std::nullopt},
        {"window:14", 99, 500, std::nullopt},
        {"window:17", 800, 600, ::getpid()},
    };
    for (const auto& c : windows) {
        auto resolved = resolve_capture_target(c.id, screen_);
        ASSERT_TRUE(resolved) << c.id << ": " << resolved.error().text();
        const auto number = parse_target_id(c.id)->number;
        EXPECT_EQ(resolved->filter, ContentFilter::window(number)) << c.id;
        EXPECT_EQ(resolved->kind, CaptureTargetKind::Window) << c.id;
        EXPECT_EQ(resolved->id, number) << c.id;
        EXPECT_EQ(resolved->width, c.width) << c.id;
        EXPECT_EQ(resolved->height, c.height) << c.id;
        EXPECT_EQ(resolved->owner_pid, c.owner) << c.id;
    }
}

TEST_F(CaptureTargetsTest, AWindowOfUnknownSizeIsRecordedAtTheFirstDisplaysSize) {
    desktop_->update([](platform::DesktopModel& model) {
        auto unknown = window(30, "No geometry", 0, 0);
        // Clearing the frame after the helper removes the 10,20 origin too, so the window has no
        // geometry at all.
        unknown.frame = {};
        model.windows.push_back(unknown);
    });
    auto targets = get_capture_targets(false, runtime_, screen_);
    ASSERT_TRUE(targets) << targets.error().text();
    EXPECT_TRUE(std::ranges::any_of(*targets, [](const CaptureTarget& t) {
        return t.id == "window:30" && t.width == 0 && t.height == 0;
    })) << "listed without a size";
    auto resolved = resolve_capture_target("window:30", screen_);
    ASSERT_TRUE(resolved) << resolved.error().text();
    // 1920 × 1080 is display 1, the first display in the model.
    EXPECT_EQ(resolved->width, 1920u);
    EXPECT_EQ(resolved->height, 1080u);
}

TEST_F(CaptureTargetsTest, ResolutionErrors) {
    ASSERT_TRUE(resolve_capture_target("window:10", screen_));
    ASSERT_TRUE(desktop_->remove_window(10));
    // pop_back removes display 7, the last one in the model.
    desktop_->update([](platform::DesktopModel& model) { model.displays.pop_back(); });

    const std::pair<std::string, std::string> cases[] = {
        {"window:10", "Window 10 not found"},
        {"display:7", "Display 7 not found"},
        {"display:10", "Display 10 not found"},  // a window's number is no display
        {"window:1", "Window 1 not found"},      // nor a display's a window
        {"Display:1", "Unknown target type: Display"},
        {"screen:1", "Unknown target type: screen"},
        {"window:", "Invalid target ID number: "},
        {"window", "Invalid target ID format: window"},
    };
    for (const auto& [id, error] : cases) {
        auto resolved = resolve_capture_target(id, screen_);
        ASSERT_FALSE(resolved) << id;
        EXPECT_EQ(resolved.error().text(), error) << id;
    }

    // Parsing comes first; the kind is only judged once the content is there.
    desktop_->update(
        [](platform::DesktopModel& model) { model.permissions.screen_recording = false; });
    const std::string no_content =
        "Failed to get shareable content: Screen recording is not permitted for this application";
    EXPECT_EQ(resolve_capture_target("window:x", screen_).error().text(),
              "Invalid target ID number: x");
    EXPECT_EQ(resolve_capture_target("screen:1", screen_).error().text(), no_content);
    EXPECT_EQ(resolve_capture_target("display:1", screen_).error().text(), no_content);
}

TEST(ContentFilters, PickTheDisplayOrTheWindowByItsId) {
    // Each filter is chosen by the id alone; the other fields are not used.
    EXPECT_EQ(filter_for_display({.id = 3, .width = 10, .height = 10}), ContentFilter::display(3));
    EXPECT_EQ(filter_for_window({.id = 3}), ContentFilter::window(3));
}

TEST(ActivateApp, BringsARunningOwnerToTheFrontAndSkipsAMissingOne) {
    platform::DesktopModel model;
    // Chrome starts active, so the later checks can see activation move from one app to another.
    model.apps = {{.pid = 501, .name = "zoom.us"}, {.pid = 777, .name = "Chrome", .active = true}};
    auto desktop = std::make_shared<platform::SimulatedDesktop>(model);
    platform::Workspace workspace(desktop);
    auto capture = log::install_capture(log::Level::Info);

    // An unknown pid changes nothing and logs nothing.
    activate_app(12345, workspace);
    EXPECT_TRUE(capture.records().empty());
    EXPECT_TRUE(workspace.application(777)->active);

    // Activating 501 clears the active flag on 777, so only one app is active. Exactly one Info
    // record is written.
    activate_app(501, workspace);
    EXPECT_TRUE(workspace.application(501)->active);
    EXPECT_FALSE(workspace.application(777)->active);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, "Activated captured window's app (PID 501)");
    EXPECT_EQ(capture.records()[0].target, "quinsely_desktop::capture::macos::window");
    log::uninstall_logging();
}

}  // namespace
}  // namespace quinsely::capture::screen
