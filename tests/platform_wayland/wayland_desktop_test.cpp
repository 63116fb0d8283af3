// The Wayland desktop against a headless sway session of its own (see
// wayland_session.hpp). The platform objects must run as the session's user
// to reach its bus and portal, so each case starts this program again inside
// the session to run its in-session half (the DISABLED_ cases below, which
// run only when asked for by name) and checks how that went.

#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numbers>

#include <fmt/format.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "capture/figures.hpp"
#include "capture/gstreamer/pipeline.hpp"
#include "capture/gstreamer/session.hpp"
#include "capture/gstreamer/thread.hpp"
#include "capture/screen/stream.hpp"
#include "capture/screen/stream_handler.hpp"
#include "media_engine/gobject_ptr.hpp"
#include "platform/capture_stream.hpp"
#include "platform/screen_content.hpp"
#include "platform/wayland/compositor.hpp"
#include "platform/wayland/screencast_portal.hpp"
#include "platform/wayland/stream_source.hpp"
#include "platform/wayland/wayland_desktop.hpp"
#include "platform/wayland/window_crop.hpp"
#include "support/cpu_time.hpp"
#include "support/media_probe.hpp"
#include "support/source_media.hpp"
#include "support/wait.hpp"
#include "wayland_session.hpp"

namespace quinsely::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProbeTitle = "Quinsely Wayland Probe";
constexpr const char* kProbeAppId = "quinsely-wayland-probe";
constexpr int kToneHz = 660;
constexpr const char* kWindowSourceText =
    "This desktop's screen-sharing portal cannot record a single window: choose a display instead";

std::filesystem::path this_program() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

// ---- the outer half: a session per case ----

class WaylandDesktopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        session_ = make_session();
        if (!session_->skip_reason().empty()) {
            GTEST_SKIP() << "no Wayland test desktop here: " << session_->skip_reason();
        }
    }

    // Shows the probe window: a red window with a white square moving across
    // (blue: a blue one, of its own app id). It makes itself wide and low once
    // the file "resize-probe" is there.
    void show_probe_window(bool blue = false) {
        std::map<std::string, std::string> env = {
            {"QUINSELY_SIGNALS_DIR", session_->shared_file("").string()}};
        if (blue) env["QUINSELY_PROBE_BLUE"] = "1";
        (blue ? blue_probe_ : probe_) =
            session_->start(session_->reachable(this_program()),
                            {"--gtest_also_run_disabled_tests",
                             "--gtest_filter=InSession.DISABLED_ShowProbeWindow"},
                            env);
    }

    void play_tone() {
        tone_ = session_->start("/usr/bin/gst-launch-1.0",
                                {"-q", "audiotestsrc", "freq=" + std::to_string(kToneHz),
                                 "volume=0.5", "is-live=true", "!", "pulsesink"});
    }

    // Runs the in-session half `name` to its end.
    void run_in_session(const std::string& name,
                        const std::map<std::string, std::string>& extra_env = {}) {
        finish_in_session(start_in_session(name, extra_env));
    }
    std::unique_ptr<testing::ChildProcess> start_in_session(
        const std::string& name, const std::map<std::string, std::string>& extra_env = {}) {
        std::map<std::string, std::string> env = {
            {"QUINSELY_WAYLAND_IN_SESSION", "1"},
            {"QUINSELY_STATE_DIR", state_dir()},
            {"QUINSELY_SIGNALS_DIR", session_->shared_file("").string()}};
        for (const auto& [key, value] : extra_env) env[key] = value;
        return session_->start(
            session_->reachable(this_program()),
            {"--gtest_also_run_disabled_tests", "--gtest_filter=InSession.DISABLED_" + name}, env);
    }
    void finish_in_session(std::unique_ptr<testing::ChildProcess> child) {
        const auto result = child->wait(120s);
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos)
            << result.out << result.err;
        std::cout << result.out.substr(0, result.out.find("[==========] 1 test")) << std::flush;
    }

    std::string state_dir() const { return (session_->picker_log().parent_path() / "home/state"); }

    virtual int outputs() const { return 1; }
    virtual std::unique_ptr<testing::WaylandSession> make_session() const {
        return std::make_unique<testing::WaylandSession>(outputs());
    }
    // Answers the next share dialog of GNOME's portal by choosing the row
    // whose name holds `row` (the first row: empty).
    std::unique_ptr<testing::ChildProcess> answer_share_dialog(const std::string& row = "") {
        return start_in_session("AnswersTheShareDialog", {{"QUINSELY_TEST_ROW", row}});
    }

    std::unique_ptr<testing::WaylandSession> session_;
    std::unique_ptr<testing::ChildProcess> probe_;
    std::unique_ptr<testing::ChildProcess> blue_probe_;
    std::unique_ptr<testing::ChildProcess> tone_;
};

TEST_F(WaylandDesktopTest, TheWindowListShowsTheClientsTitleAndAppId) {
    show_probe_window();
    run_in_session("ListsTheProbeWindowAndTheDisplay");
}

TEST_F(WaylandDesktopTest, ADisplayCaptureMovesAndHoldsTheToneAndTheSecondSkipsThePicker) {
    show_probe_window();
    play_tone();
    run_in_session("RecordsTheMovingWindowAndTheTone");
    EXPECT_EQ(session_->picker_runs(), 1) << "the first capture asks which output to share";
    run_in_session("StartsAgain");
    EXPECT_EQ(session_->picker_runs(), 1) << "the kept choice stands for the picker";
}

TEST_F(WaylandDesktopTest, AWindowTargetFailsWithAClearTextOnAPortalWithoutWindows) {
    show_probe_window();
    run_in_session("RefusesTheWindowTarget");
    EXPECT_EQ(session_->picker_runs(), 0) << "nothing is shared, not even a whole screen";
}

TEST_F(WaylandDesktopTest, AStillScreenGivesFewPicturesAndKeepsRecording) {
    run_in_session("RecordsAStillScreen");
}

// What ends the sharing from the desktop's side: the portal, which ends its
// sessions with it (as "Stop sharing" closes one), or its backend, which owns
// the stream.
class SharingStops : public WaylandDesktopTest,
                     public ::testing::WithParamInterface<const char*> {};

TEST_P(SharingStops, TheCaptureEndsWithWords) {
    show_probe_window();
    auto inner = start_in_session("EndsWhenSharingStops");
    const auto capturing = session_->shared_file("capturing");
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(capturing); }, 60s, 20ms))
        << "the capture started";
    EXPECT_GE(session_->kill_program(GetParam()), 1);
    std::ofstream(session_->shared_file("killed")) << "killed\n";
    finish_in_session(std::move(inner));
}

INSTANTIATE_TEST_SUITE_P(FromTheDesktop, SharingStops,
                         ::testing::Values("/usr/libexec/xdg-desktop-portal",
                                           "/usr/libexec/xdg-desktop-portal-wlr"),
                         [](const auto& info) {
                             return std::string(info.index == 0 ? "Portal" : "PortalBackend");
                         });

