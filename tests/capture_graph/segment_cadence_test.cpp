// The video track's segments last the fragment duration whatever the picture
// does: read from the uploaded chunks themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "capture/gstreamer/thread.hpp"
#include "logging/install.hpp"
#include "support/graph_support.hpp"
#include "support/mp4_fragments.hpp"

namespace quinsely::capture::gstreamer {
namespace {

using namespace std::chrono_literals;
using quinsely::testing::Mp4Run;
using quinsely::testing::Mp4Track;

// Small enough that every frame of the capture fits the graph's video queue
// at once, so however slowly the encoder runs no frame is shed and the key
// frames fall on the same pictures on every machine.
constexpr std::uint32_t kWidth = 192, kHeight = 108, kFps = 30, kSeconds = 10;
constexpr std::uint32_t kFrames = kFps * kSeconds;
constexpr std::uint64_t kBlockUs = 20'000;
constexpr double kFragmentSeconds = 2.0;

enum class Picture { ChangingEveryFrame, Static };

const char* picture_text(Picture picture) {
    return picture == Picture::ChangingEveryFrame ? "ChangingEveryFrame" : "Static";
}
std::string picture_name(const ::testing::TestParamInfo<Picture>& info) {
    return picture_text(info.param);
}
void PrintTo(Picture picture, std::ostream* out) {
    *out << picture_text(picture);
}

// A few unrelated noise pictures: showing them in turn changes every pixel
// from one frame to the next, a scene change at every frame.
std::vector<Bytes> noise_pictures(std::size_t count) {
    std::mt19937 random(7);
    std::vector<Bytes> pictures(count, Bytes(std::size_t{kWidth} * kHeight * 4));
    for (auto& picture : pictures) {
        for (auto& byte : picture) byte = static_cast<std::uint8_t>(random());
    }
    return pictures;
}

std::uint64_t frame_pts_us(std::uint64_t frame) {
    return frame * 1'000'000 / kFps;
}

// Captured pictures arrive a little early or late: up to 5 ms either way.
std::uint64_t captured_pts_us(std::uint64_t frame) {
    const auto jitter_us = static_cast<std::int64_t>(frame * 7919 % 11) * 1000 - 5000;
    return frame == 0 ? 0 : frame_pts_us(frame) + jitter_us;
}

class SegmentCadence : public ::testing::TestWithParam<Picture> {
  protected:
    void SetUp() override {
        testing::require_gstreamer();
        logs_ = log::install_capture(log::Level::Info);
    }
    void TearDown() override { log::uninstall_logging(); }
    log::LogCapture logs_;
};

TEST_P(SegmentCadence, VideoChunksLastTheFragmentDuration) {
    auto [video_tx, video_rx] = runtime::channel<TrackChunk>();
    auto [audio_tx, audio_rx] = runtime::channel<TrackChunk>();
    auto [frames_tx, frames_rx] = runtime::channel<CaptureFrame>();
    CaptureApp app{[](std::string_view, std::string) {}, [](Bytes) {}};
    auto thread = spawn_gstreamer_capture_thread(std::move(frames_rx), std::move(app),
                                                 std::move(video_tx), std::move(audio_tx));
    ASSERT_TRUE(thread) << thread.error().text();

    const auto pictures = GetParam() == Picture::Static
                              ? std::vector<Bytes>{testing::moving_bgra(kWidth, kHeight, 0)}
                              : noise_pictures(5);
    VideoBudget budget;
    const auto began = std::chrono::steady_clock::now();
    std::uint64_t blocks = 0;
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        const std::uint64_t at = frame_pts_us(i);
        for (; i > 0 && blocks * kBlockUs <= at; ++blocks) {
            for (std::uint32_t channels : {2u, 1u}) {
                frames_tx.send(
                    CaptureFrame::Audio{testing::sine_block(960, channels, blocks * 960, 440),
                                        blocks * kBlockUs, 48000, channels, channels == 1});
            }
        }
        Bytes data = pictures[i % pictures.size()];
        auto guard = budget.try_admit(data.size());
        ASSERT_TRUE(guard);
        frames_tx.send(CaptureFrame::Video{std::move(data), std::move(*guard), captured_pts_us(i),
                                           kWidth, kHeight});
        // Twice real time: the live audio mixer keeps up, the test stays short.
        std::this_thread::sleep_until(began + std::chrono::microseconds(frame_pts_us(i + 1) / 2));
    }
    frames_tx.close();

