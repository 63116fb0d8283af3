// A window capture reads the window's own pixels on a real X server (Xvfb),
// without a window manager and under openbox: covered, resized, hidden and
// destroyed by this test while a child process paints a red window with a
// white bar moving along its top.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/capture_stream.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/linux/x_window_pixels.hpp"
#include "platform/screen_content.hpp"
#include "platform/screen_types.hpp"
#include "support/private_desktop.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"
#include "test_windows.hpp"

// Last: Xlib's macros (None, Status, Bool …) would rename names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quinsely::platform {
namespace {

using namespace std::chrono_literals;
using linux_desktop::letterbox;
using linux_desktop::Placement;

constexpr std::uint32_t kPictureWidth = 320;
constexpr std::uint32_t kPictureHeight = 240;
// Each row is padded by 64 bytes to 1344, so pixels are addressed by kStride, not by width × 4.
constexpr std::size_t kStride = kPictureWidth * 4 + 64;

using Rgb = std::array<int, 3>;

// The pictures a capture delivered, the last ones kept.
struct Pictures {
    // The handler and the test's reads share `recent` and `count` under this lock.
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> recent;
    std::size_t count = 0;

    SampleHandler handler() {
        return [this](SampleBuffer buffer, StreamOutputType) {
            // Samples without pixels are neither kept nor counted.
            if (!buffer.pixel_buffer) return;
            auto lock = buffer.pixel_buffer->lock_read_only();
            std::lock_guard guard(mutex);
            // At most 30 pictures are kept; the oldest is dropped first.
            if (recent.size() == 30) recent.erase(recent.begin());
            // Copies data_size bytes, which include the row padding.
            recent.emplace_back(lock->base_address(),
                                lock->base_address() + buffer.pixel_buffer->data_size());
            ++count;
        };
    }
    std::size_t delivered() {
        std::lock_guard guard(mutex);
        return count;
    }
    // The pictures delivered from now on, once `n` of them came.
    std::vector<std::vector<std::uint8_t>> next(std::size_t n) {
        // Counts from the number delivered at the call and waits up to 20 s for `n` more. It
        // returns the latest `n` kept, which may be newer than the first `n` after the call. `n`
        // must stay at most 30, the number kept.
        const std::size_t from = delivered();
        if (!testing::wait_until([&] { return delivered() >= from + n; }, 20s)) return {};
        std::lock_guard guard(mutex);
        return {recent.end() - static_cast<std::ptrdiff_t>(n), recent.end()};
    }
};

Rgb pixel(const std::vector<std::uint8_t>& picture, std::size_t x, std::size_t y) {
    // BGRA layout: (160, 120) lies at byte 120 × 1344 + 640, and the bytes are reversed to give
    // red, green, blue.
    const std::uint8_t* p = picture.data() + y * kStride + x * 4;
    return {p[2], p[1], p[0]};
}

// The average colour of a rectangle of the picture.
Rgb mean(const std::vector<std::uint8_t>& picture, std::size_t x0, std::size_t y0, std::size_t x1,
         std::size_t y1) {
    long sums[3] = {};
    long count = 0;
    for (std::size_t y = y0; y < y1; ++y) {
        for (std::size_t x = x0; x < x1; ++x) {
            const auto rgb = pixel(picture, x, y);
            for (int c = 0; c < 3; ++c) sums[c] += rgb[c];
            ++count;
        }
    }
    // A truncated integer mean per channel.
    return {int(sums[0] / count), int(sums[1] / count), int(sums[2] / count)};
}

bool is_red(Rgb rgb) {
    // Loose thresholds allow for scaling and colour conversion blending the edges.
    return rgb[0] > 200 && rgb[1] < 60 && rgb[2] < 60;
}
bool is_black(Rgb rgb) {
    return rgb[0] < 20 && rgb[1] < 20 && rgb[2] < 20;
}

std::size_t distinct(const std::vector<std::vector<std::uint8_t>>& pictures) {
    // Counts pictures that differ in any byte; a moving bar makes consecutive pictures differ.
    return std::set<std::vector<std::uint8_t>>(pictures.begin(), pictures.end()).size();
}

enum class WindowManager { Absent, Openbox };

class WindowCaptureTest : public ::testing::TestWithParam<WindowManager> {
  protected:
    void SetUp() override {
        // The test keeps its own X connection to the private desktop, apart from the one
        // LinuxDesktop opens.
        display_name_ = *desktop_.env().at("DISPLAY");
        display_ = XOpenDisplay(display_name_.c_str());
        ASSERT_NE(display_, nullptr);
        if (GetParam() == WindowManager::Openbox) {
            // A skip in SetUp skips the test body too.
            if (!std::filesystem::exists("/usr/bin/openbox")) GTEST_SKIP() << "no openbox";
            // It runs its start-up command once it manages the screen.
            openbox_ = std::make_unique<testing::ChildProcess>(
                "/usr/bin/openbox", std::vector<std::string>{"--startup", "/bin/echo managing"},
                desktop_.env());
            ASSERT_TRUE(testing::wait_until(
                [&] { return openbox_->out_so_far().find("managing") != std::string::npos; }, 20s));
        }
        owner_ = start_window_owner(display_name_);
        // A pid above zero means the child reported its windows.
        ASSERT_GT(owner_.owner, 0);
        window_ = owner_.shown;
        never_shown_ = owner_.hidden;
        // A window manager maps it once it has framed it.
        ASSERT_TRUE(testing::wait_until([&] { return viewable(window_); }, 20s));
        // LinuxDesktop opens only after the window is viewable, so every capture starts on a
        // mapped window.
        auto opened = LinuxDesktop::open(display_name_);
        ASSERT_TRUE(opened) << opened.error().text();
        linux_ = *opened;
    }

