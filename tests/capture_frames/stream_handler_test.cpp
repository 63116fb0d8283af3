/*
 * Tests the screen-capture handler, which turns platform sample buffers into CaptureFrames on a
 * channel, and the audio and timestamp helpers it relies on. Each fixture test builds a
 * CaptureHandler from the fixture's Sender, a kind string and a shared VideoBudget, then feeds it
 * buffers through did_output_sample_buffer and drains the Receiver. Video frames hold budget bytes
 * until the frame is destroyed or the channel closes. Audio frames never touch the budget. Log
 * records are captured at Debug and checked for exact text and cadence.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "capture/frame.hpp"
#include "capture/screen/stream_handler.hpp"
#include "logging/install.hpp"
#include "platform/sample_buffer.hpp"
#include "runtime/channel.hpp"

namespace quinsely::capture::screen {
namespace {

using platform::AudioBuffer;
using platform::AudioBufferList;
using platform::AudioFormatDescription;
using platform::MediaType;
using platform::PixelBuffer;
using platform::SampleBuffer;
using platform::StreamOutputType;

// ---- sample buffers as a capture stream delivers them ----

SampleBuffer screen_buffer(std::size_t width, std::size_t height, std::size_t stride,
                           std::uint8_t fill = 0x40, std::optional<std::int64_t> status = 0) {
    // Builds a picture of stride × height bytes, all set to fill, stamped 1/30 with the given
    // frame status; the default status 0 is one the handler keeps.
    SampleBuffer buffer;
    buffer.presentation_time = {1, 30};
    buffer.frame_status = status;
    buffer.pixel_buffer =
        PixelBuffer(width, height, stride, std::vector<std::uint8_t>(stride * height, fill));
    return buffer;
}

// Copies the floats' raw bytes, four per sample in host order; the empty check keeps memcpy away
// from a possibly null data pointer.
std::vector<std::uint8_t> float_bytes(const std::vector<float>& samples) {
    std::vector<std::uint8_t> out(samples.size() * 4);
    if (!out.empty()) std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

// A Sound description with the float flag, 32 bits and the given rate, which convert_audio reads
// as packed floats.
AudioFormatDescription float_format(double rate = 48000.0) {
    return {MediaType::Sound, platform::kAudioFormatFlagIsFloat, 32, rate};
}

SampleBuffer audio_buffer(std::vector<std::vector<std::uint8_t>> planes,
                          std::optional<AudioFormatDescription> format = float_format()) {
    // Each plane becomes one AudioBuffer that claims one channel, stamped 48000/48000, one second.
    SampleBuffer buffer;
    buffer.presentation_time = {48000, 48000};
    AudioBufferList list;
    for (auto& plane : planes) list.buffers.push_back(AudioBuffer{1, std::move(plane)});
    buffer.audio_buffers = std::move(list);
    buffer.format_description = format;
    return buffer;
}

// Every handler made here shares one channel and one budget, so bytes held by frames still queued
// from earlier steps stay counted.
class HandlerTest : public ::testing::Test {
  protected:
    void SetUp() override { logs_ = log::install_capture(log::Level::Debug); }
    void TearDown() override { log::uninstall_logging(); }

    // Re-emplacing destroys any earlier handler, so each call gives a fresh handler with zero
    // counters on the same channel and budget.
    CaptureHandler& handler(const char* kind) {
        handler_.emplace(channel_.first, kind, budget_);
        return *handler_;
    }
    // Drains without blocking; frames dropped by the caller release their budget bytes right away.
    std::vector<CaptureFrame> received() {
        std::vector<CaptureFrame> out;
        while (auto frame = channel_.second.try_recv()) out.push_back(std::move(*frame));
        return out;
    }
    // Counts records whose message equals text exactly, at this one level only.
    std::size_t records_with(const std::string& text, log::Level level) const {
        std::size_t n = 0;
        for (const auto& r : logs_.records_at(level)) n += r.message == text;
        return n;
    }

    // Shared by every handler in the test, so in_flight sums across handler replacements.
    VideoBudget budget_;
    std::pair<runtime::Sender<CaptureFrame>, runtime::Receiver<CaptureFrame>> channel_ =
        runtime::channel<CaptureFrame>();
    // Optional so that handler() can replace it in place.
    std::optional<CaptureHandler> handler_;
    log::LogCapture logs_;
};

TEST_F(HandlerTest, EachHandlerAcceptsOnlyItsOwnOutputType) {
    struct Case {
        const char* kind;
        StreamOutputType type;
        bool accepted;
    };
    // An output type none of the three kinds matches, so every handler must ignore it.
    const auto other = static_cast<StreamOutputType>(7);
    const std::vector<Case> cases = {
        {"SCREEN", StreamOutputType::Screen, true},
        {"SCREEN", StreamOutputType::Audio, false},
        {"SCREEN", StreamOutputType::Microphone, false},
        {"AUDIO", StreamOutputType::Audio, true},
        {"AUDIO", StreamOutputType::Screen, false},
        {"AUDIO", StreamOutputType::Microphone, false},
        {"MIC", StreamOutputType::Microphone, true},
        {"MIC", StreamOutputType::Audio, false},
        {"SCREEN", other, false},
        {"AUDIO", other, false},
        {"MIC", other, false},
        {"CAMERA", StreamOutputType::Screen, false},
    };
    // A mismatched kind and type must produce no frame and no warning; "CAMERA" is matched by no
    // type at all.
    for (const auto& c : cases) {
        auto& h = handler(c.kind);
        // Each buffer carries both a picture and audio, so only the match decides.
        SampleBuffer buffer = screen_buffer(4, 4, 16);
        // The audio list and format are copied onto the picture buffer so that either kind of
        // handler could build a frame from it.
        SampleBuffer audio = audio_buffer({float_bytes({0.1f, 0.2f})});
        buffer.audio_buffers = audio.audio_buffers;
        buffer.format_description = audio.format_description;
        h.did_output_sample_buffer(std::move(buffer), c.type);
        const auto frames = received();
        ASSERT_EQ(frames.size(), c.accepted ? 1u : 0u) << c.kind << " " << static_cast<int>(c.type);
        if (c.accepted) {
            EXPECT_EQ(frames[0].is_video(), c.type == StreamOutputType::Screen) << c.kind;
            if (!frames[0].is_video()) {
                EXPECT_EQ(const_cast<CaptureFrame&>(frames[0]).audio()->is_mic,
                          c.type == StreamOutputType::Microphone);
            }
        }
    }
    // Ignoring a buffer for another output is silent.
    EXPECT_TRUE(logs_.records_at(log::Level::Warn).empty());
}

// presentation_time_us computes value × 1000000 / timescale in 128 bits. Negative values and
// non-positive timescales give 0, and so does any result above 64 bits.
TEST(PresentationTime, MicrosecondsIn128BitArithmetic) {
    struct Case {
        std::int64_t value;
        std::int32_t timescale;
        std::uint64_t us;
    };
    constexpr auto kMax64 = std::numeric_limits<std::int64_t>::max();
    // Worked limits: 2^62 × 10^6 overflows 64 bits, but dividing by 2^30 gives 2^32 × 10^6.
    // 18446744073709 × 10^6 is still below 2^64 − 1 = 18446744073709551615, and one more second
    // exceeds it.
    const std::vector<Case> cases = {
        {90000, 90000, 1000000},
        {1, 30, 33333},
        {2, 3, 666666},  // toward zero
        {-1, 3, 0},      // negative times give 0
        {-90000, 90000, 0},
        {90000, 0, 0},  // no timescale
        {90000, -90000, 0},
        {kMax64, 1000000, static_cast<std::uint64_t>(kMax64)},
        {kMax64, 1, 0},                                                        // beyond 64 bits
        {std::int64_t{1} << 62, 1 << 30, (std::uint64_t{1} << 32) * 1000000},  // wraps in 64 bits
        {18446744073709, 1, 18446744073709000000ULL},                          // just fits
        {18446744073710, 1, 0},                                                // just does not
    };
    for (const auto& c : cases) {
        EXPECT_EQ(presentation_time_us({c.value, c.timescale}), c.us)
            << c.value << "/" << c.timescale;
    }
}

// Rows without padding travel on in the stream's own memory; padded rows are
// packed into a picture of their own. Both are counted as captured.
TEST_F(HandlerTest, APackedPictureIsHandedOnUncopied) {
    // Figures are passed in so the test can read the captured count the handler keeps.
    auto figures = std::make_shared<CaptureFigures>();
    CaptureHandler h(channel_.first, "SCREEN", budget_, figures);
    // At 4 pixels × 4 bytes a row is 16 bytes, so stride 16 has no padding and stride 20 has 4
    // bytes per row.
    for (std::size_t stride : {16u, 20u}) {
        // The shared owner lets the picture view outside memory; a frame that keeps the view must
        // keep this owner alive.
        auto owner = std::make_shared<std::vector<std::uint8_t>>(stride * 2, 7);
        SampleBuffer buffer;
        buffer.presentation_time = {1, 30};
        buffer.frame_status = 0;
        buffer.pixel_buffer =
            PixelBuffer(4, 2, stride, std::span<const std::uint8_t>(*owner), owner);
        h.did_output_sample_buffer(std::move(buffer), StreamOutputType::Screen);
        auto frames = received();
        ASSERT_EQ(frames.size(), 1u);
        const auto& data = frames[0].video()->data;
        ASSERT_EQ(data.size(), 32u);
        if (stride == 16) {
            EXPECT_EQ(data.data(), owner->data()) << "the stream's own memory";
            EXPECT_GT(owner.use_count(), 1) << "held by the frame";
        } else {
            EXPECT_NE(data.data(), owner->data());
        }
    }
    EXPECT_EQ(figures->captured.load(), 2u);
}

TEST_F(HandlerTest, APictureShedForTheBudgetIsCountedAsDropped) {
    auto figures = std::make_shared<CaptureFigures>();
    CaptureHandler h(channel_.first, "SCREEN", budget_, figures);
    // Leaves 16 bytes free, while a 4×2 picture at 4 bytes per pixel needs 32, so it cannot be
    // admitted.
    auto held = budget_.try_admit(kVideoBudgetLimit - 16);
    ASSERT_TRUE(held);
    h.did_output_sample_buffer(screen_buffer(4, 2, 16), StreamOutputType::Screen);
    EXPECT_TRUE(received().empty());
    // A shed picture still counts as captured, and dropped() reports it through shed_in_flight.
    EXPECT_EQ(figures->captured.load(), 1u);
    EXPECT_EQ(figures->shed_in_flight.load(), 1u);
    EXPECT_EQ(figures->dropped(), 1u);
}

TEST_F(HandlerTest, VideoFramesArePackedAndStamped) {
    // 1920 pixels × 4 bytes = 7680 bytes per row; 7744 adds 64 bytes of padding per row that
    // packing must remove.
    for (std::size_t stride : {7680u, 7744u}) {
        auto& h = handler("SCREEN");
        SampleBuffer buffer = screen_buffer(1920, 2, stride, 0xEE);
        // Mark each row's picture bytes; padding keeps 0xEE.
        std::vector<std::uint8_t> data(stride * 2, 0xEE);
        // Row 0 gets 1 and row 1 gets 2 across its 7680 picture bytes, so a wrong row offset shows
        // up at index 7680.
        for (std::size_t r = 0; r < 2; ++r) std::memset(data.data() + r * stride, int(r + 1), 7680);
        buffer.pixel_buffer = PixelBuffer(1920, 2, stride, data);
        // 90000/90000 is one second, 1000000 microseconds.
        buffer.presentation_time = {90000, 90000};
        h.did_output_sample_buffer(std::move(buffer), StreamOutputType::Screen);

        auto frames = received();
        ASSERT_EQ(frames.size(), 1u);
        auto* video = frames[0].video();
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(video->width, 1920u);
        EXPECT_EQ(video->height, 2u);
        EXPECT_EQ(video->pts_us, 1000000u);
        // The packed size is height × 7680 whatever the stride.
        ASSERT_EQ(video->data.size(), 2u * 7680) << stride;
        EXPECT_EQ(video->data[0], 1);
        EXPECT_EQ(video->data[7679], 1);
        EXPECT_EQ(video->data[7680], 2);
        EXPECT_EQ(video->data.back(), 2);
        EXPECT_EQ(video->guard.bytes(), 2u * 7680);
        // The previous iteration's frame was destroyed with its vector, so only this frame's 15360
        // bytes are held.
        EXPECT_EQ(budget_.in_flight(), 2u * 7680);
    }
}

TEST_F(HandlerTest, FrameStatusFilter) {
    struct Case {
        std::optional<std::int64_t> status;
        bool kept;
    };
    // Only no status, 0 and 4 are kept; every other value, negatives included, drops the picture
    // without a warning.
    const std::vector<Case> cases = {
        {std::nullopt, true}, {0, true},  {4, true},  {1, false},  {2, false},
        {3, false},           {5, false}, {6, false}, {-1, false},
    };
    auto& h = handler("SCREEN");
    for (const auto& c : cases) {
        h.did_output_sample_buffer(screen_buffer(4, 4, 16, 1, c.status), StreamOutputType::Screen);
        EXPECT_EQ(received().size(), c.kept ? 1u : 0u) << (c.status ? *c.status : -99);
    }
    EXPECT_TRUE(logs_.records_at(log::Level::Warn).empty());
}

TEST_F(HandlerTest, UnusablePicturesAreDropped) {
    auto& h = handler("SCREEN");
    const std::string unreadable = "Skipping a frame with no readable non-planar data";

    SampleBuffer no_pixels = screen_buffer(4, 4, 16);
    // A buffer with no picture and one whose lock fails are both dropped without the warning.
    no_pixels.pixel_buffer.reset();
    h.did_output_sample_buffer(std::move(no_pixels), StreamOutputType::Screen);

    SampleBuffer locked_out = screen_buffer(4, 4, 16);
    locked_out.pixel_buffer->fail_locks();
    h.did_output_sample_buffer(std::move(locked_out), StreamOutputType::Screen);
    EXPECT_EQ(records_with(unreadable, log::Level::Warn), 0u);  // silent drops

    SampleBuffer planar = screen_buffer(4, 4, 16);
    // The last argument marks the picture planar, which the handler refuses.
    planar.pixel_buffer = PixelBuffer(4, 4, 16, std::vector<std::uint8_t>(64), true);
    h.did_output_sample_buffer(std::move(planar), StreamOutputType::Screen);

    SampleBuffer short_data = screen_buffer(4, 4, 16);
    // 63 bytes is one short of 4 rows × 16 bytes.
    short_data.pixel_buffer = PixelBuffer(4, 4, 16, std::vector<std::uint8_t>(63));
    h.did_output_sample_buffer(std::move(short_data), StreamOutputType::Screen);

    SampleBuffer narrow_rows = screen_buffer(4, 4, 16);
    // Stride 12 is narrower than 4 pixels × 4 bytes = 16.
    narrow_rows.pixel_buffer = PixelBuffer(4, 4, 12, std::vector<std::uint8_t>(48));
    h.did_output_sample_buffer(std::move(narrow_rows), StreamOutputType::Screen);

    SampleBuffer absurd = screen_buffer(4, 4, 16);
    // SIZE_MAX / 8 rows × 16 bytes overflows size_t, so the size check must not wrap into a small
    // number.
    absurd.pixel_buffer = PixelBuffer(4, SIZE_MAX / 8, 16, std::vector<std::uint8_t>(64));
    h.did_output_sample_buffer(std::move(absurd), StreamOutputType::Screen);

    EXPECT_TRUE(received().empty());
    // Planar, short, narrow and overflowing pictures each log the warning once.
    EXPECT_EQ(records_with(unreadable, log::Level::Warn), 4u);
    EXPECT_EQ(h.frames(), 0u);
    EXPECT_EQ(budget_.in_flight(), 0u);

    // Data beyond height × bytes per row is allowed and ignored.
    SampleBuffer generous = screen_buffer(4, 4, 16);
    // 100 bytes where 64 are needed; only the first 64 are packed.
    generous.pixel_buffer = PixelBuffer(4, 4, 16, std::vector<std::uint8_t>(100, 3));
    h.did_output_sample_buffer(std::move(generous), StreamOutputType::Screen);
    auto frames = received();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].video()->data.size(), 64u);
}

// 1920 × 1080 × 4 = 8294400 bytes, and 16 of them hold 132710400 bytes. That leaves 1507328 of the
// 134217728-byte limit, too little for a 17th picture.
TEST_F(HandlerTest, SixteenFullHdFramesFitTheSeventeenthIsShed) {
    auto& h = handler("SCREEN");
    for (int i = 0; i < 17; ++i) {
        h.did_output_sample_buffer(screen_buffer(1920, 1080, 7680), StreamOutputType::Screen);
    }
    EXPECT_EQ(h.frames(), 16u);
    EXPECT_EQ(h.shed(), 1u);
    // The shed picture adds nothing to in_flight.
    EXPECT_EQ(budget_.in_flight(), 132710400u);
    EXPECT_EQ(records_with("Video budget full (134217728 bytes); shed 1 frames", log::Level::Warn),
              1u);

    // One frame leaves the pipeline: the next is admitted again.
    auto first = channel_.second.try_recv();
    ASSERT_TRUE(first);
    first.reset();
    // Destroying one received frame returns its 8294400 bytes at once.
    EXPECT_EQ(budget_.in_flight(), 15u * 8294400);
    h.did_output_sample_buffer(screen_buffer(1920, 1080, 7680), StreamOutputType::Screen);
    EXPECT_EQ(h.frames(), 17u);
    // The freed bytes admit exactly one more picture, back to sixteen in flight.
    EXPECT_EQ(budget_.in_flight(), 132710400u);

    // Everything still queued returns its bytes with the channel.
    channel_.second.close();
    // Closing the receiver destroys the queued frames, and each returns its bytes.
    EXPECT_EQ(budget_.in_flight(), 0u);
}

TEST_F(HandlerTest, ShedFramesAreLoggedOncePerThirty) {
    auto& h = handler("SCREEN");
    // Holding the whole limit makes even a 16-byte picture fail admission.
    auto held = budget_.try_admit(kVideoBudgetLimit);  // the budget is full
    for (int i = 0; i < 61; ++i) {
        h.did_output_sample_buffer(screen_buffer(2, 2, 8), StreamOutputType::Screen);
    }
    std::vector<std::string> warns;
    for (const auto& r : logs_.records_at(log::Level::Warn)) warns.push_back(r.message);
    // The warning carries the running shed total and is logged on the 1st, 31st and 61st shed, one
    // line per thirty.
    EXPECT_EQ(warns, (std::vector<std::string>{
                         "Video budget full (134217728 bytes); shed 1 frames",
                         "Video budget full (134217728 bytes); shed 31 frames",
                         "Video budget full (134217728 bytes); shed 61 frames",
                     }));
    // Shed pictures never add bytes, so only the held admission remains.
    EXPECT_EQ(budget_.in_flight(), kVideoBudgetLimit);
}

TEST_F(HandlerTest, VideoFrameLogEveryThreeHundredWithMeanColour) {
    auto& h = handler("SCREEN");
    for (int i = 0; i < 601; ++i) {
        SampleBuffer buffer = screen_buffer(2, 2, 8);
        // Four identical BGRA pixels, so the mean of each channel equals that pixel.
        buffer.pixel_buffer = PixelBuffer(
            2, 2, 8, {10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255});
        h.did_output_sample_buffer(std::move(buffer), StreamOutputType::Screen);
        // Draining each frame at once keeps the budget from filling over 601 frames.
        received();  // frames leave at once
    }
    std::vector<std::string> infos;
    for (const auto& r : logs_.records_at(log::Level::Info)) infos.push_back(r.message);
    // Frames are logged at 0-based counts 0, 300 and 600 with size and per-channel mean.
    EXPECT_EQ(infos, (std::vector<std::string>{
                         "Video frame 0: 2x2, 16 bytes, mean BGRA 10 20 30 255",
                         "Video frame 300: 2x2, 16 bytes, mean BGRA 10 20 30 255",
                         "Video frame 600: 2x2, 16 bytes, mean BGRA 10 20 30 255",
                     }));
    EXPECT_EQ(budget_.in_flight(), 0u);
}

TEST_F(HandlerTest, AClosedChannelDropsTheFrameAndItsBytes) {
    auto& h = handler("SCREEN");
    channel_.second.close();
    h.did_output_sample_buffer(screen_buffer(8, 8, 32), StreamOutputType::Screen);
    // The frame is admitted and counted before the send fails; the failed send then returns its
    // bytes.
    EXPECT_EQ(h.frames(), 1u);
    EXPECT_EQ(budget_.in_flight(), 0u);
    // An audio-only buffer under the Screen type has no picture, so this call must simply return.
    h.did_output_sample_buffer(audio_buffer({float_bytes({0.5f})}), StreamOutputType::Screen);
}

// ---- audio ----

std::vector<std::uint8_t> le16(std::initializer_list<std::uint16_t> values) {
    // Little-endian 16-bit encoding, low byte first.
    std::vector<std::uint8_t> out;
    for (auto v : values) {
        out.push_back(v & 0xff);
        out.push_back(v >> 8);
    }
    return out;
}

// Non-empty planes of equal length interleave only when there are exactly two, giving two
// channels. Any other set is concatenated as one channel.
TEST(ConvertAudio, Layouts) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> planes;
        std::vector<float> samples;
        std::uint32_t channels;
    };
    // In the last case the two empty planes are discarded first, leaving two one-sample planes to
    // interleave.
    const std::vector<Case> cases = {
        {"two equal planes interleave", {{0.1f, 0.2f}, {0.3f, 0.4f}}, {0.1f, 0.3f, 0.2f, 0.4f}, 2},
        {"unequal planes concatenate", {{1, 2, 3}, {4, 5, 6, 7}}, {1, 2, 3, 4, 5, 6, 7}, 1},
        {"one plane", {{0.5f, -0.5f}}, {0.5f, -0.5f}, 1},
        {"three equal planes concatenate", {{1}, {2}, {3}}, {1, 2, 3}, 1},
        {"empty planes do not count", {{}, {0.1f}, {}, {0.2f}}, {0.1f, 0.2f}, 2},
    };
    for (const auto& c : cases) {
        AudioBufferList list;
        for (const auto& plane : c.planes) list.buffers.push_back({1, float_bytes(plane)});
        const auto out = convert_audio(list, float_format());
        EXPECT_EQ(out.samples, c.samples) << c.name;
        EXPECT_EQ(out.channels, c.channels) << c.name;
    }

    // Absent and empty data are skipped, so the list holds one usable plane.
    AudioBufferList no_data;
    no_data.buffers.push_back({1, std::nullopt});
    no_data.buffers.push_back({2, float_bytes({0.25f})});
    no_data.buffers.push_back({1, std::vector<std::uint8_t>{}});
    const auto out = convert_audio(no_data, float_format());
    EXPECT_EQ(out.samples, (std::vector<float>{0.25f}));
    EXPECT_EQ(out.channels, 1u);  // the buffer's own channel count is not consulted

    // An empty list yields no samples.
    EXPECT_TRUE(convert_audio({}, float_format()).samples.empty());
}

TEST(ConvertAudio, SampleFormats) {
    struct Case {
        const char* name;
        std::optional<AudioFormatDescription> format;
        std::vector<std::uint8_t> bytes;
        std::vector<float> samples;
    };
    // Integer formats are signed little-endian, scaled by 2^(bits−1): 16-bit divides by 32768 and
    // 24-bit by 8388608.
    const AudioFormatDescription int16{MediaType::Sound, 0, 16, 48000};
    const AudioFormatDescription int24{MediaType::Sound, 0, 24, 48000};
    const AudioFormatDescription int32{MediaType::Sound, 0, 32, 48000};
    const AudioFormatDescription float16{MediaType::Sound, platform::kAudioFormatFlagIsFloat, 16,
                                         48000};
    const AudioFormatDescription video{MediaType::Video, 0, 16, 48000};
    // Worked: 0x8000 is −32768, giving −1, and 0x4000 is 16384, giving 0.5. The 24-bit bytes 00 00
    // 80 read as 0x800000 = −8388608, giving −1. Then ff ff ff is −1, giving −1/8388608. Trailing
    // bytes that make no whole sample are ignored.
    const std::vector<Case> cases = {
        {"16-bit",
         int16,
         le16({0x8000, 0x4000, 0x0000, 0x7fff}),
         {-1.0f, 0.5f, 0.0f, 32767.0f / 32768.0f}},
        {"16-bit odd trailing byte", int16, {0x00, 0x40, 0x7f}, {0.5f}},
        {"24-bit",
         int24,
         {0x00, 0x00, 0x80, 0x00, 0x00, 0x40, 0xff, 0xff, 0xff, 0x01},
         {-1.0f, 0.5f, -1.0f / 8388608.0f}},
        {"32-bit integers read as floats", int32, float_bytes({0.75f}), {0.75f}},
        {"float flag wins over 16 bits", float16, float_bytes({0.125f}), {0.125f}},
        {"not a sound description: floats", video, float_bytes({0.5f, 0.25f}), {0.5f, 0.25f}},
        {"no description: floats", std::nullopt, float_bytes({-0.5f}), {-0.5f}},
        {"bits 0: floats",
         AudioFormatDescription{MediaType::Sound, 0, 0, 48000},
         float_bytes({0.5f}),
         {0.5f}},
    };
    for (const auto& c : cases) {
        AudioBufferList list;
        list.buffers.push_back({1, c.bytes});
        EXPECT_EQ(convert_audio(list, c.format).samples, c.samples) << c.name;
    }
}

TEST(ConvertAudio, SampleRate) {
    struct Case {
        std::optional<AudioFormatDescription> format;
        std::uint32_t rate;
    };
    // The rate is truncated toward zero and clamped to uint32. Zero, negative or NaN rates, a
    // non-Sound description and a missing one all fall back to 48000.
    const std::vector<Case> cases = {
        {float_format(44100.0), 44100},
        {float_format(44100.9), 44100},
        {float_format(0.0), 48000},
        {float_format(-8000.0), 48000},
        {float_format(std::numeric_limits<double>::quiet_NaN()), 48000},
        {float_format(1e12), std::numeric_limits<std::uint32_t>::max()},
        {AudioFormatDescription{MediaType::Other, 0, 32, 44100.0}, 48000},
        {std::nullopt, 48000},
    };
    for (const auto& c : cases) {
        AudioBufferList list;
        list.buffers.push_back({1, float_bytes({0.1f})});
        EXPECT_EQ(convert_audio(list, c.format).sample_rate, c.rate)
            << (c.format ? c.format->sample_rate : -1.0);
    }
}

TEST_F(HandlerTest, AudioBlocksBecomeFrames) {
    auto& h = handler("AUDIO");
    SampleBuffer buffer =
        audio_buffer({float_bytes({0.1f, 0.2f}), float_bytes({0.3f, 0.4f})}, float_format(44100.0));
    // 3/2 seconds is 1500000 microseconds.
    buffer.presentation_time = {3, 2};
    h.did_output_sample_buffer(std::move(buffer), StreamOutputType::Audio);
    auto frames = received();
    ASSERT_EQ(frames.size(), 1u);
    auto* audio = frames[0].audio();
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->samples, (std::vector<float>{0.1f, 0.3f, 0.2f, 0.4f}));
    EXPECT_EQ(audio->channels, 2u);
    EXPECT_EQ(audio->sample_rate, 44100u);
    EXPECT_EQ(audio->pts_us, 1500000u);
    EXPECT_FALSE(audio->is_mic);
    EXPECT_EQ(budget_.in_flight(), 0u);  // audio never touches the video budget
}

TEST_F(HandlerTest, UnusableAudioIsDroppedSilently) {
    auto& h = handler("MIC");
    SampleBuffer no_list = audio_buffer({float_bytes({0.1f})});
    no_list.audio_buffers.reset();
    h.did_output_sample_buffer(std::move(no_list), StreamOutputType::Microphone);
    h.did_output_sample_buffer(audio_buffer({}), StreamOutputType::Microphone);
    // No list, an empty list, and a single empty plane all yield no samples.
    h.did_output_sample_buffer(audio_buffer({{}}), StreamOutputType::Microphone);
    // Three bytes of float data make no sample.
    h.did_output_sample_buffer(audio_buffer({{1, 2, 3}}), StreamOutputType::Microphone);
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(h.frames(), 0u);
    // Unusable audio drops without any log record, not even Debug.
    EXPECT_TRUE(logs_.records().empty());
}

TEST_F(HandlerTest, AudioLogCadenceAndLabels) {
    auto& mic = handler("MIC");
    // Each ±0.5 block has an rms of exactly 0.5.
    for (int i = 0; i < 2001; ++i) {
        mic.did_output_sample_buffer(audio_buffer({float_bytes({0.5f, -0.5f, 0.5f, -0.5f})}),
                                     StreamOutputType::Microphone);
    }
    EXPECT_EQ(mic.frames(), 2001u);
    EXPECT_EQ(received().size(), 2001u);
    std::vector<std::pair<log::Level, std::string>> lines;
    for (const auto& r : logs_.records()) lines.emplace_back(r.level, r.message);
    // Across 2001 frames the first gives an Info line, and two Debug lines follow. The "Mic" label
    // comes from the MIC kind.
    EXPECT_EQ(lines, (std::vector<std::pair<log::Level, std::string>>{
                         {log::Level::Info, "[Audio] First Mic frame: 1ch 48000Hz 4 samples"},
                         {log::Level::Debug, "[Audio] Mic 1ch 48000Hz 4 samples, rms=0.5000"},
                         {log::Level::Debug, "[Audio] Mic 1ch 48000Hz 4 samples, rms=0.5000"},
                     }));
    for (auto& frame : received()) EXPECT_TRUE(frame.audio()->is_mic);

    // Clearing the log lets the new handler's first-frame line be checked on its own; replacing
    // the handler resets the first-frame state.
    logs_.clear();
    auto& system = handler("AUDIO");
    system.did_output_sample_buffer(
        audio_buffer({float_bytes({0.1f, 0.2f}), float_bytes({0.3f, 0.4f})}),
        StreamOutputType::Audio);
    ASSERT_EQ(logs_.records().size(), 1u);
    EXPECT_EQ(logs_.records()[0].message, "[Audio] First System frame: 2ch 48000Hz 4 samples");
}

}  // namespace
}  // namespace quinsely::capture::screen
