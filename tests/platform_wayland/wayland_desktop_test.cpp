// The Wayland desktop against a headless sway session of its own (see
// wayland_session.hpp). The platform objects must run as the session's user
// to reach its bus and portal, so each case starts this program again inside
// the session to run its in-session half (the DISABLED_ cases below, which
// run only when asked for by name) and checks how that went.
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numbers>

#include "platform/capture_stream.hpp"
#include "platform/screen_content.hpp"
#include "platform/wayland/compositor.hpp"
#include "platform/wayland/wayland_desktop.hpp"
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
        session_ = std::make_unique<testing::WaylandSession>();
        if (!session_->skip_reason().empty()) {
            GTEST_SKIP() << "no Wayland test desktop here: " << session_->skip_reason();
        }
    }

    // Shows the probe window: a red window with a white square moving across.
    void show_probe_window() {
        probe_ = session_->start(session_->reachable(this_program()),
                                 {"--gtest_also_run_disabled_tests",
                                  "--gtest_filter=InSession.DISABLED_ShowProbeWindow"});
    }

    void play_tone() {
        tone_ = session_->start("/usr/bin/gst-launch-1.0",
                                {"-q", "audiotestsrc", "freq=" + std::to_string(kToneHz),
                                 "volume=0.5", "is-live=true", "!", "pulsesink"});
    }

    // Runs the in-session half `name`; true when it passed.
    void run_in_session(const std::string& name) {
        auto child = session_->start(
            session_->reachable(this_program()),
            {"--gtest_also_run_disabled_tests", "--gtest_filter=InSession.DISABLED_" + name},
            {{"QUINSELY_WAYLAND_IN_SESSION", "1"}, {"QUINSELY_STATE_DIR", state_dir()}});
        const auto result = child->wait(120s);
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos)
            << result.out << result.err;
        std::cout << result.out.substr(0, result.out.find("[==========] 1 test")) << std::flush;
    }

    std::string state_dir() const { return (session_->picker_log().parent_path() / "home/state"); }

    std::unique_ptr<testing::WaylandSession> session_;
    std::unique_ptr<testing::ChildProcess> probe_;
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

// ---- the inner half: runs inside the session ----

bool in_session() {
    return std::getenv("QUINSELY_WAYLAND_IN_SESSION") != nullptr;
}

std::shared_ptr<wayland::WaylandDesktop> open_desktop() {
    auto opened = wayland::WaylandDesktop::open(std::getenv("QUINSELY_STATE_DIR"));
    EXPECT_TRUE(opened) << opened.error().text();
    return opened ? *opened : nullptr;
}

std::optional<ShareableWindow> probe_window(const std::shared_ptr<Desktop>& desktop) {
    std::optional<ShareableWindow> found;
    testing::wait_until(
        [&] {
            auto content = ScreenContent(desktop).shareable_content();
            if (!content) return false;
            for (auto& window : content->windows) {
                if (window.title == kProbeTitle) found = window;
            }
            return found.has_value();
        },
        30s, 100ms);
    return found;
}

TEST(InSession, DISABLED_ShowProbeWindow) {
    g_set_prgname(kProbeAppId);
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kProbeTitle);
    GtkWidget* area = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(window), area);
    static int frame = 0;
    g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer) {
                         const int width = gtk_widget_get_allocated_width(widget);
                         const int height = gtk_widget_get_allocated_height(widget);
                         cairo_set_source_rgb(cr, 1, 0, 0);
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
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What a capture delivered.
struct Delivered {
    std::mutex mutex;
    std::vector<std::int64_t> picture_times;
    std::set<std::uint64_t> picture_prints;  // distinct pictures
    std::vector<float> system_left;

    SampleHandler handler() {
        return [this](SampleBuffer buffer, StreamOutputType type) {
            if (type == StreamOutputType::Screen && buffer.pixel_buffer) {
                auto read = buffer.pixel_buffer->lock_read_only();
                // A print of the picture's middle band, where the square moves.
                const std::size_t stride = buffer.pixel_buffer->bytes_per_row();
                const std::size_t rows = buffer.pixel_buffer->data_size() / stride;
                std::uint64_t print = 1469598103934665603ull;
                for (std::size_t y = rows / 4; y < 3 * rows / 4; y += 4) {
                    const auto* row = read->base_address() + y * stride;
                    for (std::size_t x = 0; x < stride; x += 64)
                        print = (print ^ row[x]) * 1099511628211ull;
                }
                std::lock_guard lock(mutex);
                picture_times.push_back(buffer.presentation_time.value);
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

Result<CaptureStream> display_capture(const std::shared_ptr<Desktop>& desktop,
                                      Delivered& delivered) {
    auto content = ScreenContent(desktop).shareable_content();
    if (!content || content->displays.empty()) return fail("no display");
    StreamConfiguration config;
    config.width = 1920;
    config.height = 1080;
    config.captures_audio = true;
    auto stream =
        CaptureStream::create(ContentFilter::display(content->displays[0].id), config, {}, desktop);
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
    const double cpu_before = cpu_seconds();
    constexpr auto kMeasured = 4s;
    std::this_thread::sleep_for(kMeasured);
    const double cpu = cpu_seconds() - cpu_before;
    ASSERT_TRUE(stream->stop());

    std::lock_guard lock(delivered.mutex);
    const auto frames = delivered.picture_times.size() - frames_before;
    const double expected = 30.0 * kMeasured.count();
    // The rate is a figure (a loaded machine lowers it), not a verdict.
    std::cout << "portal path, 1920x1080 at 30 fps: " << frames << " frames of " << expected
              << " expected, " << cpu / kMeasured.count() << " core-seconds per second\n";
    ASSERT_GE(frames, 8u) << "pictures keep coming";
    EXPECT_GT(delivered.picture_prints.size(), 5u) << "the pictures move";
    EXPECT_TRUE(std::is_sorted(delivered.picture_times.begin(), delivered.picture_times.end()));
    // Stamped on the host clock as they come: the measured pictures span the
    // measured time (on PipeWire's clock, recordings came out compressed).
    const double span_s =
        (delivered.picture_times.back() - delivered.picture_times[frames_before]) / 1e9;
    EXPECT_NEAR(span_s, double(kMeasured.count()), 1.0);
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

}  // namespace
}  // namespace quinsely::platform