    void TearDown() override {
        // The stream goes first, before the desktop it uses, and then the window owner. The window
        // manager goes last so it outlives the windows it frames.
        stream_.reset();
        linux_.reset();
        stop_window_owner(owner_);
        if (display_) XCloseDisplay(display_);
        openbox_.reset();
    }

    bool viewable(std::uint32_t window) {
        // XGetWindowAttributes returns zero for a window that does not exist. IsViewable needs the
        // window and all its ancestors to be mapped.
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display_, window, &attributes) &&
               attributes.map_state == IsViewable;
    }

    // A capture of `window` at 320 × 240 with padded rows.
    void start_capture(std::uint32_t window, bool with_pointer = false) {
        StreamConfiguration config;
        config.shows_cursor = with_pointer;
        config.width = kPictureWidth;
        config.height = kPictureHeight;
        config.row_padding_bytes = kStride - kPictureWidth * 4;
        StreamDelegate delegate;
        // Errors arrive through the delegate and are stored under their own mutex; `inactive_`
        // counts each report of becoming inactive.
        delegate.did_stop_with_error = [this](const Error& error) {
            std::lock_guard lock(ending_mutex_);
            ended_with_ = error.text();
        };
        delegate.did_become_inactive = [this] { ++inactive_; };
        auto stream = CaptureStream::create(ContentFilter::window(window), config,
                                            std::move(delegate), linux_);
        // A failed assertion here returns only from this helper, which is why the tests wrap calls
        // to it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(stream) << stream.error().text();
        ASSERT_TRUE(stream->add_output(StreamOutputType::Screen, pictures_.handler()));
        auto started = stream->start();
        ASSERT_TRUE(started) << started.error().text();
        stream_.emplace(std::move(*stream));
    }

    // A window of this test's own that covers the whole screen.
    void cover_everything() {
        const int screen = DefaultScreen(display_);
        const ::Window cover = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0,
                                                   DisplayWidth(display_, screen),
                                                   DisplayHeight(display_, screen), 0, 0, 0x0000ff);
        XSizeHints hints{};
        // User-given position and size ask a window manager to place the blue cover exactly over
        // the whole screen.
        hints.flags = USPosition | USSize;
        XSetWMNormalHints(display_, cover, &hints);
        XMapRaised(display_, cover);
        XSync(display_, False);
    }

    // What the screen shows inside the captured window's place (a 20 × 20
    // pixel patch near its middle, whatever frame a window manager adds).
    Rgb screen_over_window() {
        auto content = ScreenContent(linux_).shareable_content();
        if (!content || content->displays.empty()) return {};
        const auto& screen = content->displays[0];
        // A 1/20-scale screenshot: the pixel read below at (10, 8) covers about (200, 160) on
        // screen. The window's middle is at (40 + 160, 50 + 120) = (200, 170).
        auto image = ScreenContent(linux_).screenshot(ContentFilter::display(screen.id),
                                                      screen.width / 20, screen.height / 20);
        if (!image) return {};
        const std::size_t at = (8 * std::size_t{image->width} + 10) * 4;
        return {image->bgra[at + 2], image->bgra[at + 1], image->bgra[at]};
    }

    // The window's pictures are its own: red in the middle, its bar moving.
    void expect_own_moving_pictures(const char* when) {
        // Fifteen new pictures. The rectangle 110–210 × 90–150 lies below the 60-row bar, so it
        // stays red, while at least 5 distinct pictures show the bar moving.
        const auto pictures = pictures_.next(15);
        ASSERT_EQ(pictures.size(), 15u) << when << ": pictures stopped";
        EXPECT_TRUE(is_red(mean(pictures.back(), 110, 90, 210, 150))) << when;
        EXPECT_GE(distinct(pictures), 5u) << when << ": the bar does not move";
    }

    // Minimised where a window manager does that, unmapped where none does.
    void hide(std::uint32_t window) {
        if (openbox_) {
            // Openbox handles the iconify request by unmapping the window, so the window is no
            // longer viewable in either case.
            XIconifyWindow(display_, window, DefaultScreen(display_));
        } else {
            XUnmapWindow(display_, window);
        }
        XSync(display_, False);
    }

    std::optional<std::string> ended_with() {
        std::lock_guard lock(ending_mutex_);
        return ended_with_;
    }

    testing::PrivateDesktop desktop_;
    std::unique_ptr<testing::ChildProcess> openbox_;
    std::string display_name_;
    ::Display* display_ = nullptr;
    TestWindows owner_;
    std::uint32_t window_ = 0;
    std::uint32_t never_shown_ = 0;
    std::shared_ptr<LinuxDesktop> linux_;
    Pictures pictures_;
    std::atomic<int> inactive_ = 0;
    std::mutex ending_mutex_;
    std::optional<std::string> ended_with_;
    std::optional<CaptureStream> stream_;
};