// GNOME Shell with its own portal, whose dialog the user answers (here:
// AT-SPI) the first time only.
class GnomeDesktop : public WaylandDesktopTest {
  protected:
    std::unique_ptr<testing::WaylandSession> make_session() const override {
        return std::make_unique<testing::WaylandSession>(testing::WaylandSession::Kind::Gnome);
    }
};

TEST_F(GnomeDesktop, ADisplayIsRecordedOnceChosenInTheDialogThenByTheKeptChoice) {
    show_probe_window();
    auto answerer = answer_share_dialog();
    run_in_session("StartsAgain");
    finish_in_session(std::move(answerer));
    run_in_session("StartsAgain");  // no dialog: it would go unanswered
}

TEST_F(GnomeDesktop, AWindowIsRecordedAsChosenInTheDialog) {
    show_probe_window();
    auto answerer = answer_share_dialog(kProbeTitle);
    run_in_session("RecordsTheProbeWindow");
    finish_in_session(std::move(answerer));
    // The kept choice stands for the dialog: the agent's recording of it.
    run_in_session("RecordsTheWindowAtItsStreamsSize");
}

// GNOME sends the window in the corner of a picture of the monitor's size:
// the capture shows the window alone, and follows it made wide and low.
TEST_F(GnomeDesktop, AWindowIsCroppedToItselfAndFollowedThroughAResize) {
    show_probe_window();
    auto answerer = answer_share_dialog(kProbeTitle);
    auto inner = start_in_session("FollowsTheWindowResized");
    ASSERT_TRUE(testing::wait_until(
        [&] { return std::filesystem::exists(session_->shared_file("capturing")); }, 90s, 20ms))
        << "the capture started";
    finish_in_session(std::move(answerer));
    std::ofstream(session_->shared_file("resize-probe")) << "resize\n";
    std::ofstream(session_->shared_file("resized")) << "resized\n";
    finish_in_session(std::move(inner));
}

// The shell lets only the portal stop its screen casts (its "Stop sharing"
// is not reachable from outside): the compositor's side here is the
// recorded window going away, which ends the portal's stream.
TEST_F(GnomeDesktop, TheRecordedWindowClosingEndsTheCapture) {
    show_probe_window();
    auto answerer = answer_share_dialog(kProbeTitle);
    auto inner = start_in_session("EndsWhenSharingStops", {{"QUINSELY_TEST_WINDOW", "1"}});
    const auto capturing = session_->shared_file("capturing");
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(capturing); }, 90s, 20ms))
        << "the capture started";
    finish_in_session(std::move(answerer));
    probe_.reset();  // ends the window's process
    std::ofstream(session_->shared_file("killed")) << "closed\n";
    finish_in_session(std::move(inner));
}

// Two outputs: HEADLESS-1 shows the red probe window, HEADLESS-2 the blue one.
class TwoOutputs : public WaylandDesktopTest {
  protected:
    int outputs() const override { return 2; }
    void SetUp() override {
        WaylandDesktopTest::SetUp();
        if (IsSkipped()) return;
        show_probe_window();
        show_probe_window(true);
    }
    void record(const std::string& output) {
        run_in_session("RecordsTheChosenOutput", {{"QUINSELY_TEST_OUTPUT", output}});
    }
};

TEST_F(TwoOutputs, EachDisplayIsRecordedWhenChosenAndKeepsItsOwnChoice) {
    session_->pick_output("HEADLESS-1");
    record("HEADLESS-1");
    session_->pick_output("HEADLESS-2");
    record("HEADLESS-2");
    EXPECT_EQ(session_->picker_runs(), 2) << "each display is chosen once";
    // The kept choices stand for the picker, whatever it would answer now.
    session_->pick_output("HEADLESS-2");
    record("HEADLESS-1");
    session_->pick_output("HEADLESS-1");
    record("HEADLESS-2");
    EXPECT_EQ(session_->picker_runs(), 2) << "each display's kept choice is its own";
}

TEST_F(TwoOutputs, AnotherDisplayThanTheChosenOneAsksAgainThenFailsWithWords) {
    session_->pick_output("HEADLESS-1");
    run_in_session("RefusesAnotherOutput", {{"QUINSELY_TEST_OUTPUT", "HEADLESS-2"}});
    EXPECT_EQ(session_->picker_runs(), 2) << "asked once more after the wrong display";
}

// ---- the window's part of a picture (no desktop needed) ----

TEST(WindowPart, TheCropSidesCutThePictureToTheRegion) {
    using wayland::CropRegion;
    using wayland::CropSides;
    struct Case {
        std::optional<CropRegion> region;
        CropSides sides;
    };
    const Case cases[] = {
        {std::nullopt, {}},
        {CropRegion{0, 0, 1280, 720}, {}},
        {CropRegion{12, 11, 299, 265}, {12, 969, 11, 444}},
        {CropRegion{0, 0, 0, 720}, {}},              // empty
        {CropRegion{1000, 0, 300, 720}, {}},         // past the right edge
        {CropRegion{0, 700, 1280, 21}, {}},          // past the bottom
        {CropRegion{0xFFFFFFF0u, 0, 0x20, 10}, {}},  // wraps around
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wayland::crop_sides(1280, 720, c.region), c.sides)
            << (c.region ? fmt::format("{},{} {}x{}", c.region->x, c.region->y, c.region->width,
                                       c.region->height)
                         : "none");
    }
}

TEST(WindowPart, TheOccupiedRegionHoldsEveryNonEmptyPixel) {
    constexpr std::uint32_t kWidth = 40;
    constexpr std::uint32_t kHeight = 30;
    constexpr std::size_t kStride = kWidth * 4 + 16;  // padded rows
    const auto picture = [&](std::vector<std::pair<std::uint32_t, std::uint32_t>> set) {
        std::vector<std::uint8_t> pixels(kStride * kHeight, 0);
        // Padding past each row is never read as a pixel.
        for (std::uint32_t y = 0; y < kHeight; ++y) pixels[y * kStride + kWidth * 4] = 0xFF;
        for (const auto& [x, y] : set) pixels[y * kStride + x * 4 + 3] = 0x01;  // alpha only
        return pixels;
    };
    using wayland::CropRegion;
    EXPECT_EQ(wayland::occupied_region(picture({}), kWidth, kHeight, kStride), std::nullopt);
    EXPECT_EQ(wayland::occupied_region(picture({{0, 0}}), kWidth, kHeight, kStride),
              (CropRegion{0, 0, 1, 1}));
    EXPECT_EQ(wayland::occupied_region(picture({{39, 29}}), kWidth, kHeight, kStride),
              (CropRegion{39, 29, 1, 1}));
    EXPECT_EQ(
        wayland::occupied_region(picture({{5, 9}, {20, 3}, {2, 12}}), kWidth, kHeight, kStride),
        (CropRegion{2, 3, 19, 10}));
    // Bytes that do not cover the last row, or rows narrower than the picture.
    EXPECT_EQ(wayland::occupied_region(
                  std::vector<std::uint8_t>((kHeight - 1) * kStride + kWidth * 4 - 1, 1), kWidth,
                  kHeight, kStride),
              std::nullopt);
    EXPECT_EQ(
        wayland::occupied_region(std::vector<std::uint8_t>((kHeight - 1) * kStride + kWidth * 4, 1),
                                 kWidth, kHeight, kStride),
        (CropRegion{0, 0, kWidth, kHeight}));
    EXPECT_EQ(wayland::occupied_region(picture({{1, 1}}), kWidth, kHeight, kWidth * 4 - 1),
              std::nullopt);
}

