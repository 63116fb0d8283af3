// The capture thread end to end on synthetic frames: segments out, decoded back.
#include "capture/gstreamer/thread.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <webp/decode.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "capture/gstreamer/session.hpp"
#include "logging/install.hpp"
#include "media_engine/preview.hpp"
#include "support/edl_lists.hpp"
#include "support/graph_support.hpp"
#include "support/process.hpp"
#include "support/stdout_pipe.hpp"
#include "support/wait.hpp"

namespace quinsely::capture::gstreamer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Everything the capture thread hands to the application and the upload.
struct Outputs {
    std::mutex mutex;
    std::vector<Bytes> previews;
    std::vector<std::string> events;
    TrackReceiver video_rx;
    TrackReceiver audio_rx;
    TrackSender video_tx;
    TrackSender audio_tx;

    Outputs() : Outputs(runtime::channel<TrackChunk>(), runtime::channel<TrackChunk>()) {}

    CaptureApp app() {
        return CaptureApp{
            [this](std::string_view event, std::string) {
                std::lock_guard lock(mutex);
                events.emplace_back(event);
            },
            [this](Bytes image) {
                std::lock_guard lock(mutex);
                previews.push_back(std::move(image));
            },
        };
    }

    static std::vector<TrackChunk> drain(TrackReceiver& rx) {
        std::vector<TrackChunk> chunks;
        while (auto chunk = rx.recv()) chunks.push_back(std::move(*chunk));
        return chunks;
    }

  private:
    Outputs(std::pair<TrackSender, TrackReceiver> video,
            std::pair<TrackSender, TrackReceiver> audio)
        : video_rx(std::move(video.second)),
          audio_rx(std::move(audio.second)),
          video_tx(std::move(video.first)),
          audio_tx(std::move(audio.first)) {}
};

Result<void> join_within(CaptureThread& thread, std::chrono::seconds limit) {
    auto joined = thread.join_for(limit);
    if (!joined) {
        ADD_FAILURE() << "the capture thread did not end within " << limit.count() << " s";
        std::abort();  // a stuck graph would hang the whole test program
    }
    if (!*joined) return fail("panicked: " + joined->error().message);
    return std::move(**joined);
}

// Rows of `base` rotated left by `shift` pixels: a picture that scrolls.
Bytes scrolled(const Bytes& base, std::uint32_t width, std::uint32_t height, std::uint32_t shift) {
    Bytes out(base.size());
    const std::size_t row = std::size_t{width} * 4, cut = (shift % width) * 4;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* src = base.data() + y * row;
        std::uint8_t* dst = out.data() + y * row;
        std::memcpy(dst, src + cut, row - cut);
        std::memcpy(dst + row - cut, src, cut);
    }
    return out;
}

CaptureFrame audio_frame(std::uint32_t channels, std::uint64_t first_sample, std::uint64_t pts_us,
                         bool is_mic) {
    return CaptureFrame::Audio{testing::sine_block(960, channels, first_sample, is_mic ? 220 : 440),
                               pts_us, 48000, channels, is_mic};
}

constexpr std::uint64_t kFrameUs = 33'333, kBlockUs = 20'000;

// Sends `count` pictures made by `picture(i)`, captured at `start_us` plus i
// frames of 30 fps and sent one per `pace` of wall time. Before each picture
// but the first, `sound(block)` sends the 20 ms blocks of sound captured up to
// it (block b captured at `start_us` + 20 ms x b). Gives the wall time at the end.
template <class Picture, class Sound>
std::chrono::steady_clock::time_point feed(runtime::Sender<CaptureFrame>& tx, VideoBudget& budget,
                                           std::uint32_t count, std::uint32_t width,
                                           std::uint32_t height, std::uint64_t start_us,
                                           std::chrono::microseconds pace, Picture&& picture,
                                           Sound&& sound) {
    const auto began = std::chrono::steady_clock::now();
    std::uint64_t blocks = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = i * kFrameUs;
        for (; i > 0 && blocks * kBlockUs <= at; ++blocks) sound(blocks);
        Bytes data = picture(i);
        auto guard = budget.try_admit(data.size());
        EXPECT_TRUE(guard) << "picture " << i;
        if (!guard) continue;
        tx.send(
            CaptureFrame::Video{std::move(data), std::move(*guard), start_us + at, width, height});
        std::this_thread::sleep_until(began + (i + 1) * pace);
    }
    return std::chrono::steady_clock::now();
}

class CaptureThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::require_gstreamer();
        logs_ = log::install_capture(log::Level::Debug);
        dir_ = fs::temp_directory_path() / ("quinsely-capture-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        log::uninstall_logging();
        fs::remove_all(dir_);
    }

    std::size_t logged(std::string_view text) {
        std::size_t n = 0;
        for (const auto& r : logs_.records()) n += r.message == text;
        return n;
    }

    log::LogCapture logs_;
    fs::path dir_;
};

// The live audio mixer pads with silence what arrives after its deadline,
// which happens when the graph runs slower than real time: in instrumented
// builds, and on a heavily loaded machine. Doubled or lost sound stays out.
constexpr double kLateAudioAllowance = 2.5;

void expect_ten_seconds_of_sound(double seconds) {
    EXPECT_GE(seconds, 9.7);
    EXPECT_LE(seconds, 10.3 + kLateAudioAllowance);
}

// Seconds of the "Duration: h:mm:ss.fff" line of gst-discoverer-1.0.
double discovered_seconds(const std::string& output) {
    const auto at = output.find("Duration: ");
    if (at == std::string::npos) return -1;
    int h = 0, m = 0;
    double s = 0;
    if (std::sscanf(output.c_str() + at + 10, "%d:%d:%lf", &h, &m, &s) != 3) return -1;
    return h * 3600 + m * 60 + s;
}

