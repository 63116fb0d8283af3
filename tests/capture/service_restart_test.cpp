// The local service restarts in the middle of an upload: what it received and
// its URL-signing secret are on disk, so the uploader's retries land on the
// new process and finalize reassembles whole, playable files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capture/uploader.hpp"
#include "runtime/clock.hpp"
#include "support/graph_support.hpp"
#include "support/live_client.hpp"
#include "support/live_service.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace quinsely::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Fault;
using testing::LiveRoute;
using testing::LiveService;
using testing::RequestInfo;

std::vector<std::uint8_t> read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A fragmented MP4 cut as the capture cuts it: everything before the first
// "moof" is the init segment, then one chunk per fragment.
std::vector<TrackChunk> mp4_chunks(const std::vector<std::uint8_t>& stream) {
    // The list starts with one empty init chunk, and each moof box opens a new media chunk. Each
    // box's bytes run to the next box's offset or to the stream end, so every byte lands in
    // exactly one chunk and the chunks concatenate back to the file.
    std::vector<TrackChunk> chunks{{{}, true}};
    const auto boxes = gstreamer::testing::top_level_boxes(stream);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i].type == "moof") chunks.push_back({{}, false});
        const auto end = i + 1 < boxes.size() ? boxes[i + 1].offset : stream.size();
        chunks.back().data.insert(chunks.back().data.end(), stream.begin() + boxes[i].offset,
                                  stream.begin() + end);
    }
    return chunks;
}

// An Ogg/Opus stream cut as the capture cuts it: the two header pages, then
// one chunk per page.
std::vector<TrackChunk> ogg_chunks(const std::vector<std::uint8_t>& stream) {
    // Pages 0 and 1 fill the init chunk, and from page 2 on each page opens its own chunk. A zero
    // length ends the walk, so any trailing bytes are left out.
    std::vector<TrackChunk> chunks{{{}, true}};
    std::size_t offset = 0;
    for (int page = 0; offset < stream.size(); ++page) {
        const auto length = gstreamer::testing::ogg_page_length(
            std::span(stream.data() + offset, stream.size() - offset));
        if (length == 0) break;
        if (page >= 2) chunks.push_back({{}, false});
        chunks.back().data.insert(chunks.back().data.end(), stream.begin() + offset,
                                  stream.begin() + offset + length);
        offset += length;
    }
    return chunks;
}

