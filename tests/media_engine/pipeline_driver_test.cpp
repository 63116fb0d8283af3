// The pipeline driver on real GStreamer pipelines; time for the stall watch
// comes from a manual clock, so a 60 s stall takes one bus poll.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <thread>

#include "media_engine/gobject_ptr.hpp"
#include "media_engine/init.hpp"
#include "media_engine/pipeline.hpp"
#include "support/media_fixture.hpp"

namespace media_engine::pipeline {
namespace {

using namespace std::chrono_literals;
using quinsely::runtime::ManualClock;

// Parses a launch description into an owned element. A parse error fails the current test, but
// whatever gst_parse_launch gave is still returned.
GObjectPtr<GstElement> launch(const std::string& description) {
    GError* raw = nullptr;
    auto element = GObjectPtr<GstElement>::adopt(gst_parse_launch(description.c_str(), &raw));
    // Owning the raw error makes sure it is freed on every path.
    const GErrorPtr error(raw);
    EXPECT_FALSE(error) << error_message(error.get());
    return element;
}

GstState state_of(GstElement* element) {
    GstState state = GST_STATE_VOID_PENDING;
    // A zero timeout reads the current state without waiting for a pending change to finish.
    gst_element_get_state(element, &state, nullptr, 0);
    return state;
}

// The error text of a drive expected to fail; the pipeline must end stopped.
std::string drive_failure(GstElement* pipeline, const std::string& path, const CancelFlag& cancel,
                          Clock::Duration stall_timeout, const Clock& clock) {
    auto driven = drive(pipeline, path, nullptr, cancel, stall_timeout, clock);
    EXPECT_EQ(state_of(pipeline), GST_STATE_NULL);
    // A success becomes a sentinel text, so a comparison against the expected error shows it
    // plainly.
    return driven ? "(the drive succeeded)" : driven.error().text();
}

// Keeps moving a manual clock forward by `step` until stopped, so a drive
// sees the time pass whenever it started.
class ClockMover {
  public:
    // The clock is captured by reference, so the mover must not outlive it. The jthread requests
    // stop and joins when the mover goes out of scope.
    ClockMover(ManualClock& clock, Clock::Duration step)
        : thread_([&clock, step](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  clock.advance(step);
                  // The pause spaces out the steps, so the drive's polls see time move forward
                  // between them.
                  std::this_thread::sleep_for(20ms);
              }
          }) {}

  private:
    std::jthread thread_;
};

class DriveTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(init()); }
    // This clock moves only when a test or a ClockMover advances it.
    ManualClock clock_;
};

TEST_F(DriveTest, EndOfStreamAtOnceSucceedsWithoutProgress) {
    // With zero buffers, end of stream comes at once, before any position is reported.
    auto pipeline = launch("fakesrc num-buffers=0 ! fakesink");
    int reports = 0;
    auto driven = drive(
        pipeline.get(), "/a.mov", [&](double) { ++reports; }, nullptr, 60s, clock_);
    EXPECT_TRUE(driven) << driven.error().text();
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(state_of(pipeline.get()), GST_STATE_NULL);
}

TEST_F(DriveTest, PlayingToTheEndReportsProgressOnQuietPolls) {
    quinsely::testing::TestMediaSpec spec;
    spec.seconds = 1.5;
    spec.with_video = false;
    const auto source = quinsely::testing::test_media(spec);
    auto pipeline = launch("filesrc location=\"" + source.string() +
                           "\" ! matroskademux ! opusdec ! audioconvert ! fakesink sync=true");
    std::vector<double> fractions;
    auto driven = drive(
        pipeline.get(), "/a.mkv", [&](double f) { fractions.push_back(f); }, nullptr, 60s, clock_);
    EXPECT_TRUE(driven) << driven.error().text();
    ASSERT_FALSE(fractions.empty());
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_GT(fractions.front(), 0.0);
    EXPECT_LE(fractions.back(), 1.0);
    EXPECT_EQ(state_of(pipeline.get()), GST_STATE_NULL);
}

TEST_F(DriveTest, APipelineThatNeverPrerollsStalls) {
    // An application source that never pushes: no position, ever.
    auto pipeline = launch("appsrc ! fakesink");
    // Each 61 s step is more than the 60 s timeout, so the first advance after the drive starts is
    // a stall.
    const ClockMover mover(clock_, 61s);
    int reports = 0;
    auto driven = drive(
        pipeline.get(), "/a.mov", [&](double) { ++reports; }, nullptr, 60s, clock_);
    ASSERT_FALSE(driven);
    EXPECT_EQ(driven.error().kind(), MediaError::Kind::Stalled);
    EXPECT_EQ(driven.error().text(), "Pipeline stalled for /a.mov: no progress in 60s");
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(state_of(pipeline.get()), GST_STATE_NULL);
}

