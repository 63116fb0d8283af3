// The capture sources and the frame pump against real application sources in
// a small GStreamer pipeline: each source feeds an application sink, from
// which the tests read what really entered the graph.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/frame.hpp"
#include "capture/gstreamer/elements.hpp"
#include "capture/gstreamer/source.hpp"
#include "logging/install.hpp"
#include "media_engine/init.hpp"
#include "runtime/channel.hpp"

namespace quinsely::capture::gstreamer {
namespace {

using namespace std::chrono_literals;

// Five seconds per pull, so a sample that never arrives fails the test instead of blocking it.
constexpr GstClockTime kPullTimeout = 5 * GST_SECOND;

// Three capture sources, each linked to an application sink.
class SourceGraph {
  public:
    // The defaults give a 4x2 picture of 32 BGRA bytes, which matches video_frame's defaults.
    // Failures here are recorded with EXPECT, so construction carries on. The system pusher is
    // built for 2 channels and the mic pusher for 1, as the startup log lines checked later show.
    SourceGraph(std::uint32_t width = 4, std::uint32_t height = 2) {
        EXPECT_TRUE(media_engine::init());
        pipeline_ = GObjectPtr<GstElement>::adopt(gst_pipeline_new(nullptr));

        auto video = VideoSource::create(width, height, 30);
        EXPECT_TRUE(video) << video.error().text();
        video_ = *video;
        auto sys = audio_appsrc("sys_audio_source", 2, 5242880);
        auto mic = audio_appsrc("mic_audio_source", 1, 2097152);
        EXPECT_TRUE(sys && mic);
        sys_ = std::make_shared<AudioPusher>(*sys, true);
        mic_ = std::make_shared<AudioPusher>(*mic, false);

        // Each source gets its own sink, so every stream can be read and checked for end-of-stream
        // on its own.
        video_sink_ = attach(video_->element(), "video_sink");
        sys_sink_ = attach(sys_->element(), "sys_sink");
        mic_sink_ = attach(mic_->element(), "mic_sink");
    }
    // The pipeline goes to NULL before pipeline_ releases it, so streaming stops while every
    // element is still alive. This also lets go of buffers the graph still holds, which the
    // picture-ownership test relies on.
    ~SourceGraph() { gst_element_set_state(pipeline_.get(), GST_STATE_NULL); }

    void play() { set_state(GST_STATE_PLAYING); }
    // Sources accept buffers but nothing drains them.
    void pause() { set_state(GST_STATE_PAUSED); }
    // In NULL the sources are flushing, so raw pushes into them return GST_FLOW_FLUSHING.
    void stop() { set_state(GST_STATE_NULL); }