nlohmann::json probe(const fs::path& file) {
    // Fails the test if ffprobe exits nonzero or writes anything to stderr. Output that does not
    // parse yields an empty object.
    const auto result = testing::run_process("/usr/bin/ffprobe",
                                             {"-v", "error", "-count_packets", "-of", "json",
                                              "-show_format", "-show_streams", file.string()},
                                             {}, 60s);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "") << "ffprobe complained about " << file;
    auto parsed = nlohmann::json::parse(result.out, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

class ServiceRestart : public ::testing::Test {
  protected:
    void SetUp() override {
        gstreamer::testing::require_gstreamer();
        // Removed before it is created, so files left by an earlier run under the same pid do not
        // mix in.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    const fs::path folder_ =
        fs::temp_directory_path() / fmt::format("quinsely-service-restart-{}", ::getpid());
};

TEST_F(ServiceRestart, UploadInterruptedByARestartIsReassembledWhole) {
    const auto video_file = folder_ / "source.mp4";
    const auto audio_file = folder_ / "source.ogg";
    // 60 frames at 30 fps make 2 s of video, with a keyframe every 15 frames and 500 ms fragments,
    // so the file splits into several fragments.
    auto made = gstreamer::testing::decode_with_gstreamer(fmt::format(
        "videotestsrc num-buffers=60 ! video/x-raw,width=320,height=240,framerate=30/1 ! "
        "x264enc key-int-max=15 bframes=0 ! h264parse ! "
        "mp4mux fragment-duration=500 streamable=true ! filesink location={}",
        video_file.string()));
    ASSERT_EQ(made.error, "");
    // 94 buffers of 1024 samples at 48000 Hz give 96256 samples, about 2.005 s, which the duration
    // check below expects within 2.0 ± 0.1.
    made = gstreamer::testing::decode_with_gstreamer(fmt::format(
        "audiotestsrc num-buffers=94 samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=2 ! "
        "opusenc ! oggmux max-delay=20000000 max-page-delay=20000000 ! filesink location={}",
        audio_file.string()));
    ASSERT_EQ(made.error, "");
    const auto video = mp4_chunks(read_bytes(video_file));
    const auto audio = ogg_chunks(read_bytes(audio_file));
    // Requires an init chunk plus at least three video fragments, so a third fragment exists for
    // the stall policy below.
    ASSERT_GE(video.size(), 4u);
    ASSERT_GE(audio.size(), 10u);

    LiveService::Options options;
    options.output_dir = folder_ / "service";
    options.keep_bytes = false;
    auto first = std::make_unique<LiveService>(options);
    // The third video fragment is held until the service goes down under it.
    first->set_policy([](const RequestInfo& info) -> std::optional<Fault> {
        if (info.route == LiveRoute::Put && info.track == "video" && info.segment == 2u)
            return Fault::stall();
        return std::nullopt;
    });
    // The port is recorded so that the second service listens on the same one and the client's
    // base URL still reaches it.
    options.port = first->port();

    runtime::Runtime tasks;
    auto client =
        testing::live_client(*first, runtime::real_clock(), 24h, testing::kTestResource, tasks);
    std::mutex mutex;
    std::vector<std::string> failures;
    // The failure callback runs on upload tasks, so it takes the mutex.
    auto handles = spawn_upload(client, [&](const std::string& text) {
        std::lock_guard lock(mutex);
        failures.push_back(text);
    });
    // All chunks are queued and both channels closed up front; the upload then proceeds on its own
    // until it blocks on the held fragment.
    for (const auto& chunk : video) handles.video.send(chunk);
    for (const auto& chunk : audio) handles.audio.send(chunk);
    handles.video.close();
    handles.audio.close();

    ASSERT_TRUE(first->wait_until([&] { return first->injected()[Fault::Kind::Stall] == 1; }, 30s));
    // The first service is destroyed while the fragment is still held. The second is built with
    // the same options, so it uses the same port and output folder.
    first.reset();
    LiveService second(options);

    auto done = handles.task.join_for(60s);
    ASSERT_TRUE(done) << "upload task still running";
    ASSERT_TRUE(tasks.wait_idle(10s));
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(failures.empty()) << failures.front();
    }
    // Finalize reaches the new process exactly once.
    EXPECT_EQ(second.count(LiveRoute::Finalize), 1u);
    // The held fragment came again, to the new process, and was accepted.
    bool retried = false;
    for (const auto& put : second.calls(LiveRoute::Put)) {
        // Earlier attempts for this fragment may carry other statuses; only an accepted one
        // counts.
        if (put.track == "video" && put.segment == 2u) retried = retried || put.status == 200;
    }
    EXPECT_TRUE(retried);

    const auto resource = *options.output_dir / testing::kTestResource;
    const auto mp4 = probe(resource / "video.mp4");
    ASSERT_EQ(mp4["streams"].size(), 1u) << mp4;
    EXPECT_EQ(mp4["streams"][0]["codec_name"], "h264");
    // All 60 encoded frames come back as readable packets.
    EXPECT_EQ(mp4["streams"][0]["nb_read_packets"], "60");
    const auto ogg = probe(resource / "audio.ogg");
    ASSERT_EQ(ogg["streams"].size(), 1u) << ogg;
    EXPECT_EQ(ogg["streams"][0]["codec_name"], "opus");
    EXPECT_NEAR(std::stod(ogg["format"]["duration"].get<std::string>()), 2.0, 0.1);
    // Both files are exactly what was sent, in order.
    std::vector<std::uint8_t> sent;
    for (const auto& chunk : video) sent.insert(sent.end(), chunk.data.begin(), chunk.data.end());
    // Only the video file is compared byte for byte; the audio is checked through ffprobe alone.
    EXPECT_TRUE(read_bytes(resource / "video.mp4") == sent);
}

}  // namespace
}  // namespace quinsely::capture