TEST_F(DriveTest, APositionThatStopsMovingStalls) {
    // One buffer, then nothing: playing, with a position that never changes.
    auto pipeline = launch("appsrc name=source format=time ! fakesink sync=false");
    auto source =
        GObjectPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "source"));
    // One 16-byte buffer at 0 s lasting 1 s, and no end of stream after it. The push takes
    // ownership of the buffer.
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 16, nullptr);
    GST_BUFFER_PTS(buffer) = 0;
    GST_BUFFER_DURATION(buffer) = GST_SECOND;
    gst_app_src_push_buffer(GST_APP_SRC(source.get()), buffer);
    // With 30 s steps, the 90 s timeout is passed only after more than three steps without the
    // position changing.
    const ClockMover mover(clock_, 30s);
    EXPECT_EQ(drive_failure(pipeline.get(), "/b.mov", nullptr, 90s, clock_),
              "Pipeline stalled for /b.mov: no progress in 90s");
}

TEST_F(DriveTest, StallWatchNeedsMoreThanTheTimeoutWithoutChange) {
    auto pipeline = launch("appsrc ! fakesink");
    StallWatch watch(60s, clock_);
    // The first check only records where the watch starts.
    EXPECT_TRUE(watch.check(pipeline.get(), "/a.mov"));
    clock_.advance(60s);
    // An elapsed time equal to the timeout passes; only a time strictly greater than it is a
    // stall.
    EXPECT_TRUE(watch.check(pipeline.get(), "/a.mov")) << "exactly the timeout is not a stall";
    // The appsrc never pushed anything, so no position has been seen.
    EXPECT_EQ(watch.last_position(), std::nullopt);
    clock_.advance(1ns);
    auto stalled = watch.check(pipeline.get(), "/a.mov");
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), MediaError::stalled("/a.mov", 60));
}

TEST_F(DriveTest, CancelBeforeAndDuringTheDrive) {
    // The flag is already set before the drive starts, so the drive is cancelled right away.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    auto pipeline = launch("appsrc ! fakesink");
    EXPECT_EQ(drive_failure(pipeline.get(), "/a.mov", flag, 60s, clock_), "Operation cancelled");

    // Midway: the clock stands still, so only the flag can end the drive.
    flag->store(false);
    // The flag is set after 100 ms; the jthread joins when the test ends.
    std::jthread canceller([flag] {
        std::this_thread::sleep_for(100ms);
        flag->store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(drive_failure(pipeline.get(), "/a.mov", flag, 60s, clock_), "Operation cancelled");
    // Ending well under 2 s shows the flag is checked while the drive polls, not only when it
    // starts.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// Posts `message` on the pipeline's bus once the drive has it playing.
void post_when_playing(GstElement* pipeline, GstMessage* message) {
    // The shared reference keeps the pipeline alive for the detached thread. The thread waits up
    // to 200 × 5 ms = 1 s for PLAYING and then posts anyway; posting takes ownership of the
    // message.
    std::thread([pipeline = GObjectPtr<GstElement>::share(pipeline), message] {
        for (int i = 0; i < 200 && state_of(pipeline.get()) != GST_STATE_PLAYING; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        gst_element_post_message(pipeline.get(), message);
    }).detach();
}

GstMessage* error_message_from(GstElement* source, GQuark domain, int code, const char* text) {
    GError* error = g_error_new_literal(domain, code, text);
    // The message holds its own copy of the error, so the original is freed here.
    GstMessage* message = gst_message_new_error(GST_OBJECT(source), error, "details not shown");
    g_error_free(error);
    return message;
}

TEST_F(DriveTest, AnErrorMessageEndsTheDrive) {
    // A live source never ends, so only the posted error can end the drive.
    auto pipeline = launch("audiotestsrc is-live=true ! fakesink");
    post_when_playing(pipeline.get(), error_message_from(pipeline.get(), GST_STREAM_ERROR,
                                                         GST_STREAM_ERROR_DECODE, "bad data"));
    EXPECT_EQ(drive_failure(pipeline.get(), "/c.mov", nullptr, 60s, clock_),
              "Pipeline failed for /c.mov: Pipeline error: bad data");
}

TEST_F(DriveTest, AWarningDoesNotEndTheDrive) {
    // Twenty buffers give a short, finite run, and sync=true keeps it playing long enough for the
    // warning to arrive.
    auto pipeline = launch("audiotestsrc num-buffers=20 ! fakesink sync=true");
    GError* warning = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "careful");
    post_when_playing(pipeline.get(),
                      gst_message_new_warning(GST_OBJECT(pipeline.get()), warning, nullptr));
    // The warning message holds its own copy of the error, so the original is freed here.
    g_error_free(warning);
    auto driven = play_until_eos(pipeline.get(), "/d.mov", 60s, clock_);
    EXPECT_TRUE(driven) << driven.error().text();
}

TEST_F(DriveTest, StartFailures) {
    // filesrc fails to start because the file does not exist.
    auto unopenable = launch("filesrc location=/nonexistent/file ! fakesink");
    EXPECT_EQ(drive_failure(unopenable.get(), "/e.mov", nullptr, 60s, clock_),
              "Pipeline failed for /e.mov: Failed to start pipeline: Element failed to change its "
              "state");

    // A lone element has no bus; it is stopped again rather than left running.
    auto lone = GObjectPtr<GstElement>::adopt(gst_element_factory_make("fakesink", nullptr));
    // A lone element is not a pipeline and has no bus, yet the drive still returns it to NULL.
    EXPECT_EQ(drive_failure(lone.get(), "/f.mov", nullptr, 60s, clock_),
              "Pipeline failed for /f.mov: No bus on pipeline");
}

}  // namespace
}  // namespace media_engine::pipeline