TEST_P(WindowCaptureTest, ACoveredWindowRecordsItsOwnMovingPicture) {
    // Blue in the screen's patch proves the cover is on top. The capture must still show the
    // window's own red, moving picture and never report inactive.
    ASSERT_NO_FATAL_FAILURE(start_capture(window_));
    expect_own_moving_pictures("shown");
    cover_everything();
    ASSERT_TRUE(testing::wait_until([&] { return screen_over_window()[2] > 200; }, 10s))
        << "the cover is not on screen";
    expect_own_moving_pictures("covered");
    EXPECT_EQ(inactive_.load(), 0);
}

TEST_P(WindowCaptureTest, AResizedWindowKeepsBeingRecordedWithinTheSameFrame) {
    ASSERT_NO_FATAL_FAILURE(start_capture(window_));
    expect_own_moving_pictures("as made");
    // Twice as wide: it fills the width, half the height, black above and below.
    XResizeWindow(display_, window_, 2 * kWindowWidth, kWindowHeight);
    XSync(display_, False);
    // Waits until the top 50 rows are black, the sign that pictures of the new shape are arriving.
    ASSERT_TRUE(testing::wait_until(
        [&] {
            auto last = pictures_.next(1);
            return !last.empty() && is_black(mean(last[0], 0, 0, kPictureWidth, 50));
        },
        10s))
        << "the picture never took the new shape";
    // 640 × 240 scaled by 0.5 into 320 × 240 sits at rows 60–180. The bar now covers rows 60–90,
    // so the red check uses rows 130–175, and the black checks keep 5-row margins from the
    // picture's edges.
    const auto pictures = pictures_.next(15);
    ASSERT_EQ(pictures.size(), 15u);
    EXPECT_TRUE(is_black(mean(pictures.back(), 0, 0, kPictureWidth, 55)));
    EXPECT_TRUE(is_black(mean(pictures.back(), 0, 185, kPictureWidth, kPictureHeight)));
    EXPECT_TRUE(is_red(mean(pictures.back(), 180, 130, 300, 175)));
    EXPECT_GE(distinct(pictures), 5u) << "the bar does not move";
}

TEST_P(WindowCaptureTest, AHiddenWindowHoldsItsLastPictureAndTellsOncePerHiding) {
    ASSERT_NO_FATAL_FAILURE(start_capture(window_));
    expect_own_moving_pictures("shown");
    hide(window_);
    // Pictures keep coming while the window is hidden. Only the last 10 must be identical, since
    // the first ones may predate the hiding.
    ASSERT_TRUE(testing::wait_until([&] { return inactive_.load() == 1; }, 10s));
    auto held = pictures_.next(20);
    ASSERT_EQ(held.size(), 20u) << "pictures stopped while hidden";
    EXPECT_EQ(distinct({held.begin() + 10, held.end()}), 1u) << "the last picture holds";
    EXPECT_TRUE(is_red(mean(held.back(), 110, 90, 210, 150)));
    EXPECT_EQ(inactive_.load(), 1) << "told once";

    // Mapping the window again resumes moving pictures.
    XMapRaised(display_, window_);
    XSync(display_, False);
    expect_own_moving_pictures("shown again");
    hide(window_);
    // A second hiding is reported again: once per hiding, not once per capture.
    EXPECT_TRUE(testing::wait_until([&] { return inactive_.load() == 2; }, 10s));
    EXPECT_FALSE(ended_with());
}