TEST_F(CaptureThreadTest, TenSecondsOfCaptureBecomeDecodableSegments) {
    constexpr std::uint32_t kWidth = 1280, kHeight = 720, kFrames = 300;
    constexpr std::uint64_t kStartUs = 5'000'000;
    constexpr int kEarlyAudio = 3;
    // Frames go in twice as fast as real time. Should the encoder fall behind,
    // the pump sheds frames and counts them; the checks below allow for that.
    constexpr auto kPace = std::chrono::microseconds(kFrameUs / 2);

    Outputs out;
    auto [frames_tx, frames_rx] = runtime::channel<CaptureFrame>();
    auto thread = spawn_gstreamer_capture_thread(std::move(frames_rx), out.app(),
                                                 std::move(out.video_tx), std::move(out.audio_tx));
    ASSERT_TRUE(thread) << thread.error().text();

    // Audio captured before the first picture never reaches the graph.
    for (int i = 0; i < kEarlyAudio; ++i) {
        frames_tx.send(audio_frame(2, 0, kStartUs - 60'000 + i * kBlockUs, false));
    }
    const Bytes base = testing::moving_bgra(kWidth, kHeight, 0);
    VideoBudget budget;
    feed(
        frames_tx, budget, kFrames, kWidth, kHeight, kStartUs, kPace,
        [&](std::uint32_t i) { return scrolled(base, kWidth, kHeight, i * 8); },
        [&](std::uint64_t b) {
            frames_tx.send(audio_frame(2, b * 960, kStartUs + b * kBlockUs, false));
            frames_tx.send(audio_frame(1, b * 960, kStartUs + b * kBlockUs, true));
        });
    frames_tx.close();

    auto result = join_within(*thread, 60s);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(budget.in_flight(), 0u);
    EXPECT_EQ(logged("[GStreamer] Dropping early audio frame before video init"),
              static_cast<std::size_t>(kEarlyAudio));
    EXPECT_EQ(logged("[GStreamer] Capture thread: 1280x720"), 1u);
    unsigned pushed = 0, dropped = 0;
    for (const auto& r : logs_.records()) {
        std::sscanf(r.message.c_str(), "[GStreamer] Frame pump ended: %u pushed, %u dropped",
                    &pushed, &dropped);
    }
    EXPECT_EQ(pushed + dropped, kFrames);
    // Shedding is the pump's answer to a slow encoder (a loaded test machine):
    // what counts is that a good share got through and every pushed frame is
    // decoded below, not the share itself.
    EXPECT_GE(pushed, kFrames / 5);
    EXPECT_TRUE(logs_.mentions(
        "[GStreamer] Session created: source 1280x720 → encoding 1280x720 @ 2764kbps A/V"));

    // Video track: one init segment, then fragments, each starting at its moof,
    // then the init segment again, of the same size, stating the length. The
    // file is assembled as the service does: the init segment last put first.
    const auto video = Outputs::drain(out.video_rx);
    ASSERT_GE(video.size(), 7u);
    EXPECT_TRUE(video[0].is_init);
    ASSERT_TRUE(video.back().is_init);
    EXPECT_EQ(video.back().data.size(), video[0].data.size());
    EXPECT_NE(video.back().data, video[0].data);
    Bytes mp4 = video.back().data;
    auto init_boxes = testing::top_level_boxes(video[0].data);
    ASSERT_EQ(init_boxes.size(), 2u);
    EXPECT_EQ(init_boxes[0].type, "ftyp");
    EXPECT_EQ(init_boxes[1].type, "moov");
    for (std::size_t i = 1; i + 1 < video.size(); ++i) {
        EXPECT_FALSE(video[i].is_init) << "chunk " << i;
        auto boxes = testing::top_level_boxes(video[i].data);
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes[0].type, "moof") << "chunk " << i;
        mp4.insert(mp4.end(), video[i].data.begin(), video[i].data.end());
    }

    // Audio track: the header pages as init, then one page per chunk.
    const auto audio = Outputs::drain(out.audio_rx);
    ASSERT_GE(audio.size(), 10u);
    EXPECT_TRUE(audio[0].is_init);
    Bytes ogg = audio[0].data;
    const std::size_t head = testing::ogg_page_length(audio[0].data);
    ASSERT_GT(head, 0u);
    EXPECT_EQ(std::memcmp(audio[0].data.data() + 28, "OpusHead", 8), 0);
    EXPECT_EQ(head + testing::ogg_page_length(std::span(audio[0].data).subspan(head)),
              audio[0].data.size());
    for (std::size_t i = 1; i < audio.size(); ++i) {
        EXPECT_FALSE(audio[i].is_init);
        EXPECT_EQ(testing::ogg_page_length(audio[i].data), audio[i].data.size()) << "page " << i;
        ogg.insert(ogg.end(), audio[i].data.begin(), audio[i].data.end());
    }

    // Preview: WebP at 640x360, at most 15 per second of capture.
    {
        std::lock_guard lock(out.mutex);
        EXPECT_GE(out.previews.size(), 10u);
        EXPECT_LE(out.previews.size(), 151u);
        for (const auto& image : out.previews) {
            int width = 0, height = 0;
            ASSERT_TRUE(WebPGetInfo(image.data(), image.size(), &width, &height));
            EXPECT_EQ(width, 640);
            EXPECT_EQ(height, 360);
        }
        EXPECT_TRUE(out.events.empty()) << "a moving picture is never blank";
    }

    // Decoded back by GStreamer and by FFmpeg.
    const std::string mp4_path = (dir_ / "capture.mp4").string();
    const std::string ogg_path = (dir_ / "capture.ogg").string();
    testing::write_file(mp4_path, mp4);
    testing::write_file(ogg_path, ogg);

    // GStreamer decodes every fragment: all pictures and ~10 s of sound.
    auto mp4_decoded = testing::decode_mp4(mp4_path);
    EXPECT_EQ(mp4_decoded.error, "");
    EXPECT_EQ(mp4_decoded.video_frames, pushed);
    expect_ten_seconds_of_sound(mp4_decoded.audio_ns / 1e9);
    auto ogg_decoded = testing::decode_with_gstreamer(
        "filesrc location=" + ogg_path +
        " ! oggdemux ! opusdec ! fakesink name=audio_out sync=false");
    EXPECT_EQ(ogg_decoded.error, "");
    expect_ten_seconds_of_sound(ogg_decoded.audio_ns / 1e9);

    // The discoverer sees H.264 + Opus and Opus, and the whole length, which
    // only the last init segment states.
    const std::string discoverer = testing::program_on_path("gst-discoverer-1.0");
    auto discovered_mp4 = quinsely::testing::run_process(discoverer, {mp4_path});
    EXPECT_EQ(discovered_mp4.exit_status, 0) << discovered_mp4.out << discovered_mp4.err;
    EXPECT_NE(discovered_mp4.out.find("video #1: H.264"), std::string::npos) << discovered_mp4.out;
    EXPECT_NE(discovered_mp4.out.find("audio #2: Opus"), std::string::npos) << discovered_mp4.out;
    expect_ten_seconds_of_sound(discovered_seconds(discovered_mp4.out));
    auto discovered_ogg = quinsely::testing::run_process(discoverer, {ogg_path});
    EXPECT_NE(discovered_ogg.out.find("audio #1: Opus"), std::string::npos) << discovered_ogg.out;
    expect_ten_seconds_of_sound(discovered_seconds(discovered_ogg.out));

    auto probe = quinsely::testing::run_process(
        testing::program_on_path("ffprobe"),
        {"-v", "error", "-count_frames", "-show_entries",
         "stream=codec_name,duration,nb_read_frames", "-of", "csv=p=0", mp4_path});
    EXPECT_EQ(probe.exit_status, 0) << probe.err;
    EXPECT_EQ(probe.err, "") << "FFmpeg reports no decoding errors";
    std::map<std::string, std::pair<double, unsigned>> streams;  // codec -> (seconds, frames)
    std::istringstream lines(probe.out);
    for (std::string line; std::getline(lines, line);) {
        char codec[32] = {};
        double seconds = 0;
        unsigned frames = 0;
        if (std::sscanf(line.c_str(), "%31[^,],%lf,%u", codec, &seconds, &frames) == 3) {
            streams[codec] = {seconds, frames};
        } else {
            ADD_FAILURE() << "ffprobe: " << line;
        }
    }
    ASSERT_EQ(streams.size(), 2u) << probe.out;
    // Shed frames at the very end would shorten the picture a little.
    EXPECT_GT(streams["h264"].first, 9.0);
    EXPECT_LT(streams["h264"].first, 10.2);
    EXPECT_EQ(streams["h264"].second, pushed);
    expect_ten_seconds_of_sound(streams["opus"].first);
    EXPECT_GE(streams["opus"].second, 480u);  // 20 ms packets
}

// Standard output that nobody reads (a terminal held, a pipe whose reader
// hangs) while lines come in a burst, as the upload's retries give them when
// a slow service recovers: the capture logs on and loses no picture.
TEST_F(CaptureThreadTest, AStandardOutputNobodyReadsCostsNoPicture) {
    constexpr std::uint32_t kWidth = 320, kHeight = 240, kFrames = 90;
    constexpr std::uint64_t kStartUs = 5'000'000;
    quinsely::testing::StdoutPipe stdout_pipe;
    ASSERT_TRUE(log::install_logging(dir_ / "logs", log::Level::Info, true));

    Outputs out;
    auto [frames_tx, frames_rx] = runtime::channel<CaptureFrame>();
    auto figures = std::make_shared<CaptureFigures>();
    auto thread =
        spawn_gstreamer_capture_thread(std::move(frames_rx), out.app(), std::move(out.video_tx),
                                       std::move(out.audio_tx), {kWidth, kHeight, figures});
    ASSERT_TRUE(thread) << thread.error().text();
    std::atomic<bool> feeding{true};
    std::thread burst([&] {
        const std::string detail(120, 'x');
        // Well past what standard output holds back, spread over the capture.
        for (int i = 0; feeding && i < 20'000; ++i) {
            QLOG_WARN("quinsely_desktop::api", "Video upload failed, retrying in 100ms ({} {})", i,
                      detail);
            if (i % 200 == 199) std::this_thread::sleep_for(20ms);
        }
    });
    const Bytes base = testing::moving_bgra(kWidth, kHeight, 0);
    VideoBudget budget;
    feed(
        frames_tx, budget, kFrames, kWidth, kHeight, kStartUs, std::chrono::microseconds(kFrameUs),
        [&](std::uint32_t i) { return scrolled(base, kWidth, kHeight, i * 4); },
        [&](std::uint64_t b) {
            frames_tx.send(audio_frame(2, b * 960, kStartUs + b * kBlockUs, false));
            frames_tx.send(audio_frame(1, b * 960, kStartUs + b * kBlockUs, true));
        });
    feeding = false;
    frames_tx.close();
    // Nothing is checked while standard output, which the test's own report
    // goes to, does not move.
    const bool ended_in_time =
        quinsely::testing::wait_until([&] { return thread->is_finished(); }, 60s);
    stdout_pipe.start_reading();
    burst.join();
    auto result = join_within(*thread, 60s);
    log::uninstall_logging();
    const std::string written = stdout_pipe.restore();
    ASSERT_TRUE(ended_in_time) << "the capture waited on standard output";
    ASSERT_TRUE(result) << result.error().text();

    EXPECT_EQ(logged("[GStreamer] Frame pump ended: 90 pushed, 0 dropped"), 1u)
        << figures->summary();
    EXPECT_EQ(figures->encoded.load(), kFrames) << figures->summary();
    EXPECT_NE(written.find("log lines were dropped here"), std::string::npos);
}

// The video file as the service assembles it: the init segment last put,
// then the fragments in order.
Bytes assembled(const std::vector<TrackChunk>& chunks) {
    Bytes init, media;
    for (const auto& chunk : chunks) {
        if (chunk.is_init) {
            init = chunk.data;
        } else {
            media.insert(media.end(), chunk.data.begin(), chunk.data.end());
        }
    }
    init.insert(init.end(), media.begin(), media.end());
    return init;
}

// Onsets of a flash-and-click recording as FFmpeg's command line decodes it
// for a player: pictures at a constant 30 per second and sound as one run of
// samples from the start, so a sound that starts late or lost its first
// samples shows as shifted. Flashes are pictures whose mean turns bright;
// clicks are samples that turn loud after 100 ms of quiet.
std::pair<std::vector<double>, std::vector<double>> ffmpeg_onsets(const std::string& path) {
    const std::string ffmpeg = testing::program_on_path("ffmpeg");
    auto decode = [&](std::vector<std::string> output) {
        std::vector<std::string> args = {"-v", "error", "-nostdin", "-i", path};
        args.insert(args.end(), output.begin(), output.end());
        args.push_back("-");
        auto run = quinsely::testing::run_process(ffmpeg, args);
        EXPECT_EQ(run.exit_status, 0) << run.err;
        return run.out;
    };
    std::vector<double> flashes, clicks;
    constexpr std::size_t kSide = 8;
    const std::string pictures =
        decode({"-map", "0:v", "-r", "30", "-vf", "scale=8:8,format=gray", "-f", "rawvideo"});
    bool bright = false;
    for (std::size_t i = 0; (i + 1) * kSide * kSide <= pictures.size(); ++i) {
        unsigned sum = 0;
        for (std::size_t j = 0; j < kSide * kSide; ++j)
            sum += static_cast<unsigned char>(pictures[i * kSide * kSide + j]);
        const bool now = sum / (kSide * kSide) > 128;
        if (now && !bright) flashes.push_back(i / 30.0);
        bright = now;
    }
    const std::string sound = decode({"-map", "0:a", "-ac", "1", "-ar", "48000", "-f", "f32le"});
    std::optional<std::size_t> last_loud;
    for (std::size_t i = 0; (i + 1) * sizeof(float) <= sound.size(); ++i) {
        float v;
        std::memcpy(&v, sound.data() + i * sizeof(float), sizeof v);
        if (std::fabs(v) < 0.2f) continue;
        if (!last_loud || i - *last_loud > 4800) clicks.push_back(i / 48000.0);
        last_loud = i;
    }
    return {flashes, clicks};
}

// Each flash has a click within one frame (33 ms) in the same file.
void expect_in_step(const std::vector<double>& flashes, const std::vector<double>& clicks,
                    std::size_t expected, const char* reader) {
    SCOPED_TRACE(reader);
    ASSERT_EQ(flashes.size(), expected);
    ASSERT_EQ(clicks.size(), expected);
    for (std::size_t i = 0; i < expected; ++i) {
        EXPECT_NEAR(clicks[i] - flashes[i], 0.0, 0.034) << "flash at " << flashes[i] << " s";
    }
}

TEST_F(CaptureThreadTest, FlashesAndClicksStayInStepAndTheFileStatesItsLength) {
    constexpr std::uint32_t kWidth = 320, kHeight = 240, kFrames = 150;  // 5 s
    constexpr std::uint64_t kStartUs = 2'000'000;
    constexpr std::uint32_t kFlashEvery = 30, kFlashAt = 15, kClickSamples = 480;
    Outputs out;
    auto [frames_tx, frames_rx] = runtime::channel<CaptureFrame>();
    auto thread = spawn_gstreamer_capture_thread(std::move(frames_rx), out.app(),
                                                 std::move(out.video_tx), std::move(out.audio_tx));
    ASSERT_TRUE(thread) << thread.error().text();

    // Flash i shows at frame 15 + 30 i; its click starts at the same instant.
    std::vector<std::uint64_t> click_samples;
    for (std::uint32_t f = kFlashAt; f < kFrames; f += kFlashEvery)
        click_samples.push_back(f * kFrameUs * 48 / 1000);
    auto sound = [&](std::uint64_t first, std::uint32_t channels) {
        std::vector<float> samples(960 * channels, 0.0f);
        for (std::uint32_t i = 0; i < 960; ++i) {
            for (auto click : click_samples) {
                if (first + i >= click && first + i < click + kClickSamples) {
                    const auto v = static_cast<float>(
                        0.8 * std::sin(2 * M_PI * 1000 * (first + i - click) / 48000.0 + 0.5));
                    for (std::uint32_t c = 0; c < channels; ++c) samples[i * channels + c] = v;
                }
            }
        }
        return samples;
    };
    VideoBudget budget;
    feed(
        frames_tx, budget, kFrames, kWidth, kHeight, kStartUs, std::chrono::microseconds(kFrameUs),
        [&](std::uint32_t i) {
            return Bytes(std::size_t{kWidth} * kHeight * 4, i % kFlashEvery == kFlashAt ? 255 : 16);
        },
        [&](std::uint64_t b) {
            frames_tx.send(
                CaptureFrame::Audio{sound(b * 960, 2), kStartUs + b * kBlockUs, 48000, 2, false});
            frames_tx.send(CaptureFrame::Audio{std::vector<float>(960, 0.0f),
                                               kStartUs + b * kBlockUs, 48000, 1, true});
        });
    frames_tx.close();
    auto result = join_within(*thread, 60s);
    ASSERT_TRUE(result) << result.error().text();

    const std::string path = (dir_ / "flash.mp4").string();
    testing::write_file(path, assembled(Outputs::drain(out.video_rx)));

    // Opus settings as the MP4 mapping has them: pre-skip 312 and 48 kHz, big-endian.
    {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        const auto dops = bytes.find("dOps");
        ASSERT_NE(dops, std::string::npos);
        EXPECT_EQ(bytes.substr(dops + 6, 6), std::string("\x01\x38\x00\x00\xbb\x80", 6));
    }

    const std::size_t flashes = click_samples.size();
    const auto [ff_flashes, ff_clicks] = ffmpeg_onsets(path);
    expect_in_step(ff_flashes, ff_clicks, flashes, "FFmpeg");
    auto decoded = testing::decode_with_gstreamer(
        "filesrc location=" + path +
        " ! qtdemux name=d d.video_0 ! queue ! h264parse ! avdec_h264 ! videoconvert ! "
        "video/x-raw,format=GRAY8 ! fakesink name=video_out sync=false d.audio_0 ! queue ! "
        "opusdec ! audioconvert ! audio/x-raw,format=F32LE,channels=1 ! fakesink name=audio_out "
        "sync=false");
    EXPECT_EQ(decoded.error, "");
    expect_in_step(decoded.video_onsets, decoded.audio_onsets, flashes, "GStreamer");

    // The length: 5 s of pictures, as the discoverer and FFmpeg read it.
    const auto discovered =
        quinsely::testing::run_process(testing::program_on_path("gst-discoverer-1.0"), {path});
    EXPECT_NEAR(discovered_seconds(discovered.out), 5.0, 0.1) << discovered.out;
    const auto probe = quinsely::testing::run_process(
        testing::program_on_path("ffprobe"),
        {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
    EXPECT_NEAR(std::atof(probe.out.c_str()), 5.0, 0.1) << probe.out;

    // The media engine takes a clip from its last second and shows a picture of it.
    auto preview = media_engine::preview::PreviewSession::create(
        quinsely::testing::keep_list({{4.0, 4.95}}), path);
    ASSERT_TRUE(preview) << preview.error().text();
    EXPECT_TRUE(preview->seek_frame(500'000'000, 64));
}

// Sound that comes late or not at all, against 8 s of pictures.
struct LateSound {
    const char* name;
    std::uint64_t system_from_us;  // system audio captured from then on
    std::uint64_t mic_until_us;    // microphone captured until then
    // The microphone's blocks are handed over in bursts every 2 s (as a
    // PulseAudio source with a long buffer does), else as captured.
    bool mic_in_bursts;
};

class LateSoundTest : public CaptureThreadTest, public ::testing::WithParamInterface<LateSound> {};

// The mix fills what is missing with silence, and the pictures reach the
// muxer and the upload as they come.
TEST_P(LateSoundTest, NeverHoldsThePicturesBack) {
    const LateSound& sound = GetParam();
    constexpr std::uint32_t kWidth = 320, kHeight = 240, kFrames = 240;  // 8 s
    constexpr std::uint64_t kBurstUs = 2'000'000;
    Outputs out;
    auto [frames_tx, frames_rx] = runtime::channel<CaptureFrame>();
    auto thread = spawn_gstreamer_capture_thread(std::move(frames_rx), out.app(),
                                                 std::move(out.video_tx), std::move(out.audio_tx));
    ASSERT_TRUE(thread) << thread.error().text();
    // Fragments as the upload receives them, with the time they came.
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::pair<double, TrackChunk>> video;
    std::thread upload([&] {
        while (auto chunk = out.video_rx.recv()) {
            video.emplace_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
                std::move(*chunk));
        }
    });

    VideoBudget budget;
    std::vector<CaptureFrame> held;
    std::uint64_t burst_due = kBurstUs;
    const auto fed = feed(
        frames_tx, budget, kFrames, kWidth, kHeight, 0, std::chrono::microseconds(kFrameUs),
        [&](std::uint32_t i) { return testing::moving_bgra(kWidth, kHeight, i); },
        [&](std::uint64_t b) {
            if (b * kBlockUs >= sound.system_from_us)
                frames_tx.send(audio_frame(2, b * 960, b * kBlockUs, false));
            if (b * kBlockUs < sound.mic_until_us)
                held.push_back(audio_frame(1, b * 960, b * kBlockUs, true));
            if (!sound.mic_in_bursts || b * kBlockUs >= burst_due) {
                for (auto& mic : held) frames_tx.send(std::move(mic));
                held.clear();
                burst_due += kBurstUs;
            }
        });
    const double stopped_at = std::chrono::duration<double>(fed - began).count();
    frames_tx.close();
    auto result = join_within(*thread, 60s);
    upload.join();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(logs_.mentions("[GStreamer] Frame pump ended: 240 pushed, 0 dropped"));

    // Fragments of 2 s: the first three were uploaded while the capture ran,
    // each well within a fragment's time of its end.
    std::vector<double> fragment_times;
    for (const auto& [when, chunk] : video) {
        if (!chunk.is_init) fragment_times.push_back(when);
    }
    ASSERT_GE(fragment_times.size(), 4u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_LT(fragment_times[k], stopped_at) << "fragment " << k;
        EXPECT_LT(fragment_times[k], 2.0 * (k + 1) + 2.0) << "fragment " << k;
    }
    std::vector<TrackChunk> chunks;
    for (auto& [when, chunk] : video) chunks.push_back(std::move(chunk));
    const std::string path = (dir_ / "irregular.mp4").string();
    testing::write_file(path, assembled(chunks));
    auto decoded = testing::decode_mp4(path);
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.video_frames, kFrames);
    EXPECT_NEAR(decoded.audio_ns / 1e9, 8.0, 0.3) << "sound for the whole picture, gaps silent";
}

INSTANTIATE_TEST_SUITE_P(
    Sound, LateSoundTest,
    ::testing::Values(LateSound{"MicrophoneInBurstsThenSilent", 0, 5'000'000, true},
                      LateSound{"SystemAudioLateNoMicrophone", 3'000'000, 0, false}),
    [](const ::testing::TestParamInfo<LateSound>& info) { return info.param.name; });

// A sound source hands its blocks over late (its buffer): the capture's end
// cuts off what it still held. The file's sound still lasts as long as its
// picture, the rest silent.
TEST_F(CaptureThreadTest, SoundCutShortAtTheEndIsFilledToTheLastPicture) {
    constexpr std::uint32_t kWidth = 320, kHeight = 240, kFrames = 90;  // 3 s
    constexpr std::uint64_t kSoundUntilUs = 2'700'000;
    Outputs out;
    auto [frames_tx, frames_rx] = runtime::channel<CaptureFrame>();
    auto thread = spawn_gstreamer_capture_thread(std::move(frames_rx), out.app(),
                                                 std::move(out.video_tx), std::move(out.audio_tx));
    ASSERT_TRUE(thread) << thread.error().text();
    std::vector<TrackChunk> video;
    std::thread upload([&] {
        while (auto chunk = out.video_rx.recv()) video.push_back(std::move(*chunk));
    });
    VideoBudget budget;
    feed(
        frames_tx, budget, kFrames, kWidth, kHeight, 0, std::chrono::microseconds(kFrameUs),
        [&](std::uint32_t i) { return testing::moving_bgra(kWidth, kHeight, i); },
        [&](std::uint64_t b) {
            if (b * kBlockUs < kSoundUntilUs) {
                frames_tx.send(audio_frame(2, b * 960, b * kBlockUs, false));
            }
        });
    frames_tx.close();
    auto result = join_within(*thread, 60s);
    upload.join();
    ASSERT_TRUE(result) << result.error().text();

    const std::string path = (dir_ / "cut.mp4").string();
    testing::write_file(path, assembled(video));
    const auto decoded = testing::decode_mp4(path);
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.video_frames, kFrames);
    EXPECT_NEAR(decoded.audio_ns / 1e9, kFrames * kFrameUs / 1e6, 0.05)
        << "sound as long as the picture";
}

