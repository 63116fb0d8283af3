/*
 * Tests ScreenContent against a SimulatedDesktop loaded from meeting.json with one extra window
 * whose owner pid has no app record. The fixture keeps the shared desktop so tests can change it
 * after ScreenContent is built and see the effect through screen_. Listing and screenshots both
 * need screen recording permission. window_exists answers without that permission. Screenshots are
 * checked for size, pixel format, distinct content per window, black output for blank windows and
 * failure for removed content or bad sizes.
 */
#include <gtest/gtest.h>

#include "platform/desktop_model_json.hpp"
#include "platform/screen_content.hpp"
#include "platform/simulated/simulated_desktop.hpp"

namespace quinsely::platform {
namespace {

class ScreenContentTest : public ::testing::Test {
  protected:
    // The window added here becomes the fifth entry, index 4; its fractional width and missing app
    // record are checked by the listing test.
    void SetUp() override {
        auto model =
            load_desktop_model(QUINSELY_SOURCE_DIR "/resources/simulated-desktop/meeting.json");
        ASSERT_TRUE(model) << model.error().text();
        // A window whose owner has no running application record.
        model->windows.push_back(Window{.id = 300,
                                        .title = "Orphan",
                                        .frame = {0, 0, 99.9, 200},
                                        .owner_pid = 999,
                                        .owner_name = "ghostd"});
        // ScreenContent shares this desktop, so update, add_window and remove_window calls made
        // later through desktop_ show up in its answers.
        desktop_ = std::make_shared<SimulatedDesktop>(std::move(*model));
        screen_ = ScreenContent(desktop_);
    }
    void deny_screen_recording() {
        desktop_->update([](DesktopModel& m) { m.permissions.screen_recording = false; });
    }

    std::shared_ptr<SimulatedDesktop> desktop_;
    // Starts with a null desktop and is replaced in SetUp once desktop_ exists.
    ScreenContent screen_{nullptr};
};

// Two displays, with the second at x 1920. Five windows: meeting.json's four plus the orphan.
// Three applications, since the orphan adds no entry to that list.
TEST_F(ScreenContentTest, ListsEveryDisplayWindowAndApplication) {
    auto content = screen_.shareable_content();
    ASSERT_TRUE(content) << content.error().text();
    ASSERT_EQ(content->displays.size(), 2u);
    EXPECT_EQ(content->displays[1].id, 2u);
    EXPECT_EQ(content->displays[1].width, 2560u);
    EXPECT_EQ(content->displays[1].frame.x, 1920);

    ASSERT_EQ(content->windows.size(), 5u) << "off-screen and layered windows belong in the list";
    const auto& zoom = content->windows[0];
    EXPECT_EQ(zoom.id, 101u);
    EXPECT_EQ(zoom.title, "Zoom Meeting");
    EXPECT_EQ(zoom.frame, (Rect{120, 80, 1280, 800}));
    // Window 101's owner is matched to a running application, so pid, name and bundle id are all
    // filled in.
    EXPECT_EQ(zoom.owning_application, (ShareableApplication{501, "zoom.us", "us.zoom.xos"}));
    EXPECT_EQ(content->windows[2].layer, 25);
    // A layer-25 window with no owning application is still listed.
    EXPECT_FALSE(content->windows[2].owning_application);
    EXPECT_FALSE(content->windows[3].on_screen);
    EXPECT_EQ(content->windows[4].frame.width, 99.9);
    // With no application record, the owner is built from the window's own owner_pid and
    // owner_name, and it has no bundle id.
    EXPECT_EQ(content->windows[4].owning_application,
              (ShareableApplication{999, "ghostd", std::nullopt}));

    ASSERT_EQ(content->applications.size(), 3u);
    EXPECT_EQ(content->applications[1].name, "Google Chrome");
}

// Listing and capturing both fail with the same kScreenRecordingNotGranted text once the
// permission is off.
TEST_F(ScreenContentTest, NeedsScreenRecording) {
    deny_screen_recording();
    auto content = screen_.shareable_content();
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error().text(), kScreenRecordingNotGranted);
    auto picture = screen_.screenshot(ContentFilter::window(101), 320, 200);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().text(), kScreenRecordingNotGranted);
}

