#include <ges/ges.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "media_engine/timeline.hpp"

namespace media_engine::timeline {
namespace {

// The exit status tells what went wrong: 0 when the construction was refused
// without GStreamer or the editing services being started.
int build_without_gstreamer() {
    if (gst_is_initialized()) return 2;
    edl::EditDecisionList list;
    list.ops = {{edl::EditOp::Type::Keep, 0, 1}};
    // An existing path, so that the refusal is about GStreamer.
    auto t = EditTimeline::create(list, "/proc/self/exe");
    if (t || t.error().text() != "Pipeline failed for /proc/self/exe: GStreamer is not initialized")
        return 3;
    return gst_is_initialized() || ges_is_initialized() ? 4 : 0;
}

// Runs in a fresh process: other tests of this program initialise GStreamer.
TEST(EditTimelineDeathTest, RefusesWhileGStreamerIsNotInitialised) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(build_without_gstreamer()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace media_engine::timeline