TEST(WindowPart, AnEarlierRegionStillFramesAPictureOnlyWhereItsEdgesHold) {
    constexpr std::uint32_t kWidth = 40;
    constexpr std::uint32_t kHeight = 30;
    constexpr std::size_t kStride = kWidth * 4;
    // A filled rectangle, as a window in GNOME's picture.
    const auto picture = [&](wayland::CropRegion filled) {
        std::vector<std::uint8_t> pixels(kStride * kHeight, 0);
        for (std::uint32_t y = filled.y; y < filled.y + filled.height; ++y) {
            for (std::uint32_t x = filled.x; x < filled.x + filled.width; ++x) {
                pixels[y * kStride + x * 4 + 3] = 0xFF;
            }
        }
        return pixels;
    };
    const wayland::CropRegion window{2, 3, 20, 10};
    struct Case {
        wayland::CropRegion now;
        bool framed;
    };
    const Case cases[] = {
        {window, true},          {{2, 3, 21, 10}, false},  // wider
        {{2, 3, 19, 10}, false},                           // narrower
        {{2, 3, 20, 11}, false},                           // taller
        {{2, 3, 20, 9}, false},                            // lower
        {{1, 3, 20, 10}, false},                           // moved left
        {{2, 4, 20, 10}, false},                           // moved down
        {{0, 0, 40, 30}, false},                           // the whole picture
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wayland::region_still_framed(picture(c.now), kWidth, kHeight, kStride, window),
                  c.framed)
            << c.now.x << "," << c.now.y << " " << c.now.width << "x" << c.now.height;
        EXPECT_EQ(wayland::occupied_region(picture(c.now), kWidth, kHeight, kStride), c.now);
    }
    // A region that does not lie in the picture frames nothing.
    EXPECT_FALSE(
        wayland::region_still_framed(picture(window), kWidth, kHeight, kStride, {30, 3, 20, 10}));
    // A window that fills the picture has no outside to check.
    EXPECT_TRUE(wayland::region_still_framed(picture({0, 0, 40, 30}), kWidth, kHeight, kStride,
                                             {0, 0, 40, 30}));
}

TEST(WindowPart, AWindowIsCapturedAtItsStreamsSizeFitToTheWidest) {
    EXPECT_EQ(wayland::window_capture_size(1280, 720, 1920), (util::Size{1280, 720}));
    EXPECT_EQ(wayland::window_capture_size(301, 265, 1920), (util::Size{300, 264}));
    EXPECT_EQ(wayland::window_capture_size(3840, 1600, 1920), (util::Size{1920, 800}));
    EXPECT_EQ(wayland::window_capture_size(0, 720, 1920), std::nullopt);
    EXPECT_EQ(wayland::window_capture_size(2, 100000, 1920), std::nullopt);
}

// The portal's window pictures as the capture's graph takes them: pushed in
// as the portal's, the window's part followed, scaled into 320x180.
class WindowPartGraph {
  public:
    explicit WindowPartGraph(wayland::WindowPart part) {
        gst_init(nullptr, nullptr);
        const auto description = fmt::format(
            "appsrc name={} format=time ! videocrop name={} ! videoconvert ! videoscale "
            "add-borders=true ! "
            "video/x-raw,format=BGRx,width=320,height=180,pixel-aspect-ratio=1/1 "
            "! appsink name=sink sync=false",
            wayland::kPortalSource, wayland::kWindowCrop);
        pipeline_ = media_engine::GObjectPtr<GstElement>::adopt(
            gst_parse_launch(description.c_str(), nullptr));
        wayland::follow_window_part(GST_BIN(pipeline_.get()), wayland::kPortalSource,
                                    wayland::kWindowCrop, part);
        gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
    }
    ~WindowPartGraph() { gst_element_set_state(pipeline_.get(), GST_STATE_NULL); }

    // A `width` × `height` picture, empty but for a red `window` and, with
    // `green_elsewhere`, green around it; with `meta`, that crop metadata.
    // Answers the picture that comes out (BGRx, 320x180), none on an error.
    std::optional<std::vector<std::uint8_t>> push(std::uint32_t width, std::uint32_t height,
                                                  wayland::CropRegion window,
                                                  std::optional<wayland::CropRegion> meta = {},
                                                  bool green_elsewhere = false) {
        auto source = media_engine::GObjectPtr<GstElement>::adopt(
            gst_bin_get_by_name(GST_BIN(pipeline_.get()), wayland::kPortalSource));
        auto* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width",
                                         G_TYPE_INT, width, "height", G_TYPE_INT, height,
                                         "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
        gst_app_src_set_caps(GST_APP_SRC(source.get()), caps);
        gst_caps_unref(caps);
        std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, 0);
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                auto* pixel = &pixels[(std::size_t{y} * width + x) * 4];
                const bool inside = x >= window.x && x < window.x + window.width && y >= window.y &&
                                    y < window.y + window.height;
                if (inside) {
                    pixel[2] = 0xFF;
                    pixel[3] = 0xFF;
                } else if (green_elsewhere) {
                    pixel[1] = 0xFF;
                    pixel[3] = 0xFF;
                }
            }
        }
        auto* buffer = gst_buffer_new_memdup(pixels.data(), pixels.size());
        if (meta) {
            auto* crop = gst_buffer_add_video_crop_meta(buffer);
            crop->x = meta->x;
            crop->y = meta->y;
            crop->width = meta->width;
            crop->height = meta->height;
        }
        GST_BUFFER_PTS(buffer) = pushed_++ * GST_SECOND / 30;
        if (gst_app_src_push_buffer(GST_APP_SRC(source.get()), buffer) != GST_FLOW_OK) {
            return std::nullopt;
        }
        auto sink = media_engine::GObjectPtr<GstElement>::adopt(
            gst_bin_get_by_name(GST_BIN(pipeline_.get()), "sink"));
        auto* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND);
        if (!sample) return std::nullopt;
        GstMapInfo map{};
        std::optional<std::vector<std::uint8_t>> picture;
        if (gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ)) {
            picture.emplace(map.data, map.data + map.size);
            gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
        }
        gst_sample_unref(sample);
        return picture;
    }

  private:
    media_engine::GObjectPtr<GstElement> pipeline_;
    std::uint64_t pushed_ = 0;
};