    // Returns an empty pointer when the timeout passes or the sink has reached end-of-stream with
    // nothing queued. Callers use that emptiness to end pull loops or to fail.
    MiniObjectPtr<GstSample> pull(GstElement* sink, GstClockTime timeout = kPullTimeout) {
        return MiniObjectPtr<GstSample>::adopt(
            gst_app_sink_try_pull_sample(GST_APP_SINK(sink), timeout));
    }
    // Waits until the sink has seen end-of-stream.
    bool wait_eos(GstElement* sink) {
        // At most 500 polls 10 ms apart, so the wait gives up after about five seconds.
        for (int i = 0; i < 500; ++i) {
            if (gst_app_sink_is_eos(GST_APP_SINK(sink))) return true;
            // Samples queued before the end must be taken out first.
            MiniObjectPtr<GstSample>::adopt(gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 0));
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Counts the bytes waiting in the video source's own queue, which grows while the graph is
    // paused.
    std::uint64_t queued_video_bytes() const {
        return gst_app_src_get_current_level_bytes(GST_APP_SRC(video_->element()));
    }

    // These are shared pointers because start_frame_pump takes copies of them. Tests read
    // use_count to see whether the pump has let go.
    std::shared_ptr<VideoSource> video_;
    std::shared_ptr<AudioPusher> sys_;
    std::shared_ptr<AudioPusher> mic_;
    // These are borrowed pointers to sinks that were added to the pipeline.
    GstElement* video_sink_ = nullptr;
    GstElement* sys_sink_ = nullptr;
    GstElement* mic_sink_ = nullptr;

  private:
    // With max-buffers set to 0 the sink's queue has no limit, so a test can push many buffers and
    // pull them afterwards. Source and sink join the pipeline before they are linked, because
    // gst_element_link needs both in the same bin.
    GstElement* attach(GstElement* source, const char* sink_name) {
        auto sink = appsink(sink_name);
        EXPECT_TRUE(sink);
        g_object_set(sink->get(), "max-buffers", 0u, nullptr);
        gst_bin_add_many(GST_BIN(pipeline_.get()), source, sink->get(), nullptr);
        EXPECT_TRUE(gst_element_link(source, sink->get()));
        return sink->get();
    }
    // The ASSERT returns only from this helper on failure. The get_state call then waits up to
    // five seconds for an asynchronous change, so the test starts in the requested state.
    void set_state(GstState state) {
        const auto result = gst_element_set_state(pipeline_.get(), state);
        ASSERT_NE(result, GST_STATE_CHANGE_FAILURE);
        gst_element_get_state(pipeline_.get(), nullptr, nullptr, 5 * GST_SECOND);
    }

    // This is the owning handle for the whole graph; the sources and sinks live inside it.
    GObjectPtr<GstElement> pipeline_;
};

// Timestamps and durations here are in nanoseconds, while frames carry microseconds, so a pts of
// 33'333 µs reads back as 33'333'000.
struct BufferInfo {
    GstClockTime pts;
    GstClockTime duration;
    std::size_t size;
};

// An empty sample, from a timeout or end-of-stream, gives nullopt.
std::optional<BufferInfo> info(const MiniObjectPtr<GstSample>& sample) {
    if (!sample) return std::nullopt;
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    return BufferInfo{GST_BUFFER_PTS(buffer), GST_BUFFER_DURATION(buffer),
                      gst_buffer_get_size(buffer)};
}

// The caps currently set on the source, rendered as text for exact string comparisons.
std::string caps_text(GstElement* appsrc) {
    auto caps = MiniObjectPtr<GstCaps>::adopt(gst_app_src_get_caps(GST_APP_SRC(appsrc)));
    GCharPtr text(gst_caps_to_string(caps.get()));
    return text.get();
}

// The buffer is width*height*4 bytes of one fill value, for example 4x2 gives 32 bytes. The fill
// lets a test tell pictures apart by their first byte. The guard defaults to empty, and budget
// tests pass an admitted one.
CaptureFrame video_frame(std::uint64_t pts_us, std::uint32_t width = 4, std::uint32_t height = 2,
                         std::uint8_t fill = 0x80, BudgetGuard guard = {}) {
    return CaptureFrame(CaptureFrame::Video{
        .data = std::vector<std::uint8_t>(std::size_t{width} * height * 4, fill),
        .guard = std::move(guard),
        .pts_us = pts_us,
        .width = width,
        .height = height,
    });
}

// The defaults are 960 interleaved floats, which at 2 channels and 48000 Hz is 480 frames, or 10
// ms.
CaptureFrame audio_frame(std::uint64_t pts_us, bool is_mic, std::size_t samples = 960,
                         std::uint32_t channels = 2, std::uint32_t rate = 48000) {
    return CaptureFrame(CaptureFrame::Audio{
        .samples = std::vector<float>(samples, 0.25f),
        .pts_us = pts_us,
        .sample_rate = rate,
        .channels = channels,
        .is_mic = is_mic,
    });
}

class SourcesTest : public ::testing::Test {
  protected:
    // Each test gets a fresh log capture at Info level, and TearDown removes it again, so log
    // expectations only see that test's messages.
    void SetUp() override { logs_ = log::install_capture(log::Level::Info); }
    void TearDown() override { log::uninstall_logging(); }

    // Returns the messages recorded at this level, in the order they were logged.
    std::vector<std::string> messages(log::Level level) const {
        std::vector<std::string> out;
        for (const auto& r : logs_.records_at(level)) out.push_back(r.message);
        return out;
    }
    // Looks for an exact match at any level.
    bool logged(const std::string& message) const {
        for (const auto& r : logs_.records()) {
            if (r.message == message) return true;
        }
        return false;
    }