// Unlike listing, existence checks need no permission; off-screen window 901 counts as existing,
// and removal is seen at once.
TEST_F(ScreenContentTest, WindowListKnowsWhichWindowsExistWithoutPermission) {
    deny_screen_recording();
    EXPECT_TRUE(screen_.window_exists(101));
    EXPECT_TRUE(screen_.window_exists(901)) << "off screen is not gone";
    EXPECT_FALSE(screen_.window_exists(12345));
    desktop_->remove_window(101);
    EXPECT_FALSE(screen_.window_exists(101));
}

// "Tight" means width × height × 4 bytes with no row padding: 320 × 200 × 4 = 256000.
TEST_F(ScreenContentTest, ScreenshotIsTightOpaqueBgraOfTheAskedSize) {
    auto picture = screen_.screenshot(ContentFilter::window(101), 320, 200);
    ASSERT_TRUE(picture) << picture.error().text();
    EXPECT_EQ(picture->width, 320u);
    EXPECT_EQ(picture->height, 200u);
    ASSERT_EQ(picture->bgra.size(), 320u * 200u * 4u);
    bool opaque = true;
    bool coloured = false;
    // Each pixel is B, G, R, A; every alpha must be 0xFF, and at least one pixel must have a
    // non-zero colour byte.
    for (std::size_t i = 0; i < picture->bgra.size(); i += 4) {
        opaque = opaque && picture->bgra[i + 3] == 0xFF;
        coloured = coloured || picture->bgra[i] != 0 || picture->bgra[i + 1] != 0 ||
                   picture->bgra[i + 2] != 0;
    }
    EXPECT_TRUE(opaque);
    EXPECT_TRUE(coloured);

    auto other = screen_.screenshot(ContentFilter::window(102), 320, 200);
    ASSERT_TRUE(other);
    EXPECT_NE(other->bgra, picture->bgra) << "different windows look the same";
    // A display can be captured too, and at a size unlike the window captures.
    EXPECT_TRUE(screen_.screenshot(ContentFilter::display(2), 64, 36));
}

// A removed window gives kContentUnavailable; unknown display 77 fails as well.
TEST_F(ScreenContentTest, ScreenshotFailsForGoneContentAndBadSizes) {
    desktop_->remove_window(101);
    auto gone = screen_.screenshot(ContentFilter::window(101), 320, 200);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), kContentUnavailable);
    EXPECT_FALSE(screen_.screenshot(ContentFilter::display(77), 320, 200));

    // A zero width, a zero height and a width of 8193 are each refused, with both numbers in the
    // message, e.g. "Invalid picture size 8193x10".
    for (auto [w, h] : {std::pair{0u, 10u}, std::pair{10u, 0u}, std::pair{8193u, 10u}}) {
        auto bad = screen_.screenshot(ContentFilter::window(102), w, h);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().text(),
                  "Invalid picture size " + std::to_string(w) + "x" + std::to_string(h));
    }
}

// add_window with an existing id replaces that window, so this swaps window 102 for a blank copy.
TEST_F(ScreenContentTest, BlankWindowsPhotographBlack) {
    auto window = *desktop_->snapshot()->window(102);
    window.blank = true;
    desktop_->add_window(window);
    auto picture = screen_.screenshot(ContentFilter::window(102), 16, 16);
    ASSERT_TRUE(picture);
    for (std::size_t i = 0; i < picture->bgra.size(); i += 4) {
        // Blank means B, G and R are all zero, while alpha stays fully opaque.
        ASSERT_EQ(picture->bgra[i] | picture->bgra[i + 1] | picture->bgra[i + 2], 0);
        ASSERT_EQ(picture->bgra[i + 3], 0xFF);
    }
}

}  // namespace
}  // namespace quinsely::platform