// The colour of a pixel of a 320x180 BGRx picture.
std::string colour_at(const std::vector<std::uint8_t>& picture, std::uint32_t x, std::uint32_t y) {
    const auto* pixel = &picture[(std::size_t{y} * 320 + x) * 4];
    if (pixel[2] > 200 && pixel[1] < 60 && pixel[0] < 60) return "red";
    if (pixel[1] > 200 && pixel[2] < 60 && pixel[0] < 60) return "green";
    if (pixel[0] < 30 && pixel[1] < 30 && pixel[2] < 30) return "black";
    return fmt::format("{},{},{}", pixel[2], pixel[1], pixel[0]);
}

TEST(WindowPart, GnomesWindowIsCutOutOfItsPictureAndFollowedAsItChanges) {
    WindowPartGraph graph(wayland::WindowPart::MetadataOrPixels);
    // A tall window in the corner: it fills the height, with bars at the sides
    // (uncut, the picture's middle would be empty).
    auto picture = graph.push(1280, 720, {0, 0, 320, 360});
    ASSERT_TRUE(picture);
    EXPECT_EQ(colour_at(*picture, 160, 90), "red");
    EXPECT_EQ(colour_at(*picture, 10, 90), "black");
    EXPECT_EQ(colour_at(*picture, 160, 5), "red");
    // Made wide: it fills the width, with bars at the top and bottom.
    picture = graph.push(1280, 720, {0, 0, 1200, 200});
    ASSERT_TRUE(picture);
    EXPECT_EQ(colour_at(*picture, 160, 90), "red");
    EXPECT_EQ(colour_at(*picture, 5, 90), "red");
    EXPECT_EQ(colour_at(*picture, 160, 10), "black");
    // An empty picture keeps the cut where the window was.
    picture = graph.push(1280, 720, {0, 0, 0, 0});
    ASSERT_TRUE(picture);
    EXPECT_EQ(colour_at(*picture, 160, 10), "black");
    EXPECT_EQ(colour_at(*picture, 160, 90), "black");
    // Smaller pictures, which the last cut does not fit: no failure, and the
    // window's part of them is cut out.
    picture = graph.push(640, 360, {100, 50, 100, 100});
    ASSERT_TRUE(picture) << "the graph goes on with pictures of another size";
    EXPECT_EQ(colour_at(*picture, 160, 90), "red");
    EXPECT_EQ(colour_at(*picture, 30, 90), "black");
}

TEST(WindowPart, ThePicturesCropMetadataNamesTheWindowsPart) {
    // Only the metadata counts: green around the window is no window.
    WindowPartGraph graph(wayland::WindowPart::Metadata);
    auto picture =
        graph.push(1280, 720, {640, 360, 640, 360}, wayland::CropRegion{640, 360, 640, 360}, true);
    ASSERT_TRUE(picture);
    EXPECT_EQ(colour_at(*picture, 3, 3), "red");
    EXPECT_EQ(colour_at(*picture, 316, 176), "red");
    // Without metadata the whole picture is the window's.
    picture = graph.push(1280, 720, {640, 360, 640, 360}, std::nullopt, true);
    ASSERT_TRUE(picture);
    EXPECT_EQ(colour_at(*picture, 3, 3), "green");
    EXPECT_EQ(colour_at(*picture, 316, 176), "red");
}

// ---- the inner half: runs inside the session ----

bool in_session() {
    return std::getenv("QUINSELY_WAYLAND_IN_SESSION") != nullptr;
}

std::shared_ptr<wayland::WaylandDesktop> open_desktop() {
    auto opened = wayland::WaylandDesktop::open(std::getenv("QUINSELY_STATE_DIR"));
    EXPECT_TRUE(opened) << opened.error().text();
    return opened ? *opened : nullptr;
}

std::optional<ShareableWindow> probe_window(const std::shared_ptr<Desktop>& desktop,
                                            const std::string& title = kProbeTitle) {
    std::optional<ShareableWindow> found;
    testing::wait_until(
        [&] {
            auto content = ScreenContent(desktop).shareable_content();
            if (!content) return false;
            for (auto& window : content->windows) {
                if (window.title == title) found = window;
            }
            return found.has_value();
        },
        30s, 100ms);
    return found;
}

TEST(InSession, DISABLED_ShowProbeWindow) {
    static const bool blue = std::getenv("QUINSELY_PROBE_BLUE") != nullptr;
    g_set_prgname(blue ? "quinsely-wayland-probe-blue" : kProbeAppId);
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), blue ? "Quinsely Blue Probe" : kProbeTitle);
    GtkWidget* area = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(window), area);
    static int frame = 0;
    g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer) {
                         const int width = gtk_widget_get_allocated_width(widget);
                         const int height = gtk_widget_get_allocated_height(widget);
                         if (blue) {
                             cairo_set_source_rgb(cr, 0, 0, 1);
                         } else {
                             cairo_set_source_rgb(cr, 1, 0, 0);
                         }
                         cairo_paint(cr);
                         cairo_set_source_rgb(cr, 1, 1, 1);
                         cairo_rectangle(cr, (frame * 16) % std::max(width - 100, 1),
                                         height / 2 - 50, 100, 100);
                         cairo_fill(cr);
                         return FALSE;
                     }),
                     nullptr);
    g_timeout_add(
        33,
        +[](gpointer data) -> gboolean {
            ++frame;
            gtk_widget_queue_draw(GTK_WIDGET(data));
            return TRUE;
        },
        area);
    // Resized on a signal where the test gives a folder for signals.
    static const char* const signals = std::getenv("QUINSELY_SIGNALS_DIR");
    if (signals) {
        g_timeout_add(
            50,
            +[](gpointer data) -> gboolean {
                if (!std::filesystem::exists(std::filesystem::path(signals) / "resize-probe")) {
                    return TRUE;
                }
                gtk_window_resize(GTK_WINDOW(data), 900, 160);
                return FALSE;
            },
            window);
    }
    gtk_widget_show_all(window);
    gtk_main();  // until the test ends the process
}

TEST(InSession, DISABLED_ListsTheProbeWindowAndTheDisplay) {
    ASSERT_TRUE(in_session());
    auto desktop = open_desktop();
    ASSERT_TRUE(desktop);
    auto window = probe_window(desktop);
    ASSERT_TRUE(window) << "the probe window is listed";
    ASSERT_TRUE(window->owning_application);
    EXPECT_EQ(window->owning_application->bundle_id, kProbeAppId);
    EXPECT_TRUE(desktop->window_exists(window->id));
    // The only window is the active one, which the detector asks after.
    auto compositor = wayland::Compositor::connect();
    ASSERT_TRUE(compositor) << compositor.error().text();
    ASSERT_TRUE((*compositor)->lists_windows());
    const auto toplevels = (*compositor)->toplevels();
    ASSERT_EQ(toplevels.size(), 1u);
    EXPECT_EQ(toplevels[0].title, kProbeTitle);
    EXPECT_TRUE(toplevels[0].activated);
    const auto content = ScreenContent(desktop).shareable_content();
    ASSERT_TRUE(content);
    ASSERT_EQ(content->displays.size(), 1u);
    EXPECT_EQ(content->displays[0].width, 1920u);
    EXPECT_EQ(content->displays[0].height, 1080u);
    EXPECT_EQ(content->displays[0].frame, (Rect{0, 0, 1920, 1080}));
    EXPECT_NE(content->displays[0].name.find("(HEADLESS-1)"), std::string::npos)
        << "named by its output: " << content->displays[0].name;
}