    auto joined = thread->join_for(120s);
    ASSERT_TRUE(joined) << "the capture thread did not end";
    ASSERT_TRUE(*joined) << "the capture thread panicked";
    ASSERT_TRUE(**joined) << (*joined)->error().text();
    ASSERT_TRUE(logs_.mentions("[GStreamer] Frame pump ended: 300 pushed, 0 dropped"));

    std::vector<TrackChunk> chunks;
    while (auto chunk = video_rx.recv()) chunks.push_back(std::move(*chunk));
    ASSERT_GE(chunks.size(), 3u);
    ASSERT_TRUE(chunks[0].is_init);
    // The last chunk is the init segment again, stating the length.
    ASSERT_TRUE(chunks.back().is_init);
    EXPECT_EQ(chunks.back().data.size(), chunks[0].data.size());
    chunks.pop_back();
    const auto tracks = quinsely::testing::mp4_tracks(chunks[0].data);
    ASSERT_EQ(tracks.size(), 2u);

    // Every media chunk is one fragment of one track.
    std::map<std::string, std::vector<Mp4Run>> by_track;
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        ASSERT_FALSE(chunks[i].is_init) << "chunk " << i;
        auto runs = quinsely::testing::mp4_fragment_runs(chunks[i].data, tracks);
        ASSERT_EQ(runs.size(), 1u) << "chunk " << i;
        by_track[quinsely::testing::mp4_track(tracks, runs[0].track_id).handler].push_back(
            std::move(runs[0]));
    }
    ASSERT_EQ(by_track.size(), 2u);

    // Video: 2 s fragments of exactly 2 x fps frames, each opening on the one
    // key frame it holds.
    const auto& video = by_track["vide"];
    const Mp4Track* video_track = nullptr;
    for (const auto& t : tracks) {
        if (t.handler == "vide") video_track = &t;
    }
    ASSERT_NE(video_track, nullptr);
    std::string sizes;
    for (const auto& run : video) sizes += std::to_string(run.durations.size()) + " ";
    ASSERT_EQ(video.size(), kSeconds / 2) << "one video segment per 2 s; frames: " << sizes;
    std::size_t frames = 0;
    for (std::size_t i = 0; i < video.size(); ++i) {
        const auto& run = video[i];
        frames += run.durations.size();
        EXPECT_EQ(run.durations.size(), 2 * kFps) << "video segment " << i;
        EXPECT_NEAR(run.seconds(*video_track), kFragmentSeconds, 0.05) << "video segment " << i;
        ASSERT_FALSE(run.key.empty());
        EXPECT_TRUE(run.key[0]) << "video segment " << i << " opens on a key frame";
        EXPECT_EQ(std::count(run.key.begin(), run.key.end(), true), 1) << "video segment " << i;
    }
    EXPECT_EQ(frames, kFrames);

    // Audio in the same file: 2 s fragments too, the last one shorter. The
    // live mixer may pad a late start with silence, so the count may grow.
    const auto& audio = by_track["soun"];
    const Mp4Track* audio_track = nullptr;
    for (const auto& t : tracks) {
        if (t.handler == "soun") audio_track = &t;
    }
    ASSERT_NE(audio_track, nullptr);
    ASSERT_GE(audio.size(), kSeconds / 2);
    ASSERT_LE(audio.size(), kSeconds / 2 + 3);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double seconds = audio[i].seconds(*audio_track);
        EXPECT_LE(seconds, kFragmentSeconds + 0.1) << "audio segment " << i;
        if (i + 1 < audio.size()) {
            EXPECT_GE(seconds, kFragmentSeconds - 0.05) << "audio segment " << i;
        }
        EXPECT_GT(seconds, 0.0) << "audio segment " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, SegmentCadence,
                         ::testing::Values(Picture::ChangingEveryFrame, Picture::Static),
                         picture_name);

}  // namespace
}  // namespace quinsely::capture::gstreamer