TEST_F(CaptureThreadTest, StreamEndingBeforeAnyPictureFailsAndClosesBothTracks) {
    for (int early_audio : {0, 2}) {
        Outputs out;
        auto [frames_tx, frames_rx] = runtime::channel<CaptureFrame>();
        auto thread = spawn_gstreamer_capture_thread(
            std::move(frames_rx), out.app(), std::move(out.video_tx), std::move(out.audio_tx));
        ASSERT_TRUE(thread);
        for (int i = 0; i < early_audio; ++i) frames_tx.send(audio_frame(1, 0, 0, true));
        frames_tx.close();
        auto result = join_within(*thread, 20s);
        ASSERT_FALSE(result);
        EXPECT_EQ(
            result.error().text(),
            "No frames received from capture (channel closed): receiving on a closed channel");
        EXPECT_TRUE(out.video_rx.is_closed());
        EXPECT_TRUE(out.audio_rx.is_closed());
        EXPECT_TRUE(Outputs::drain(out.video_rx).empty());
        EXPECT_TRUE(logs_.mentions(
            "[GStreamer] No frames received from capture (channel closed): receiving on a closed "
            "channel"));
        EXPECT_TRUE(logs_.mentions("[GStreamer] Capture thread finished"));
    }
}

TEST_F(CaptureThreadTest, GraphErrorEndsTheThreadWhileFramesStillFlow) {
    Outputs out;
    auto app = out.app();
    app.send_preview = [](Bytes) { throw std::runtime_error("preview refused"); };
    auto [frames_tx, frames_rx] = runtime::channel<CaptureFrame>();
    auto thread = spawn_gstreamer_capture_thread(std::move(frames_rx), std::move(app),
                                                 std::move(out.video_tx), std::move(out.audio_tx));
    ASSERT_TRUE(thread);
    const Bytes base = testing::moving_bgra(320, 240, 0);
    VideoBudget budget;
    // Frames keep coming and the channel stays open: the error alone ends it.
    for (std::uint32_t i = 0; i < 600 && !thread->is_finished(); ++i) {
        Bytes data = base;
        frames_tx.send(CaptureFrame::Video{std::move(data), *budget.try_admit(base.size()),
                                           i * 33'333ull, 320, 240});
        std::this_thread::sleep_for(5ms);
    }
    auto result = join_within(*thread, 20s);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with("Byte callback failed: preview refused: "))
        << result.error().text();
    EXPECT_FALSE(frames_tx.is_closed()) << "the frame channel was never closed by the test";
    // The thread still flushed what the muxer wrote and closed both tracks.
    EXPECT_TRUE(out.video_rx.is_closed());
    EXPECT_TRUE(out.audio_rx.is_closed());
    EXPECT_TRUE(logs_.mentions("[GStreamer] Capture thread finished"));
}

TEST(EncodeSettings, FollowTheCapturedSize) {
    struct Case {
        std::uint32_t width, height;
        EncodeSettings settings;
    };
    const Case cases[] = {
        {1920, 1080, {2000, 1920, 1080, 30, 6220}},
        {2560, 1440, {2000, 1920, 1080, 30, 6220}},
        {3024, 1964, {2000, 1920, 1246, 30, 7176}},
        {1921, 1081, {2000, 1920, 1080, 30, 6220}},
        {1366, 768, {2000, 1366, 768, 30, 3147}},
        {1080, 4000, {2000, 1080, 4000, 30, 12000}},
        {1, 1, {2000, 2, 2, 30, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_settings_for(c.width, c.height), c.settings) << c.width << "x" << c.height;
    }
}

TEST(FirstVideoFrame, SkipsAudioAndReturnsThePicture) {
    auto [tx, rx] = runtime::channel<CaptureFrame>();
    tx.send(audio_frame(2, 0, 1, false));
    tx.send(CaptureFrame::Video{Bytes(16, 1), {}, 42, 2, 2});
    tx.send(audio_frame(2, 0, 3, false));
    auto first = first_video_frame(rx);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->is_video());
    EXPECT_EQ(first->video()->pts_us, 42u);
    auto next = rx.try_recv();
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->is_video()) << "frames after the first picture stay queued";
}

}  // namespace
}  // namespace quinsely::capture::gstreamer