// What a capture delivered.
struct Delivered {
    std::mutex mutex;
    std::vector<std::int64_t> picture_times;
    std::vector<std::int64_t> arrival_times;  // on the monotonic clock, as handed over
    std::set<std::uint64_t> picture_prints;   // distinct pictures
    std::size_t repeats = 0;                  // pictures like the one before
    std::uint64_t last_print = 0;
    // Of the last picture's pixels, those plainly red and plainly blue.
    double last_red_share = 0;
    double last_blue_share = 0;
    // Of the last picture's outer tenth on the left and right (in its middle
    // rows), and at the top and bottom (in its middle columns): black pixels.
    double last_side_black = 0;
    double last_top_black = 0;
    std::uint32_t last_width = 0;
    std::uint32_t last_height = 0;
    std::vector<float> system_left;
    std::optional<std::string> ended;  // why the stream ended

    std::size_t pictures() {
        std::lock_guard lock(mutex);
        return picture_times.size();
    }
    StreamDelegate delegate() {
        StreamDelegate d;
        d.did_stop_with_error = [this](const Error& error) {
            std::lock_guard lock(mutex);
            ended = error.text();
        };
        return d;
    }

    SampleHandler handler() {
        return [this](SampleBuffer buffer, StreamOutputType type) {
            if (type == StreamOutputType::Screen && buffer.pixel_buffer) {
                auto read = buffer.pixel_buffer->lock_read_only();
                // A print of the picture's middle band, where the square moves.
                const std::size_t stride = buffer.pixel_buffer->bytes_per_row();
                const std::size_t rows = buffer.pixel_buffer->data_size() / stride;
                std::uint64_t print = 1469598103934665603ull;
                std::size_t red = 0;
                std::size_t blue = 0;
                std::size_t seen = 0;
                for (std::size_t y = rows / 4; y < 3 * rows / 4; y += 4) {
                    const auto* row = read->base_address() + y * stride;
                    for (std::size_t x = 0; x < stride; x += 64) {
                        print = (print ^ row[x]) * 1099511628211ull;
                        const auto* pixel = row + x - x % 4;  // BGRx
                        red += pixel[2] > 200 && pixel[1] < 60 && pixel[0] < 60;
                        blue += pixel[0] > 200 && pixel[1] < 60 && pixel[2] < 60;
                        ++seen;
                    }
                }
                const auto width = buffer.pixel_buffer->width();
                const auto black_share = [&](std::size_t x0, std::size_t x1, std::size_t y0,
                                             std::size_t y1) {
                    std::size_t black = 0;
                    std::size_t all = 0;
                    for (std::size_t y = y0; y < y1; y += 4) {
                        for (std::size_t x = x0; x < x1; x += 4) {
                            const auto* pixel = read->base_address() + y * stride + x * 4;
                            black += pixel[0] < 30 && pixel[1] < 30 && pixel[2] < 30;
                            ++all;
                        }
                    }
                    return all ? double(black) / all : 0;
                };
                const double side_black =
                    (black_share(0, width / 10, 2 * rows / 5, 3 * rows / 5) +
                     black_share(width - width / 10, width, 2 * rows / 5, 3 * rows / 5)) /
                    2;
                const double top_black =
                    (black_share(2 * width / 5, 3 * width / 5, 0, rows / 10) +
                     black_share(2 * width / 5, 3 * width / 5, rows - rows / 10, rows)) /
                    2;
                std::lock_guard lock(mutex);
                last_side_black = side_black;
                last_top_black = top_black;
                if (!picture_times.empty() && print == last_print) ++repeats;
                last_print = print;
                last_red_share = seen ? double(red) / seen : 0;
                last_blue_share = seen ? double(blue) / seen : 0;
                last_width = buffer.pixel_buffer->width();
                last_height = buffer.pixel_buffer->height();
                picture_times.push_back(buffer.presentation_time.value);
                arrival_times.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
                picture_prints.insert(print);
                return;
            }
            if (type != StreamOutputType::Audio || !buffer.audio_buffers ||
                buffer.audio_buffers->buffers.empty()) {
                return;
            }
            const auto& plane = *buffer.audio_buffers->buffers.front().data;
            const auto* samples = reinterpret_cast<const float*>(plane.data());
            std::lock_guard lock(mutex);
            system_left.insert(system_left.end(), samples, samples + plane.size() / sizeof(float));
        };
    }
};

// A capture of the probe window. The configured size only stands in until
// the window's stream tells its own.
Result<CaptureStream> window_capture(const std::shared_ptr<Desktop>& desktop,
                                     Delivered& delivered) {
    auto window = probe_window(desktop);
    if (!window) return fail("the probe window is not listed");
    StreamConfiguration config;
    config.width = 640;
    config.height = 480;
    auto stream = CaptureStream::create(ContentFilter::window(window->id), config,
                                        delivered.delegate(), desktop);
    if (!stream) return stream;
    if (auto added = stream->add_output(StreamOutputType::Screen, delivered.handler()); !added) {
        return std::unexpected(added.error());
    }
    if (auto started = stream->start(); !started) return std::unexpected(started.error());
    return stream;
}

// A capture of the display whose name holds `output` (the first one: none).
Result<CaptureStream> display_capture(const std::shared_ptr<Desktop>& desktop, Delivered& delivered,
                                      std::optional<std::string> output = std::nullopt) {
    auto content = ScreenContent(desktop).shareable_content();
    if (!content || content->displays.empty()) return fail("no display");
    const auto display = std::find_if(
        content->displays.begin(), content->displays.end(),
        [&](const Display& d) { return !output || d.name.find(*output) != std::string::npos; });
    if (display == content->displays.end()) return fail("no display named " + *output);
    StreamConfiguration config;
    config.width = display->width;
    config.height = display->height;
    config.captures_audio = true;
    auto stream = CaptureStream::create(ContentFilter::display(display->id), config,
                                        delivered.delegate(), desktop);
    if (!stream) return stream;
    for (auto type : {StreamOutputType::Screen, StreamOutputType::Audio}) {
        if (auto added = stream->add_output(type, delivered.handler()); !added) {
            return std::unexpected(added.error());
        }
    }
    if (auto started = stream->start(); !started) return std::unexpected(started.error());
    return stream;
}