// A window with nothing to show gives no picture (the session then fails
// as for a window that never paints) rather than black ones; its pictures
// start once it is shown.
TEST_P(WindowCaptureTest, AWindowNeverShownGivesNoPictureAndTellsItIsHidden) {
    // The never-mapped window has no contents; the capture reports it inactive and delivers
    // nothing.
    ASSERT_NO_FATAL_FAILURE(start_capture(never_shown_));
    EXPECT_TRUE(testing::wait_until([&] { return inactive_.load() == 1; }, 10s));
    EXPECT_EQ(pictures_.delivered(), 0u);
}

TEST_P(WindowCaptureTest, AWindowHiddenBeforeTheStartGivesNoPictureUntilShown) {
    hide(window_);
    // Iconifying under openbox takes effect asynchronously, so the test waits before starting the
    // capture.
    ASSERT_TRUE(testing::wait_until([&] { return !viewable(window_); }, 10s));
    ASSERT_NO_FATAL_FAILURE(start_capture(window_));
    EXPECT_TRUE(testing::wait_until([&] { return inactive_.load() == 1; }, 10s));
    EXPECT_EQ(pictures_.delivered(), 0u) << "a hidden window records no black";
    XMapRaised(display_, window_);
    XSync(display_, False);
    expect_own_moving_pictures("shown");
    EXPECT_FALSE(ended_with());
}

TEST_P(WindowCaptureTest, ADestroyedWindowEndsTheCaptureAsContentGone) {
    ASSERT_NO_FATAL_FAILURE(start_capture(window_));
    expect_own_moving_pictures("shown");
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    // Destroying the window ends the stream with kContentUnavailable, without an inactive report
    // first.
    ASSERT_TRUE(testing::wait_until([&] { return ended_with().has_value(); }, 10s));
    EXPECT_EQ(*ended_with(), kContentUnavailable);
    EXPECT_FALSE(ScreenContent(linux_).window_exists(window_));
    EXPECT_EQ(inactive_.load(), 0);
}

TEST_P(WindowCaptureTest, ThePointerOverTheWindowIsDrawnOnlyWhenAsked) {
    // The window is 320 × 240 like the pictures, so its middle (160, 120) maps to the same place
    // in the picture, and the 20 × 20 square around it is checked.
    XWarpPointer(display_, None, window_, 0, 0, 0, 0, kWindowWidth / 2, kWindowHeight / 2);
    XSync(display_, False);
    for (const bool with_pointer : {false, true}) {
        SCOPED_TRACE(with_pointer ? "with the pointer" : "without the pointer");
        ASSERT_NO_FATAL_FAILURE(start_capture(window_, with_pointer));
        const auto pictures = pictures_.next(3);
        ASSERT_EQ(pictures.size(), 3u);
        // Around the pointer's hot spot (at the middle): its black and white lines.
        std::size_t not_red = 0;
        for (std::size_t y = 110; y < 130; ++y) {
            for (std::size_t x = 150; x < 170; ++x) {
                if (!is_red(pixel(pictures.back(), x, y))) ++not_red;
            }
        }
        if (with_pointer) {
            EXPECT_GT(not_red, 10u);
        } else {
            EXPECT_EQ(not_red, 0u);
        }
        // Each pass starts a fresh capture. pictures_.next counts only from its own call, so the
        // previous pass's pictures are not reused.
        stream_.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, WindowCaptureTest,
                         ::testing::Values(WindowManager::Absent, WindowManager::Openbox),
                         [](const auto& info) {
                             // Names the instances so that test names show the window manager.
                             return info.param == WindowManager::Absent ? "NoWindowManager"
                                                                        : "Openbox";
                         });

TEST(Letterbox, KeepsTheAspectCentredInTheFrame) {
    struct Case {
        std::uint32_t width, height, into_width, into_height;
        Placement expected;
    };
    const Case cases[] = {
        {320, 240, 320, 240, {0, 0, 320, 240}},   // same shape
        {640, 240, 320, 240, {0, 60, 320, 120}},  // wider: bars above and below
        {160, 240, 320, 240, {80, 0, 160, 240}},  // taller: bars left and right
        {1921, 1001, 1920, 1000, {0, 0, 1919, 1000}},
        {10000, 1, 320, 240, {0, 119, 320, 1}},  // never thinner than a pixel
        {0, 240, 320, 240, {0, 0, 0, 0}},        // nothing to place
    };
    for (const auto& c : cases) {
        const auto placed = letterbox(c.width, c.height, c.into_width, c.into_height);
        EXPECT_EQ(placed.x, c.expected.x) << c.width << "x" << c.height;
        EXPECT_EQ(placed.y, c.expected.y) << c.width << "x" << c.height;
        EXPECT_EQ(placed.width, c.expected.width) << c.width << "x" << c.height;
        EXPECT_EQ(placed.height, c.expected.height) << c.width << "x" << c.height;
    }
}

}  // namespace
}  // namespace quinsely::platform