    log::LogCapture logs_;
};

// ---- origin ----

TEST(PtsOrigin, FirstTimeIsZeroEarlierTimesClampToZero) {
    // The first call fixes the origin at 5'000'000, so it reads as 0. A later time gives its
    // distance: 5'020'000 gives 20'000. An earlier time clamps to 0 instead of wrapping.
    PtsOrigin origin;
    EXPECT_EQ(origin.relative(5'000'000), 0u);
    EXPECT_EQ(origin.relative(5'020'000), 20'000u);
    EXPECT_EQ(origin.relative(4'995'000), 0u);
    // The origin is already set here, so seed(1) changes nothing.
    origin.seed(1);  // an origin is set only once
    EXPECT_EQ(origin.origin(), 5'000'000u);

    // A seeded origin behaves like a first time: 50 is before 100 and clamps to 0, while 150 gives
    // 50.
    PtsOrigin seeded;
    seeded.seed(100);
    EXPECT_EQ(seeded.relative(50), 0u);
    EXPECT_EQ(seeded.relative(150), 50u);
}

// ---- video ----

TEST_F(SourcesTest, VideoSourceIsALiveBgraSource) {
    SourceGraph graph(640, 360);
    GstElement* src = graph.video_->element();
    GCharPtr name(gst_element_get_name(src));
    EXPECT_STREQ(name.get(), "video_source");
    EXPECT_EQ(caps_text(src),
              "video/x-raw, format=(string)BGRA, width=(int)640, "
              "height=(int)360, framerate=(fraction)30/1");
    // Bounded in pictures, whatever their size.
    EXPECT_EQ(gst_app_src_get_max_bytes(GST_APP_SRC(src)), 0u);
    // The queue is capped only by picture count, kVideoBackpressureFrames (60, as the refusal text
    // below shows).
    EXPECT_EQ(gst_app_src_get_max_buffers(GST_APP_SRC(src)), kVideoBackpressureFrames);
    // The source must report itself as live.
    gboolean live = FALSE;
    g_object_get(src, "is-live", &live, nullptr);
    EXPECT_TRUE(live);
    EXPECT_TRUE(logged("[GStreamer] VideoSource: 640x360 @ 30fps BGRA"));
}

TEST_F(SourcesTest, VideoBytesEnterTheGraphWithoutACopy) {
    SourceGraph graph;
    graph.play();
    // Moving the vector keeps its heap block, so the saved address must be exactly where the
    // pipeline's buffer maps. 4*2*4 + 5 is 37 bytes, five more than a 4x2 picture needs.
    std::vector<std::uint8_t> data(4 * 2 * 4 + 5, 7);  // longer than needed: pushed whole
    const std::uint8_t* address = data.data();
    ASSERT_TRUE(graph.video_->push_frame(std::move(data), 4, 2, 1'000'000));
    auto sample = graph.pull(graph.video_sink_);
    ASSERT_TRUE(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    EXPECT_EQ(map.data, address);
    EXPECT_EQ(map.size, 37u);
    gst_buffer_unmap(buffer, &map);
    // This is the first accepted frame, so it sets the origin and its pts is 0 whatever the input
    // time.
    EXPECT_EQ(GST_BUFFER_PTS(buffer), 0u);
    EXPECT_FALSE(GST_BUFFER_DURATION_IS_VALID(buffer));  // video gets no duration
}

TEST_F(SourcesTest, AShortFrameIsRefused) {
    SourceGraph graph(1920, 1080);
    graph.play();
    // 1920*1080*4 is 8'294'400 bytes. One byte fewer is refused as Kind::Other, not as
    // backpressure.
    auto pushed = graph.video_->push_frame(std::vector<std::uint8_t>(8294399), 1920, 1080, 0);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().kind(), PushError::Kind::Other);
    EXPECT_EQ(pushed.error().text(), "Invalid buffer size: got 8294399, expected 8294400");
    // The refused frame took no timestamp: the next one sets the origin.
    ASSERT_TRUE(graph.video_->push_frame(std::vector<std::uint8_t>(8294400), 1920, 1080, 40'000));
    ASSERT_TRUE(graph.video_->push_frame(std::vector<std::uint8_t>(8294400), 1920, 1080, 73'333));
    EXPECT_EQ(info(graph.pull(graph.video_sink_))->pts, 0u);
    EXPECT_EQ(info(graph.pull(graph.video_sink_))->pts, 33'333'000u);
}

TEST_F(SourcesTest, BackpressureAtSixtyFramesQueuedWhateverTheirSize) {
    {  // 1080p pictures are 8 MB each: sixty of them still enter the queue
        SourceGraph graph(1920, 1080);
        graph.pause();  // nothing drains: the source queues what it gets
        // 8'294'400 bytes each, so 60 pictures queue about 498 MB. This is accepted because
        // max-bytes is 0.
        const std::size_t picture = std::size_t{1920} * 1080 * 4;
        for (std::uint64_t i = 0; i < kVideoBackpressureFrames; ++i) {
            ASSERT_TRUE(graph.video_->push_frame(std::vector<std::uint8_t>(picture), 1920, 1080,
                                                 i * 10'000))
                << "frame " << i;
        }
        // The 61st picture meets a full queue and is refused as backpressure.
        auto refused =
            graph.video_->push_frame(std::vector<std::uint8_t>(picture), 1920, 1080, 700'000);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), PushError::Kind::Backpressure);
        EXPECT_EQ(refused.error().text(), "Backpressure: 60 frames queued");
    }
    {  // a refusal takes no timestamp: the next accepted frame sets the origin
        SourceGraph graph(2, 2);
        graph.pause();
        for (std::uint64_t i = 0; i < kVideoBackpressureFrames; ++i) {
            // Fillers go straight into the appsrc, bypassing push_frame, so they fill the queue
            // without setting the pts origin.
            GstBuffer* filler = gst_buffer_new_allocate(nullptr, 16, nullptr);
            GST_BUFFER_PTS(filler) = i * GST_MSECOND;
            ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(graph.video_->element()), filler),
                      GST_FLOW_OK);
        }
        // Refused because the 60 fillers fill the queue. Its 5'000'000 must not become the origin.
        ASSERT_FALSE(graph.video_->push_frame(std::vector<std::uint8_t>(16), 2, 2, 5'000'000));
        graph.play();  // drain the fillers
        for (std::uint64_t i = 0; i < kVideoBackpressureFrames; ++i) {
            ASSERT_TRUE(graph.pull(graph.video_sink_));
        }
        // 7'000'000 is the first accepted time, so it reads as pts 0. A seeded 5'000'000 would
        // have given 2'000'000'000 ns.
        ASSERT_TRUE(graph.video_->push_frame(std::vector<std::uint8_t>(16), 2, 2, 7'000'000));
        EXPECT_EQ(info(graph.pull(graph.video_sink_))->pts, 0u);
    }
}

TEST_F(SourcesTest, APictureTravelsInItsOwnMemoryUntilTheGraphLetsGo) {
    // The picture is 32 bytes, a 4x2 BGRA frame. The shared owner is handed in next to a span over
    // the same bytes.
    auto owner = std::make_shared<std::vector<std::uint8_t>>(32, 0x42);
    const std::uint8_t* where = owner->data();
    {
        SourceGraph graph(4, 2);
        graph.play();
        // The graph keeps the owner alive for as long as its buffer exists, which raises
        // use_count.
        ASSERT_TRUE(graph.video_->push_frame(
            PictureBytes(std::span<const std::uint8_t>(*owner), owner), 4, 2, 1000));
        auto sample = graph.pull(graph.video_sink_);
        ASSERT_TRUE(sample);
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
        EXPECT_EQ(map.data, where) << "no copy on the way in";
        gst_buffer_unmap(buffer, &map);
        EXPECT_GT(owner.use_count(), 1) << "the graph holds the picture";
    }
    // Leaving the block destroys the sample and the graph, and the graph goes to NULL. Nothing but
    // the test holds the owner after that.
    EXPECT_EQ(owner.use_count(), 1) << "the graph let go";
}

TEST_F(SourcesTest, APictureOfAnotherSizeChangesTheCaps) {
    SourceGraph graph(4, 2);
    graph.play();
    // 4x2 is 32 bytes, then 6x4 is 96 bytes. The second push must change the caps on the source
    // right away.
    ASSERT_TRUE(graph.video_->push_frame(std::vector<std::uint8_t>(32), 4, 2, 0));
    ASSERT_TRUE(graph.video_->push_frame(std::vector<std::uint8_t>(96), 6, 4, 33'333));
    EXPECT_NE(caps_text(graph.video_->element()).find("width=(int)6, height=(int)4"),
              std::string::npos)
        << caps_text(graph.video_->element());
    ASSERT_TRUE(graph.pull(graph.video_sink_));
    auto second = graph.pull(graph.video_sink_);
    ASSERT_TRUE(second);
    // The second sample must carry the new caps, not only the source.
    GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(second.get()), 0);
    int width = 0;
    ASSERT_TRUE(gst_structure_get_int(s, "width", &width));
    EXPECT_EQ(width, 6);
}

TEST_F(SourcesTest, PushesIntoAStoppedOrEndedSourceCountAsAccepted) {
    SourceGraph graph;
    graph.play();
    graph.stop();  // stopped: the sources are flushing
    // The raw push shows the source really is flushing. push_frame and push_samples still report
    // success in this state.
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(graph.video_->element()), gst_buffer_new()),
              GST_FLOW_FLUSHING);
    EXPECT_TRUE(graph.video_->push_frame(std::vector<std::uint8_t>(32), 4, 2, 0));
    EXPECT_TRUE(graph.sys_->push_samples(std::vector<float>(960, 0.0f), 48000, 2, 0));

    SourceGraph ended;
    ended.play();
    ASSERT_TRUE(ended.video_->end_of_stream());
    ASSERT_TRUE(ended.sys_->end_of_stream());
    // After end-of-stream a raw push returns GST_FLOW_EOS, yet the wrapper pushes below still
    // report success.
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(ended.video_->element()), gst_buffer_new()),
              GST_FLOW_EOS);
    EXPECT_TRUE(ended.video_->push_frame(std::vector<std::uint8_t>(32), 4, 2, 0));
    EXPECT_TRUE(ended.sys_->push_samples(std::vector<float>(960, 0.0f), 48000, 2, 0));
}

TEST(FlowError, NamesOfFlowResults) {
    struct Case {
        GstFlowReturn flow;
        const char* name;
    };
    const std::vector<Case> cases = {
        {GST_FLOW_NOT_LINKED, "NotLinked"},
        {GST_FLOW_FLUSHING, "Flushing"},
        {GST_FLOW_EOS, "Eos"},
        {GST_FLOW_NOT_NEGOTIATED, "NotNegotiated"},
        {GST_FLOW_ERROR, "Error"},
        {GST_FLOW_NOT_SUPPORTED, "NotSupported"},
        {GST_FLOW_CUSTOM_ERROR, "CustomError"},
        {GST_FLOW_CUSTOM_ERROR_1, "CustomError1"},
        {GST_FLOW_CUSTOM_ERROR_2, "CustomError2"},
    };
    // Each flow result must map to the exact name that appears in log text such as "...:
    // Flushing".
    for (const auto& c : cases) EXPECT_EQ(FlowError{c.flow}.text(), c.name);
}

// ---- audio ----

TEST_F(SourcesTest, AudioDurationsAreWholeMicroseconds) {
    struct Case {
        std::size_t samples;
        std::uint32_t channels;
        std::uint32_t rate;
        GstClockTime duration;
    };
    // Durations are whole frames divided by the rate, cut to whole microseconds. 1024 mono at
    // 48000 Hz is 21'333.33 µs, giving 21'333'000 ns. 1023 stereo samples make 511 frames, or
    // 10'645.83 µs, giving 10'645'000. One stereo sample makes 0 frames, so the duration is 0.
    const std::vector<Case> cases = {
        {960, 2, 48000, 10'000'000},  {1024, 1, 48000, 21'333'000},
        {1023, 2, 48000, 10'645'000},  // 511 whole frames
        {441, 1, 44100, 10'000'000},  {1, 2, 48000, 0},
    };
    SourceGraph graph;
    graph.play();
    for (const auto& c : cases) {
        ASSERT_TRUE(
            graph.sys_->push_samples(std::vector<float>(c.samples, 0.5f), c.rate, c.channels, 0));
        auto got = info(graph.pull(graph.sys_sink_));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->duration, c.duration) << c.samples << " x" << c.channels;
        // The size counts every float at 4 bytes, including a trailing sample that fills no whole
        // frame.
        EXPECT_EQ(got->size, c.samples * 4);
    }
}

TEST_F(SourcesTest, SamplesAreLittleEndianFloats) {
    SourceGraph graph;
    graph.play();
    // Two floats make 8 bytes. They are compared exactly as they lie in the mapped buffer.
    ASSERT_TRUE(graph.mic_->push_samples(std::vector<float>{1.0f, -2.5f}, 48000, 1, 0));
    auto sample = graph.pull(graph.mic_sink_);
    ASSERT_TRUE(sample);
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    const std::vector<std::uint8_t> bytes(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0}));
}

TEST_F(SourcesTest, MicCapsFollowTheFirstBlockOnly) {
    SourceGraph graph;
    graph.play();
    const std::string stereo48 =
        "audio/x-raw, format=(string)F32LE, layout=(string)interleaved, rate=(int)48000, "
        "channels=(int)2";
    const std::string mono441 =
        "audio/x-raw, format=(string)F32LE, layout=(string)interleaved, rate=(int)44100, "
        "channels=(int)1";

    // The first mic block fixes the caps at 44100 Hz mono.
    ASSERT_TRUE(graph.mic_->push_samples(std::vector<float>(441, 0.1f), 44100, 1, 0));
    EXPECT_EQ(caps_text(graph.mic_->element()), mono441);
    // A later block in another format is still accepted, but the caps stay as they were. The last
    // Info line is the one logged for the first block.
    ASSERT_TRUE(graph.mic_->push_samples(std::vector<float>(960, 0.1f), 48000, 2, 10'000));
    EXPECT_EQ(caps_text(graph.mic_->element()), mono441);
    EXPECT_EQ(messages(log::Level::Info).back(), "[AudioPusher] Mic caps: F32LE 1ch @ 44100Hz");

    // The system pusher keeps the format it was created with.
    logs_.clear();
    // The system pusher's caps were set when it was created, at 48000 Hz stereo, so a mono 44100
    // block neither changes them nor logs.
    ASSERT_TRUE(graph.sys_->push_samples(std::vector<float>(441, 0.1f), 44100, 1, 0));
    EXPECT_EQ(caps_text(graph.sys_->element()), stereo48);
    EXPECT_TRUE(messages(log::Level::Info).empty());
}

TEST_F(SourcesTest, AudioBlocksWithoutChannelsOrRateAreRefused) {
    SourceGraph graph;
    graph.play();
    // A rate of 0 or a channel count of 0 is refused before any caps are set.
    auto no_rate = graph.mic_->push_samples(std::vector<float>(4, 0.1f), 0, 1, 0);
    ASSERT_FALSE(no_rate);
    EXPECT_EQ(no_rate.error().text(), "Invalid audio block: 1 channels at 0 Hz");
    auto no_channels = graph.mic_->push_samples(std::vector<float>(4, 0.1f), 48000, 0, 0);
    ASSERT_FALSE(no_channels);
    // The caps are still open for the first valid block.
    ASSERT_TRUE(graph.mic_->push_samples(std::vector<float>(4, 0.1f), 16000, 1, 0));
    EXPECT_NE(caps_text(graph.mic_->element()).find("rate=(int)16000"), std::string::npos);
}

// ---- frame pump ----

struct Events {
    // Protects sent, because the emitter may be called from the pump's thread while the test
    // thread reads.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> sent;
    // The returned callback captures this, so the Events object must outlive the pump.
    EventEmitter emitter() {
        return [this](std::string_view event, std::string payload) {
            std::lock_guard lock(mutex);
            sent.emplace_back(std::string(event), std::move(payload));
        };
    }
};

runtime::JoinHandle<void> pump(SourceGraph& graph, std::vector<CaptureFrame> frames,
                               EventEmitter emit = {}) {
    // Every frame is queued before the pump starts. The first is handed to the sequence directly
    // and the rest go through the channel.
    auto [tx, rx] = runtime::channel<CaptureFrame>();
    std::optional<CaptureFrame> first;
    for (auto& frame : frames) {
        if (!first) {
            first.emplace(std::move(frame));
        } else {
            tx.send(std::move(frame));
        }
    }
    // With no frames the sequence is built from the channel alone.
    FrameSequence sequence =
        first ? FrameSequence(std::move(*first), std::move(rx)) : FrameSequence(std::move(rx));
    return start_frame_pump(std::move(sequence), std::move(emit), graph.video_, graph.sys_,
                            graph.mic_);
}

TEST_F(SourcesTest, EverySourceCountsFromTheFirstVideoFrame) {
    SourceGraph graph;
    graph.play();
    // T is 7 s in microseconds. The first video frame sets the origin for all three sources. Audio
    // at T+20'000 gives 20'000'000 ns, and audio at T-5'000 clamps to 0.
    constexpr std::uint64_t T = 7'000'000'000;
    std::vector<CaptureFrame> frames;
    frames.push_back(video_frame(T));
    frames.push_back(audio_frame(T + 20'000, false));
    frames.push_back(audio_frame(T - 5'000, true, 480, 1));
    frames.push_back(audio_frame(T + 30'000, true, 480, 1));
    // This comes 33'333 µs after the first picture, which is on time, so no start copies are
    // added. Only the two video frames count as pushed.
    frames.push_back(video_frame(T + 33'333));
    frames.push_back(audio_frame(T - 5'000, false));
    auto handle = pump(graph, std::move(frames));
    ASSERT_TRUE(handle.join());

    EXPECT_EQ(info(graph.pull(graph.video_sink_))->pts, 0u);
    EXPECT_EQ(info(graph.pull(graph.video_sink_))->pts, 33'333'000u);
    // Each source keeps arrival order, so the clamped block comes out second on the system sink.
    EXPECT_EQ(info(graph.pull(graph.sys_sink_))->pts, 20'000'000u);
    EXPECT_EQ(info(graph.pull(graph.sys_sink_))->pts, 0u);
    EXPECT_EQ(info(graph.pull(graph.mic_sink_))->pts, 0u);
    EXPECT_EQ(info(graph.pull(graph.mic_sink_))->pts, 30'000'000u);
    EXPECT_TRUE(graph.wait_eos(graph.video_sink_));
    EXPECT_TRUE(graph.wait_eos(graph.sys_sink_));
    EXPECT_TRUE(graph.wait_eos(graph.mic_sink_));
    EXPECT_TRUE(logged("[GStreamer] Frame pump ended: 2 pushed, 0 dropped"));
}

TEST_F(SourcesTest, APumpWithOnlyTheFirstFrameStillEndsEveryStream) {
    SourceGraph graph;
    graph.play();
    std::vector<CaptureFrame> frames;
    frames.push_back(video_frame(123));
    // A single frame still ends all three streams. The Info list shows one startup line per
    // source, then the first frame line and the end line.
    ASSERT_TRUE(pump(graph, std::move(frames)).join());
    // The pump has let go of the sources by the time it reports its end.
    EXPECT_EQ(graph.video_.use_count(), 1);
    EXPECT_EQ(graph.sys_.use_count(), 1);
    EXPECT_EQ(graph.mic_.use_count(), 1);
    EXPECT_EQ(messages(log::Level::Info),
              (std::vector<std::string>{"[GStreamer] VideoSource: 4x2 @ 30fps BGRA",
                                        "[GStreamer] sys_audio_source: F32LE 2ch @ 48000Hz",
                                        "[GStreamer] mic_audio_source: F32LE 1ch @ 48000Hz",
                                        "[GStreamer] Frame 1: 4x2, 32 bytes (dropped: 0)",
                                        "[GStreamer] Frame pump ended: 1 pushed, 0 dropped"}));
    EXPECT_TRUE(graph.wait_eos(graph.video_sink_));
    EXPECT_TRUE(graph.wait_eos(graph.sys_sink_));
    EXPECT_TRUE(graph.wait_eos(graph.mic_sink_));
}

TEST_F(SourcesTest, EndOfStreamFailuresAreLoggedInOrderAndEachIsTried) {
    SourceGraph graph;
    graph.play();
    // Stopping sets the sources flushing, so every end-of-stream attempt fails. All three are
    // still tried, in the order video, system, mic.
    graph.stop();  // stopped sources refuse end-of-stream (flushing)
    // An empty frame list gives a sequence built from the channel alone.
    ASSERT_TRUE(pump(graph, {}).join());
    EXPECT_EQ(messages(log::Level::Warn),
              (std::vector<std::string>{
                  "[GStreamer] Failed to send video EOS: Failed to send video EOS: Flushing",
                  "[GStreamer] Failed to send sys audio EOS: Failed to send audio EOS: Flushing",
                  "[GStreamer] Failed to send mic EOS: Failed to send audio EOS: Flushing",
              }));
    EXPECT_TRUE(logged("[GStreamer] Frame pump ended: 0 pushed, 0 dropped"));
}

TEST_F(SourcesTest, PumpLogCadenceAndBudgetReturn) {
    // Each frame with a guard holds 32 bytes of this budget until the pump is done with it.
    VideoBudget budget;
    SourceGraph graph;
    graph.pause();  // nothing drains: the queue fills
    std::vector<CaptureFrame> frames;
    // 60 frames pushed with a short one refused among them, then 61 dropped:
    // 62 lost in all.
    for (int i = 0; i < 60; ++i) {
        // Paused, so the 60 accepted frames stay queued and fill the queue exactly.
        frames.push_back(video_frame(i * 1'000, 4, 2, 0x80, *budget.try_admit(32)));
        if (i != 29) continue;
        // A frame that is too short: logged, counted as lost.
        frames.push_back(CaptureFrame(CaptureFrame::Video{
            .data = std::vector<std::uint8_t>(31), .pts_us = 29'500, .width = 4, .height = 2}));
    }
    // These 61 frames meet a full queue and are all dropped. Warnings appear at the 1st, 31st and
    // 61st drop. With the short frame, 62 are lost in all.
    for (int i = 0; i < 61; ++i)
        frames.push_back(video_frame(700 * 33'333, 4, 2, 0x80, *budget.try_admit(32)));
    // A mic block with 0 channels, which is refused and logged as a mic push warning.
    frames.push_back(audio_frame(0, true, 4, 0));

    ASSERT_TRUE(pump(graph, std::move(frames)).join());
    // Every guard has been released by the time the pump ends, both for dropped frames and for
    // frames still queued in the paused graph.
    EXPECT_EQ(budget.in_flight(), 0u);
    EXPECT_EQ(messages(log::Level::Info), (std::vector<std::string>{
                                              "[GStreamer] VideoSource: 4x2 @ 30fps BGRA",
                                              "[GStreamer] sys_audio_source: F32LE 2ch @ 48000Hz",
                                              "[GStreamer] mic_audio_source: F32LE 1ch @ 48000Hz",
                                              "[GStreamer] Frame 1: 4x2, 32 bytes (dropped: 0)",
                                              "[GStreamer] Frame pump ended: 60 pushed, 62 dropped",
                                          }));
    EXPECT_EQ(messages(log::Level::Warn),
              (std::vector<std::string>{
                  "[GStreamer] Video push error: Invalid buffer size: got 31, expected 32",
                  "[GStreamer] Backpressure: dropped 1 frames",
                  "[GStreamer] Backpressure: dropped 31 frames",
                  "[GStreamer] Backpressure: dropped 61 frames",
                  "[GStreamer] Mic push: Invalid audio block: 0 channels at 48000 Hz",
              }));
}

// The wait for the second picture is filled with copies of the first, one
// frame interval (33 333 µs at 30 fps) apart, for at most a second.
TEST(StartFill, CopiesOfTheFirstPictureFillTheWaitForTheSecond) {
    // A copy is placed at each frame interval that still leaves at least half a frame before the
    // second picture, with at most one per frame per second. For 300'000: eight copies leave
    // 33'336 µs, and a ninth would leave only 3. For 49'999: one copy would leave 16'666, less
    // than half of 33'333.
    struct Case {
        std::uint64_t gap_us;
        std::size_t copies;
    };
    const Case cases[] = {
        {0, 0},           // the same time
        {33'333, 0},      // on time
        {49'999, 0},      // less than half a frame late
        {50'000, 1},      // half a frame late: one copy between
        {66'666, 1},      // one frame missing
        {300'000, 8},     // the usual start
        {1'000'000, 29},  // a second
        {2'500'000, 30},  // longer: a second of copies, then the gap stays
    };
    // T is 9 s in microseconds, large enough that a time just before it stays valid.
    constexpr std::uint64_t T = 9'000'000'000;
    for (const Case& c : cases) {
        const auto times = start_fill_times(T, T + c.gap_us, 30);
        ASSERT_EQ(times.size(), c.copies) << c.gap_us;
        for (std::size_t i = 0; i < times.size(); ++i) {
            EXPECT_EQ(times[i], T + (i + 1) * 33'333) << c.gap_us;
        }
        // Beyond kStartFillMaxUs the copies stop after a second and the rest of the gap stays, so
        // the remainder check does not apply.
        if (!times.empty() && c.gap_us <= kStartFillMaxUs) {
            // What is left before the second is at most one and a half frames.
            EXPECT_LE(T + c.gap_us - times.back(), 50'000u) << c.gap_us;
        }
    }
    // A second picture stamped earlier and a frame rate of 0 both give no copies.
    EXPECT_TRUE(start_fill_times(T, T - 1, 30).empty()) << "a second picture stamped earlier";
    EXPECT_TRUE(start_fill_times(T, T + 500'000, 0).empty()) << "no frame rate";
}

TEST_F(SourcesTest, TheStartIsFilledWithTheFirstPictureAndLaterGapsAreNot) {
    SourceGraph graph;
    graph.play();
    constexpr std::uint64_t T = 7'000'000'000;
    std::vector<CaptureFrame> frames;
    frames.push_back(video_frame(T, 4, 2, 0x11));
    frames.push_back(video_frame(T + 140'000, 4, 2, 0x22));
    // 140'000 µs after the first picture gets copies at 33'333, 66'666 and 99'999, leaving 40'001.
    // The 310'000 gap that follows gets no copies.
    frames.push_back(video_frame(T + 450'000, 4, 2, 0x33));  // a later gap stays
    ASSERT_TRUE(pump(graph, std::move(frames)).join());

    std::vector<std::pair<GstClockTime, std::uint8_t>> got;
    // The loop stops when a one-second pull comes back empty.
    while (auto sample = graph.pull(graph.video_sink_, GST_SECOND)) {
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        GstMapInfo map;
        ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
        got.emplace_back(GST_BUFFER_PTS(buffer), map.data[0]);
        gst_buffer_unmap(buffer, &map);
    }
    EXPECT_EQ(got, (std::vector<std::pair<GstClockTime, std::uint8_t>>{{0, 0x11},
                                                                       {33'333'000, 0x11},
                                                                       {66'666'000, 0x11},
                                                                       {99'999'000, 0x11},
                                                                       {140'000'000, 0x22},
                                                                       {450'000'000, 0x33}}));
    EXPECT_TRUE(logged("[GStreamer] Frame pump ended: 6 pushed, 0 dropped"));
}

TEST_F(SourcesTest, ABlankPictureIsReportedOnceAfterTenSeconds) {
    SourceGraph graph;
    graph.play();
    Events events;
    std::vector<CaptureFrame> frames;
    // Eleven all-zero pictures from 0 to 10 s, one non-zero picture at 11 s, then zero pictures
    // again from 12 to 30 s. Only one blank report is expected across the whole run.
    for (std::uint64_t s = 0; s <= 10; ++s) frames.push_back(video_frame(s * 1'000'000, 4, 2, 0));
    frames.push_back(video_frame(11'000'000, 4, 2, 0xff));
    for (std::uint64_t s = 12; s <= 30; ++s) frames.push_back(video_frame(s * 1'000'000, 4, 2, 0));
    ASSERT_TRUE(pump(graph, std::move(frames), events.emitter()).join());

    ASSERT_EQ(events.sent.size(), 1u);
    // The payload is the text "null", sent under the event name "capture-blank".
    EXPECT_EQ(events.sent[0], (std::pair<std::string, std::string>{"capture-blank", "null"}));
    EXPECT_EQ(messages(log::Level::Warn),
              (std::vector<std::string>{"[GStreamer] The capture has been blank for 10s"}));
    // 31 pictures and 29 copies of the first filling the second before the next.
    EXPECT_TRUE(logged("[GStreamer] Frame pump ended: 60 pushed, 0 dropped"));
}

TEST_F(SourcesTest, AFailingEmitterDoesNotStopThePump) {
    SourceGraph graph;
    graph.play();
    std::vector<CaptureFrame> frames;
    // Thirteen zero pictures, enough to reach the blank report, so the throwing emitter really is
    // called.
    for (std::uint64_t s = 0; s <= 12; ++s) frames.push_back(video_frame(s * 1'000'000, 4, 2, 0));
    auto handle = pump(graph, std::move(frames), [](std::string_view, std::string) {
        throw std::runtime_error("the page is gone");
    });
    ASSERT_TRUE(handle.join());
    // 13 pictures and 29 copies of the first filling the second before the next.
    EXPECT_TRUE(logged("[GStreamer] Frame pump ended: 42 pushed, 0 dropped"));
}

TEST_F(SourcesTest, APumpThatFailsStillEndsTheStreamsAndReportsAPanic) {
    SourceGraph graph;
    graph.play();
    int calls = 0;
    // The first call yields a frame and the second throws, so the pump fails after one frame.
    FrameSequence broken([&calls]() -> std::optional<CaptureFrame> {
        if (calls++ == 0) return video_frame(0);
        throw std::runtime_error("sequence broke");
    });
    auto joined =
        start_frame_pump(std::move(broken), {}, graph.video_, graph.sys_, graph.mic_).join();
    // Join carries the thrown message as an error instead of rethrowing.
    ASSERT_FALSE(joined);
    EXPECT_NE(joined.error().text().find("sequence broke"), std::string::npos);
    EXPECT_TRUE(graph.wait_eos(graph.video_sink_));
    EXPECT_TRUE(graph.wait_eos(graph.sys_sink_));
    EXPECT_TRUE(graph.wait_eos(graph.mic_sink_));
    // A failed pump must not log the normal end line, even though it still ended all three
    // streams.
    EXPECT_FALSE(logged("[GStreamer] Frame pump ended: 1 pushed, 0 dropped"));
}

}  // namespace
}  // namespace quinsely::capture::gstreamer