TEST(InSession, DISABLED_RecordsTheMovingWindowAndTheTone) {
    ASSERT_TRUE(in_session());
    auto desktop = open_desktop();
    ASSERT_TRUE(desktop);
    ASSERT_TRUE(probe_window(desktop));
    Delivered delivered;
    auto stream = display_capture(desktop, delivered);
    ASSERT_TRUE(stream) << stream.error().text();
    // One second to settle, then four measured.
    std::this_thread::sleep_for(1s);
    std::size_t frames_before = 0;
    {
        std::lock_guard lock(delivered.mutex);
        frames_before = delivered.picture_times.size();
    }
    const double cpu_before = testing::cpu_seconds();
    const auto measured_from = std::chrono::steady_clock::now();
    // Four seconds at least, and eight pictures: a busy machine's compositor
    // draws only a few a second.
    const bool enough = testing::wait_until(
        [&] {
            return std::chrono::steady_clock::now() - measured_from >= 4s &&
                   delivered.pictures() >= frames_before + 8;
        },
        90s, 50ms);
    const double measured_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - measured_from).count();
    const double cpu = testing::cpu_seconds() - cpu_before;
    ASSERT_TRUE(stream->stop());

    std::lock_guard lock(delivered.mutex);
    const auto frames = delivered.picture_times.size() - frames_before;
    // The rate is a figure (a loaded machine lowers it), not a verdict.
    std::cout << "portal path, 1920x1080: " << frames / measured_s << " frames a second, "
              << cpu / measured_s << " core-seconds per second\n";
    ASSERT_TRUE(enough) << "pictures keep coming: " << frames << " in " << measured_s << " s";
    EXPECT_GT(delivered.picture_prints.size(), 5u) << "the pictures move";
    // Every picture is one the portal sent: none is a repeat made to fill time.
    EXPECT_LE(delivered.repeats, delivered.picture_times.size() / 10)
        << delivered.repeats << " of " << delivered.picture_times.size() << " repeated";
    EXPECT_TRUE(std::is_sorted(delivered.picture_times.begin(), delivered.picture_times.end()));
    // Stamped on the host clock as they come (on PipeWire's clock, recordings
    // came out compressed): the pictures' times span the time over which they
    // were handed over, whatever the delay of each.
    const double stamped_s =
        (delivered.picture_times.back() - delivered.picture_times[frames_before]) / 1e9;
    const double handed_s =
        (delivered.arrival_times.back() - delivered.arrival_times[frames_before]) / 1e9;
    EXPECT_NEAR(stamped_s, handed_s, 0.5 + 0.1 * handed_s);
    ASSERT_GE(delivered.system_left.size(), 48000u * 3);
    const std::vector<float> tail(delivered.system_left.end() - 48000, delivered.system_left.end());
    const double tone = testing::tone_amplitude(tail, 48000, kToneHz);
    EXPECT_GT(tone, 0.1) << "the tone is held";
    EXPECT_GT(tone, 10 * testing::tone_amplitude(tail, 48000, 1000));
}

TEST(InSession, DISABLED_StartsAgain) {
    ASSERT_TRUE(in_session());
    auto desktop = open_desktop();
    ASSERT_TRUE(desktop);
    Delivered delivered;
    auto stream = display_capture(desktop, delivered);
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_TRUE(testing::wait_until([&] {
        std::lock_guard lock(delivered.mutex);
        return delivered.picture_times.size() >= 10;
    }));
    ASSERT_TRUE(stream->stop());
}

TEST(InSession, DISABLED_RefusesTheWindowTarget) {
    ASSERT_TRUE(in_session());
    auto desktop = open_desktop();
    ASSERT_TRUE(desktop);
    auto window = probe_window(desktop);
    ASSERT_TRUE(window);
    StreamConfiguration config;
    config.width = 640;
    config.height = 480;
    auto stream = CaptureStream::create(ContentFilter::window(window->id), config, {}, desktop);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->add_output(StreamOutputType::Screen, [](SampleBuffer, StreamOutputType) {
        ADD_FAILURE() << "no picture of a window target on this portal";
    }));
    auto started = stream->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), kWindowSourceText);
}

// What a recording through the agent's path gave.
struct AgentRun {
    util::Size size;  // of the pictures, and so of the recording
    std::shared_ptr<capture::CaptureFigures> figures;
    double cpu_seconds = 0;
};

// The agent's recording path: capture stream, handlers, frame pump and
// encoding graph at the size the stream delivers, into `file` for `length`.
Result<AgentRun> record_as_the_agent(const std::shared_ptr<Desktop>& desktop, ContentFilter filter,
                                     StreamConfiguration config, std::chrono::seconds length,
                                     const std::filesystem::path& file) {
    auto [tx, rx] = runtime::channel<capture::CaptureFrame>();
    AgentRun run{{}, std::make_shared<capture::CaptureFigures>()};
    capture::VideoBudget budget;
    auto created = CaptureStream::create(filter, config, {}, desktop);
    if (!created) return std::unexpected(created.error());
    auto stream = std::make_unique<CaptureStream>(std::move(*created));
    for (const auto& [type, kind] : {std::pair{StreamOutputType::Screen, "SCREEN"},
                                     {StreamOutputType::Audio, "AUDIO"},
                                     {StreamOutputType::Microphone, "MIC"}}) {
        auto handler =
            std::make_shared<capture::screen::CaptureHandler>(tx, kind, budget, run.figures);
        (void)stream->add_output(type, [handler](SampleBuffer b, StreamOutputType t) {
            handler->did_output_sample_buffer(std::move(b), t);
        });
    }
    { auto release = std::move(tx); }
    std::ofstream out(file, std::ios::binary);
    auto on_mp4 =
        capture::gstreamer::make_byte_callback([&](std::span<const std::uint8_t> bytes, bool) {
            out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        });
    auto ignore =
        capture::gstreamer::make_byte_callback([](std::span<const std::uint8_t>, bool) {});
    const double cpu_before = testing::cpu_seconds();
    if (auto started = stream->start(); !started) return std::unexpected(started.error());
    // As a capture start does: the graph is made for the size the stream delivers.
    run.size = stream->picture_size();
    // As while no page watches the preview.
    auto session = capture::gstreamer::GstCaptureSession::create(
        run.size.width, run.size.height, ignore, on_mp4, ignore, [] { return false; });
    if (!session) return std::unexpected(session.error());
    if (auto prepared = session->prepare(); !prepared) return std::unexpected(prepared.error());
    std::thread graph([&] {
        auto first = capture::gstreamer::first_video_frame(rx);
        if (first) {
            (void)std::move(*session).run(std::move(*first), std::move(rx), {}, run.figures);
        }
    });
    std::this_thread::sleep_for(length);
    (void)stream->stop();
    stream.reset();  // its handlers hold the frame channel open
    graph.join();
    out.close();
    run.cpu_seconds = testing::cpu_seconds() - cpu_before;
    return run;
}

using AccessiblePtr = media_engine::GObjectPtr<AtspiAccessible>;

// The accessibles under `node` (itself included) that `wanted` picks.
void collect(AtspiAccessible* node, const std::function<bool(AtspiAccessible*)>& wanted,
             std::vector<AccessiblePtr>& found, int depth = 0) {
    if (depth > 40) return;
    if (wanted(node)) found.push_back(AccessiblePtr::share(node));
    const int children = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < children; ++i) {
        auto child = AccessiblePtr::adopt(atspi_accessible_get_child_at_index(node, i, nullptr));
        if (child) collect(child.get(), wanted, found, depth + 1);
    }
}

std::string name_of(AtspiAccessible* node) {
    media_engine::GCharPtr name(atspi_accessible_get_name(node, nullptr));
    return name ? name.get() : "";
}

bool has_state(AtspiAccessible* node, AtspiStateType state) {
    auto states =
        media_engine::GObjectPtr<AtspiStateSet>::adopt(atspi_accessible_get_state_set(node));
    return states && atspi_state_set_contains(states.get(), state);
}

// As a user at GNOME's "Screen Share" dialog: chooses the row whose name
// holds QUINSELY_TEST_ROW (the first: empty), then presses Share.
TEST(InSession, DISABLED_AnswersTheShareDialog) {
    ASSERT_TRUE(in_session());
    const std::string row = std::getenv("QUINSELY_TEST_ROW");
    ASSERT_EQ(atspi_init(), 0);
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    bool chosen = false;
    while (std::chrono::steady_clock::now() < deadline) {
        auto desktop = AccessiblePtr::adopt(atspi_get_desktop(0));
        std::vector<AccessiblePtr> lists;
        std::vector<AccessiblePtr> buttons;
        const int apps = atspi_accessible_get_child_count(desktop.get(), nullptr);
        for (int i = 0; i < apps; ++i) {
            auto app = AccessiblePtr::adopt(
                atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
            if (!app || name_of(app.get()).find("portal") == std::string::npos) continue;
            collect(
                app.get(),
                [](AtspiAccessible* node) {
                    const auto role = atspi_accessible_get_role(node, nullptr);
                    auto selection = media_engine::GObjectPtr<AtspiSelection>::adopt(
                        atspi_accessible_get_selection_iface(node));
                    return (role == ATSPI_ROLE_LIST || role == ATSPI_ROLE_LIST_BOX) && selection;
                },
                lists);
            collect(
                app.get(),
                [](AtspiAccessible* node) {
                    return atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_PUSH_BUTTON &&
                           name_of(node).find("Share") != std::string::npos;
                },
                buttons);
        }
        if (!chosen) {
            for (const auto& list : lists) {
                const int rows = atspi_accessible_get_child_count(list.get(), nullptr);
                for (int i = 0; i < rows && !chosen; ++i) {
                    auto item = AccessiblePtr::adopt(
                        atspi_accessible_get_child_at_index(list.get(), i, nullptr));
                    if (!item || name_of(item.get()).find(row) == std::string::npos) continue;
                    auto selection = media_engine::GObjectPtr<AtspiSelection>::adopt(
                        atspi_accessible_get_selection_iface(list.get()));
                    chosen = atspi_selection_select_child(selection.get(), i, nullptr);
                }
            }
        }
        for (const auto& button : buttons) {
            if (!chosen || !has_state(button.get(), ATSPI_STATE_SENSITIVE)) continue;
            auto action = media_engine::GObjectPtr<AtspiAction>::adopt(
                atspi_accessible_get_action_iface(button.get()));
            ASSERT_TRUE(action);
            EXPECT_TRUE(atspi_action_do_action(action.get(), 0, nullptr));
            return;
        }
        std::this_thread::sleep_for(100ms);
    }
    FAIL() << "no share dialog with a row named \"" << row << "\" was answered";
}

TEST(InSession, DISABLED_RecordsTheProbeWindow) {
    ASSERT_TRUE(in_session());
    auto desktop = open_desktop();
    ASSERT_TRUE(desktop);
    Delivered delivered;
    auto stream = window_capture(desktop, delivered);
    ASSERT_TRUE(stream) << stream.error().text();
    // The first pictures of a window stream may be blank: wait for the window's
    // own. GNOME 43 draws the window into the corner of a picture of the
    // monitor's size, where it would show as a small red part of the picture
    // (4 %): the window's part is cut out and fills the picture but for bars.
    EXPECT_TRUE(testing::wait_until(
        [&] {
            std::lock_guard lock(delivered.mutex);
            return delivered.last_red_share > 0.3;
        },
        30s))
        << "the window's red shows: " << delivered.pictures() << " pictures, the last "
        << delivered.last_red_share << " red, " << delivered.last_blue_share << " blue";
    ASSERT_TRUE(stream->stop());
    // The window's stream is of the monitor's size here: the capture's size.
    EXPECT_EQ(stream->picture_size(), (util::Size{1280, 720}));
    std::lock_guard lock(delivered.mutex);
    EXPECT_EQ(delivered.last_width, 1280u);
    EXPECT_EQ(delivered.last_height, 720u);
}

// As a capture of a window starts: the display's size stands in until the
// window's stream tells its own, which the recording takes.
TEST(InSession, DISABLED_RecordsTheWindowAtItsStreamsSize) {
    ASSERT_TRUE(in_session());
    auto desktop = open_desktop();
    ASSERT_TRUE(desktop);
    auto window = probe_window(desktop);
    ASSERT_TRUE(window);
    const auto file = std::filesystem::path(std::getenv("QUINSELY_STATE_DIR")) / "window.mp4";
    std::filesystem::create_directories(file.parent_path());
    auto run = record_as_the_agent(desktop, ContentFilter::window(window->id),
                                   capture::screen::stream_configuration(640, 480), 4s, file);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->size, (util::Size{1280, 720})) << "GNOME's window stream: the monitor's size";
    const auto media = testing::probe_media(file);
    ASSERT_TRUE(media.error.empty()) << media.error;
    EXPECT_EQ(media.width, 1280u);
    EXPECT_EQ(media.height, 720u);
    EXPECT_GT(testing::video_frames(file), 0);
    std::cout << "window recording: " << media.width << "x" << media.height << ", "
              << testing::video_frames(file) << " frames in " << media.duration_ns / 1e9 << " s ("
              << run->figures->summary() << ")\n";
}

std::filesystem::path signal_file(const std::string& name) {
    return std::filesystem::path(std::getenv("QUINSELY_SIGNALS_DIR")) / name;
}

// Whether the last picture is barred at the top and bottom (a wide picture
// scaled into a less wide one) and not at the sides.
bool barred_at_top(Delivered& delivered) {
    std::lock_guard lock(delivered.mutex);
    return delivered.last_top_black > 0.9 && delivered.last_side_black < 0.5;
}

// Captures the probe window while the outer half makes it wide and low.
TEST(InSession, DISABLED_FollowsTheWindowResized) {
    ASSERT_TRUE(in_session());
    auto desktop = open_desktop();
    ASSERT_TRUE(desktop);
    Delivered delivered;
    auto stream = window_capture(desktop, delivered);
    ASSERT_TRUE(stream) << stream.error().text();
    // At its stream's size (GNOME's: the monitor's), not the configured stand-in.
    const auto size = stream->picture_size();
    EXPECT_EQ(size, (util::Size{1280, 720}));
    const auto describe = [&] {
        std::lock_guard lock(delivered.mutex);
        return fmt::format(
            "{} pictures, the last {}x{}: {:.2f} red, {:.2f} black at the sides, "
            "{:.2f} at the top and bottom",
            delivered.picture_times.size(), delivered.last_width, delivered.last_height,
            delivered.last_red_share, delivered.last_side_black, delivered.last_top_black);
    };
    // The window cut out of GNOME's larger picture fills the capture but for
    // the bars at its sides (left in GNOME's picture, it would be 4 % red).
    EXPECT_TRUE(testing::wait_until(
        [&] {
            std::lock_guard lock(delivered.mutex);
            return delivered.last_red_share > 0.3 && delivered.last_side_black > 0.9;
        },
        30s))
        << describe();
    std::ofstream(signal_file("capturing")) << "capturing\n";
    ASSERT_TRUE(testing::wait_until([] { return std::filesystem::exists(signal_file("resized")); },
                                    60s, 20ms));
    const auto before = delivered.pictures();
    // The wide window scaled into the capture's size, and its pictures go on.
    EXPECT_TRUE(testing::wait_until(
        [&] {
            if (delivered.pictures() < before + 5 || !barred_at_top(delivered)) return false;
            std::lock_guard lock(delivered.mutex);
            return delivered.last_red_share > 0.3;
        },
        30s))
        << describe();
    std::cout << "after the resize: " << describe() << "\n";
    std::optional<std::string> ended;
    {
        std::lock_guard lock(delivered.mutex);
        ended = delivered.ended;
        EXPECT_EQ(delivered.last_width, size.width);
        EXPECT_EQ(delivered.last_height, size.height);
    }
    EXPECT_FALSE(ended) << *ended;
    EXPECT_TRUE(stream->stop());
}

TEST(InSession, DISABLED_RecordsAStillScreen) {
    ASSERT_TRUE(in_session());
    auto desktop = open_desktop();
    ASSERT_TRUE(desktop);
    Delivered delivered;
    auto stream = display_capture(desktop, delivered);
    ASSERT_TRUE(stream) << stream.error().text();
    ASSERT_TRUE(testing::wait_until([&] { return delivered.pictures() >= 1; }, 30s))
        << "the first picture comes";
    // Longer than a stopped stream is given: a still screen is no stopped one.
    std::this_thread::sleep_for(6s);
    std::lock_guard lock(delivered.mutex);
    EXPECT_FALSE(delivered.ended) << *delivered.ended;
    std::cout << "still screen: " << delivered.picture_times.size() << " pictures in 6 s\n";
    EXPECT_LT(delivered.picture_times.size(), 30u) << "a still screen gives few pictures";
    EXPECT_EQ(delivered.repeats, 0u);
}

TEST(InSession, DISABLED_EndsWhenSharingStops) {
    ASSERT_TRUE(in_session());
    auto desktop = open_desktop();
    ASSERT_TRUE(desktop);
    Delivered delivered;
    auto stream = std::getenv("QUINSELY_TEST_WINDOW") ? window_capture(desktop, delivered)
                                                      : display_capture(desktop, delivered);
    ASSERT_TRUE(stream) << stream.error().text();
    ASSERT_TRUE(testing::wait_until([&] { return delivered.pictures() >= 3; }, 30s));
    std::ofstream(signal_file("capturing")) << "capturing\n";
    ASSERT_TRUE(testing::wait_until([] { return std::filesystem::exists(signal_file("killed")); },
                                    60s, 20ms));
    const auto killed = std::chrono::steady_clock::now();
    const bool ended = testing::wait_until(
        [&] {
            std::lock_guard lock(delivered.mutex);
            return delivered.ended.has_value();
        },
        30s, 20ms);
    const auto after = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed);
    ASSERT_TRUE(ended) << "the capture ends once sharing stopped";
    std::cout << "the capture ended " << after.count() << " s after sharing stopped\n";
    std::lock_guard lock(delivered.mutex);
    EXPECT_EQ(*delivered.ended, wayland::kSharingStopped);
}

TEST(InSession, DISABLED_RecordsTheChosenOutput) {
    ASSERT_TRUE(in_session());
    const std::string output = std::getenv("QUINSELY_TEST_OUTPUT");
    const bool first = output == "HEADLESS-1";
    auto desktop = open_desktop();
    ASSERT_TRUE(desktop);
    ASSERT_TRUE(probe_window(desktop));
    ASSERT_TRUE(probe_window(desktop, "Quinsely Blue Probe"));
    const auto content = ScreenContent(desktop).shareable_content();
    ASSERT_TRUE(content);
    ASSERT_EQ(content->displays.size(), 2u);
    Delivered delivered;
    auto stream = display_capture(desktop, delivered, "(" + output + ")");
    ASSERT_TRUE(stream) << stream.error().text();
    // An output where nothing moves sends its first picture only.
    ASSERT_TRUE(testing::wait_until([&] { return delivered.pictures() >= 1; }, 30s));
    ASSERT_TRUE(stream->stop());
    std::lock_guard lock(delivered.mutex);
    EXPECT_EQ(delivered.last_width, first ? 1920u : 1280u);
    EXPECT_EQ(delivered.last_height, first ? 1080u : 720u);
    // The pixels tell the outputs apart: red on the first, blue on the second.
    const double own = first ? delivered.last_red_share : delivered.last_blue_share;
    const double other = first ? delivered.last_blue_share : delivered.last_red_share;
    EXPECT_GT(own, 0.5) << output << " shows its own probe window";
    EXPECT_LT(other, 0.05) << output << " shows nothing of the other output";
}

TEST(InSession, DISABLED_RefusesAnotherOutput) {
    ASSERT_TRUE(in_session());
    const std::string output = std::getenv("QUINSELY_TEST_OUTPUT");
    auto desktop = open_desktop();
    ASSERT_TRUE(desktop);
    Delivered delivered;
    auto stream = display_capture(desktop, delivered, "(" + output + ")");
    ASSERT_FALSE(stream) << "another display than the chosen one is never recorded";
    EXPECT_NE(stream.error().text().find("The screen-sharing dialog shared another display than " +
                                         output + ": choose " + output + " there"),
              std::string::npos)
        << stream.error().text();
    EXPECT_EQ(delivered.pictures(), 0u);
}

}  // namespace
}  // namespace quinsely::platform
