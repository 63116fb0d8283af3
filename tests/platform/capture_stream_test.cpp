/*
 * Exercises CaptureStream against a SimulatedDesktop whose model adds one app and one 640x360
 * window. It checks picture and audio buffers, delivery rate, host-clock timestamps, the threads
 * that callbacks arrive on, and how start, stop, platform endings and refusals behave. Each test
 * builds a stream through the fixture's make, which ties the stream to the shared desktop and to
 * one DelegateLog, then registers handlers with add_output before start, since outputs are refused
 * once a stream runs. Handlers push into a Recorder under a mutex, and the test thread polls its
 * counts with wait_until before stopping the stream and reading copies of what arrived. Changes
 * made through the desktop's update, add_window and remove_window drive the platform-side endings
 * and refusals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "platform/capture_stream.hpp"
#include "platform/simulated/simulated_desktop.hpp"

namespace quinsely::platform {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

// Same id as the window the fixture adds, so window filters find it; the refusal test relies on no
// window having id 4242.
constexpr std::uint32_t kWindow = 101;
// Display id used by the display filters; the built-in default model's single display carries id
// 1.
constexpr std::uint32_t kDisplay = 1;

// Divides value by timescale, e.g. {1, 30} gives about 0.0333 s and a 48 kHz stamp of 96000 gives
// 2.0 s.
double seconds(PresentationTime t) {
    return static_cast<double>(t.value) / t.timescale;
}

// The sample count is the byte size divided by four with integer division, so a 4096-byte plane
// yields 1024 floats and any trailing bytes short of a float are dropped.
std::vector<float> floats(const AudioBuffer& buffer) {
    std::vector<float> samples(buffer.byte_size() / sizeof(float));
    std::memcpy(samples.data(), buffer.data->data(), samples.size() * sizeof(float));
    return samples;
}

// What the handlers received, with the host time of each arrival.
struct Received {
    SampleBuffer buffer;
    // Host-clock seconds taken on entry to the handler; expect_host_time requires the buffer's
    // stamp to be no later than this.
    double arrived;
    // Thread the handler ran on, compared across outputs to show each output is delivered on its
    // own thread.
    std::thread::id thread;
};

// Collects buffers per output type from handlers that run on the stream's threads; every access
// goes through mutex_, so the test thread can read while delivery continues.
class Recorder {
  public:
    // The lambda captures this, so the recorder must outlive any stream holding the handler;
    // streams are locals in test bodies and end before the fixture's members.
    SampleHandler handler() {
        return [this](SampleBuffer buffer, StreamOutputType type) {
            // The time is read before taking the lock, so waiting on another handler does not push
            // the arrival stamp later.
            const double now = seconds(host_time_now());
            std::lock_guard lock(mutex_);
            // Indexes by the output type's integer value, which has to fall within the three slots
            // of by_type_.
            by_type_[static_cast<int>(type)].push_back(
                {std::move(buffer), now, std::this_thread::get_id()});
        };
    }
    // Returns a copy, so callers can walk the buffers without holding the lock while handlers keep
    // appending.
    std::vector<Received> of(StreamOutputType type) {
        std::lock_guard lock(mutex_);
        return by_type_[static_cast<int>(type)];
    }
    std::size_t count(StreamOutputType type) {
        std::lock_guard lock(mutex_);
        return by_type_[static_cast<int>(type)].size();
    }

  private:
    std::mutex mutex_;
    // One list per output type, indexed by the type's integer value.
    std::vector<Received> by_type_[3];
};

// Records the delegate's calls and the threads they came on.
struct DelegateLog {
    std::mutex mutex;
    std::vector<std::string> errors;
    int inactive = 0;
    // Thread of the most recent callback of either kind; each call overwrites it.
    std::thread::id thread;

    // Builds the error callback and then the inactive callback; both capture this, so the log must
    // outlive every stream given the delegate.
    StreamDelegate delegate() {
        return {[this](const Error& error) {
                    std::lock_guard lock(mutex);
                    errors.push_back(error.text());
                    thread = std::this_thread::get_id();
                },
                [this] {
                    std::lock_guard lock(mutex);
                    ++inactive;
                    thread = std::this_thread::get_id();
                }};
    }
    std::size_t error_count() {
        std::lock_guard lock(mutex);
        return errors.size();
    }
    int inactive_count() {
        std::lock_guard lock(mutex);
        return inactive;
    }
};

// Each test gets a fresh desktop from the default model plus one app and one window owned by that
// app's pid, so desktop changes in one test cannot reach another.
class CaptureStreamTest : public ::testing::Test {
  protected:
    CaptureStreamTest() {
        auto model = DesktopModel::builtin_default();
        model.apps.push_back(App{.pid = 501, .name = "zoom.us"});
        model.windows.push_back(Window{
            .id = kWindow, .title = "Zoom Meeting", .frame = {0, 0, 640, 360}, .owner_pid = 501});
        // Shared with every stream made here, so update, add_window and remove_window on it reach
        // streams that are running.
        desktop_ = std::make_shared<SimulatedDesktop>(model);
    }

    // Throws instead of asserting because the helper returns a value; GoogleTest reports an
    // uncaught exception from a test body as a failure.
    CaptureStream make(StreamConfiguration config,
                       ContentFilter filter = ContentFilter::window(kWindow)) {
        // Every stream made through this helper reports to the same delegate_ log, so that log's
        // counts add up across streams.
        auto stream = CaptureStream::create(filter, config, delegate_.delegate(), desktop_);
        if (!stream) throw std::runtime_error(stream.error().text());
        return std::move(*stream);
    }
    // 64x36 keeps the per-byte checks cheap; padding is added after each row's pixels, e.g. 28
    // makes a row 64*4+28 = 284 bytes.
    static StreamConfiguration small(std::uint32_t padding = 0) {
        StreamConfiguration config;
        config.width = 64;
        config.height = 36;
        config.row_padding_bytes = padding;
        return config;
    }
    // Turns on system audio and the microphone and leaves the other audio settings at their
    // defaults, which the sound test expects to mean two channels at 48 kHz.
    static StreamConfiguration with_sound() {
        auto config = small();
        config.captures_audio = true;
        config.captures_microphone = true;
        return config;
    }
    void record(CaptureStream& stream, std::initializer_list<StreamOutputType> types) {
        // A failing ASSERT_TRUE here returns only from this helper, not from the calling test, so
        // the failure is recorded while the test body goes on.
        for (auto type : types) ASSERT_TRUE(stream.add_output(type, recorder_.handler()));
    }
    // When a run began and ended on the host clock, in seconds.
    struct Span {
        double started;
        double stopped;
        double length() const { return stopped - started; }
    };
    // Runs the stream until `enough` holds. Counts are judged against the time
    // the run really took: on a loaded machine a fixed sleep lasts longer than
    // asked and the stream's threads start late.
    template <class Condition>
    Span run_until(CaptureStream& stream, Condition enough) {
        // The start time is read before start, so every sample stamped during the run lies at or
        // after it.
        Span span{seconds(host_time_now()), 0};
        // EXPECT rather than ASSERT lets the function reach stop and return a span even when the
        // wait times out, so a failed wait does not leave the stream running.
        EXPECT_TRUE(stream.start());
        EXPECT_TRUE(wait_until(enough)) << "the stream delivered too little";
        EXPECT_TRUE(stream.stop());
        span.stopped = seconds(host_time_now());
        return span;
    }
    // Delivered samples are stamped on the host clock: not before the run
    // began, nor after they arrived (a little rounding to whole samples allowed).
    static void expect_host_time(const Received& received, const Span& span) {
        // The 0.001 s slack on either side is much more than one sample, which is about 0.02 ms at
        // 48 kHz.
        const double at = seconds(received.buffer.presentation_time);
        EXPECT_GE(at, span.started - 0.001) << "not on the host clock";
        EXPECT_LE(at, received.arrived + 0.001) << "stamped after it arrived";
    }

    // Declared before the log and the recorder, so it is destroyed after both.
    std::shared_ptr<SimulatedDesktop> desktop_;
    DelegateLog delegate_;
    Recorder recorder_;
};

// A padding of 28 gives rows of 284 bytes: 256 bytes for 64 four-byte pixels, then 28 bytes that
// must all be zero.
TEST_F(CaptureStreamTest, PicturesHaveTheConfiguredSizeStridePaddingAndStatus) {
    auto stream = make(small(28));
    record(stream, {StreamOutputType::Screen});
    run_until(stream, [&] { return recorder_.count(StreamOutputType::Screen) >= 3; });

    const auto frames = recorder_.of(StreamOutputType::Screen);
    ASSERT_GE(frames.size(), 3u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& buffer = frames[i].buffer;
        ASSERT_TRUE(buffer.pixel_buffer);
        const PixelBuffer& pixels = *buffer.pixel_buffer;
        EXPECT_EQ(pixels.width(), 64u);
        EXPECT_EQ(pixels.height(), 36u);
        EXPECT_EQ(pixels.bytes_per_row(), 64u * 4 + 28);
        EXPECT_EQ(pixels.data_size(), pixels.bytes_per_row() * 36);
        EXPECT_FALSE(pixels.is_planar());
        EXPECT_FALSE(buffer.audio_buffers);
        // The first picture of a run is marked Started and every later one Complete.
        EXPECT_EQ(buffer.frame_status,
                  static_cast<std::int64_t>(i == 0 ? FrameStatus::Started : FrameStatus::Complete));
        const auto lock = pixels.lock_read_only();
        ASSERT_TRUE(lock);
        const auto bytes = lock->bytes(pixels.data_size());
        for (std::size_t row = 0; row < 36; ++row) {
            const auto* line = bytes.data() + row * pixels.bytes_per_row();
            // Alpha sits at offset 3 of each four-byte pixel and must be fully opaque.
            for (std::size_t x = 0; x < 64; ++x) ASSERT_EQ(line[x * 4 + 3], 0xFF) << "alpha";
            // Offsets 256 through 283 of each row lie past the 64 pixels; every one of them must
            // be zero.
            for (std::size_t pad = 256; pad < pixels.bytes_per_row(); ++pad) {
                ASSERT_EQ(line[pad], 0) << "padding byte";
            }
        }
    }
    // Compares the first and third pictures over all 36 rows of 284 bytes, so the test fails if
    // the content does not change between frames.
    const auto first = frames[0].buffer.pixel_buffer->lock_read_only()->bytes(36 * 284);
    const auto later = frames[2].buffer.pixel_buffer->lock_read_only()->bytes(36 * 284);
    EXPECT_FALSE(std::equal(first.begin(), first.end(), later.begin()))
        << "the picture stands still";
}

// A default configuration on the display filter takes the display's 1920x1080 size with no
// padding, so a row is 1920*4 = 7680 bytes.
TEST_F(CaptureStreamTest, FullHdPicturesAreTightByDefault) {
    auto stream = make(StreamConfiguration{}, ContentFilter::display(kDisplay));
    std::atomic<int> seen{0};
    std::size_t row = 0, size = 0, width = 0, height = 0;
    ASSERT_TRUE(stream.add_output(StreamOutputType::Screen, [&](SampleBuffer b, StreamOutputType) {
        // Only the first picture is measured; seen++ still counts later calls, which return at
        // once.
        if (seen++ > 0) return;
        row = b.pixel_buffer->bytes_per_row();
        size = b.pixel_buffer->data_size();
        width = b.pixel_buffer->width();
        height = b.pixel_buffer->height();
    }));
    ASSERT_TRUE(stream.start());
    ASSERT_TRUE(wait_until([&] { return seen > 0; }));
    ASSERT_TRUE(stream.stop());
    EXPECT_EQ(width, 1920u);
    EXPECT_EQ(height, 1080u);
    EXPECT_EQ(row, 7680u);
    EXPECT_EQ(size, 7680u * 1080u);
}

// One rate case: interval is the configured minimum frame interval and expected_gap is the spacing
// expected once the rate is capped at thirty a second.
struct RateCase {
    const char* name;
    PresentationTime interval;
    double expected_gap;  // seconds between pictures
};

class CaptureStreamRate : public CaptureStreamTest,
                          public ::testing::WithParamInterface<RateCase> {};

TEST_P(CaptureStreamRate, PicturesComeAtTheConfiguredRateButNeverAbove30) {
    auto config = small();
    config.minimum_frame_interval = GetParam().interval;
    auto stream = make(config);
    record(stream, {StreamOutputType::Screen});
    const auto span =
        run_until(stream, [&] { return recorder_.count(StreamOutputType::Screen) >= 8; });

    const auto frames = recorder_.of(StreamOutputType::Screen);
    const double gap = GetParam().expected_gap;
    // Allows one picture per expected gap over the measured span plus two, e.g. a 0.3 s run at
    // 1/30 s allows at most 11.
    EXPECT_LE(frames.size(), span.length() / gap + 2) << "too many pictures";
    ASSERT_GE(frames.size(), 8u);
    // Starts at the whole span, so any real gap between pictures is shorter.
    double shortest = span.length();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto pts = frames[i].buffer.presentation_time;
        // Picture stamps use a timescale of one billion per second, unlike audio, which counts
        // samples.
        EXPECT_EQ(pts.timescale, 1'000'000'000);
        expect_host_time(frames[i], span);
        if (i > 0) {
            // Stamps must strictly increase from one picture to the next.
            EXPECT_GT(pts.value, frames[i - 1].buffer.presentation_time.value);
            shortest =
                std::min(shortest, seconds(pts) - seconds(frames[i - 1].buffer.presentation_time));
        }
    }
    // Never faster than the rate; a late picture delays the next one rather
    // than causing a burst, so the mean gap holds even when the thread stalls.
    const double mean_gap = (seconds(frames.back().buffer.presentation_time) -
                             seconds(frames.front().buffer.presentation_time)) /
                            (frames.size() - 1);
    // With a 0.1 s gap the mean must be at least 0.085 s; with the capped 1/30 s gap it must be at
    // least about 0.0283 s.
    EXPECT_GE(mean_gap, gap * 0.85) << "faster than the configured rate";
    // At the rate whenever the thread is not held up (a stall on a loaded
    // machine lengthens some gaps, never all of them).
    EXPECT_LE(shortest, gap * 1.5) << "slower than the configured rate";
}

// Sixty a second and an unset {0, 0} interval are both expected to come out at thirty a second;
// each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Intervals, CaptureStreamRate,
                         ::testing::Values(RateCase{"ThirtyASecond", {1, 30}, 1.0 / 30},
                                           RateCase{"TenASecond", {1, 10}, 0.1},
                                           RateCase{"SixtyASecondHeldToThirty", {1, 60}, 1.0 / 30},
                                           RateCase{"UnsetIsThirty", {0, 0}, 1.0 / 30}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureStreamTest, SystemAudioIsTwoFloatPlanesAndTheMicrophoneOne) {
    auto stream = make(with_sound());
    record(stream,
           {StreamOutputType::Screen, StreamOutputType::Audio, StreamOutputType::Microphone});
    const auto span = run_until(stream, [&] {
        return recorder_.count(StreamOutputType::Audio) >= 8 &&
               recorder_.count(StreamOutputType::Microphone) >= 8 &&
               recorder_.count(StreamOutputType::Screen) >= 1;
    });

    const auto system = recorder_.of(StreamOutputType::Audio);
    const auto mic = recorder_.of(StreamOutputType::Microphone);
    // Blocks of 1024 frames at 48 kHz, never ahead of the host clock.
    const double most = span.length() * 48000 / 1024 + 2;
    ASSERT_GE(system.size(), 8u);
    EXPECT_LE(system.size(), most);
    ASSERT_GE(mic.size(), 8u);
    EXPECT_LE(mic.size(), most);

    for (const auto* blocks : {&system, &mic}) {
        // System audio is expected as two mono planes and the microphone as one.
        const std::size_t planes = blocks == &system ? 2 : 1;
        for (std::size_t i = 0; i < blocks->size(); ++i) {
            const auto& buffer = (*blocks)[i].buffer;
            EXPECT_FALSE(buffer.pixel_buffer);
            ASSERT_TRUE(buffer.audio_buffers);
            ASSERT_EQ(buffer.audio_buffers->buffers.size(), planes);
            for (const auto& plane : buffer.audio_buffers->buffers) {
                EXPECT_EQ(plane.channels, 1u);
                ASSERT_TRUE(plane.data);
                // Each plane holds 1024 four-byte floats, so 4096 bytes.
                EXPECT_EQ(plane.byte_size(), 1024u * 4);
            }
            ASSERT_TRUE(buffer.format_description);
            const auto& format = *buffer.format_description;
            EXPECT_EQ(format.media_type, MediaType::Sound);
            EXPECT_TRUE(format.format_flags & kAudioFormatFlagIsFloat);
            EXPECT_TRUE(format.format_flags & kAudioFormatFlagIsNonInterleaved);
            EXPECT_EQ(format.bits_per_channel, 32u);
            EXPECT_EQ(format.sample_rate, 48000.0);

            const auto pts = buffer.presentation_time;
            // Audio stamps count samples at the sample rate, so consecutive blocks must differ by
            // exactly the block length of 1024.
            EXPECT_EQ(pts.timescale, 48000);
            expect_host_time((*blocks)[i], span);
            if (i > 0) {
                EXPECT_EQ(pts.value - (*blocks)[i - 1].buffer.presentation_time.value, 1024)
                    << "audio times must count samples without gaps";
            }
        }
    }
    // Distinct tones per plane, at a sensible level.
    const auto left = floats(system[1].buffer.audio_buffers->buffers[0]);
    const auto right = floats(system[1].buffer.audio_buffers->buffers[1]);
    // Different contents in the two planes show that the channels are not copies of each other.
    EXPECT_NE(left, right);
    float peak = 0;
    for (float s : left) peak = std::max(peak, std::abs(s));
    EXPECT_GT(peak, 0.1f);
    EXPECT_LE(peak, 0.25f);

    // Each output on its own thread.
    const auto screen = recorder_.of(StreamOutputType::Screen);
    ASSERT_FALSE(screen.empty());
    // Together, the three pairwise comparisons of each output's first buffer show that screen,
    // system audio and microphone each came on a different thread.
    EXPECT_NE(screen[0].thread, system[0].thread);
    EXPECT_NE(system[0].thread, mic[0].thread);
    EXPECT_NE(screen[0].thread, mic[0].thread);
}

// A mono 44.1 kHz configuration should give one plane, with 44100 as both timescale and format
// rate; the microphone stays quiet because captures_microphone is left unset, even though an
// output is registered for it.
TEST_F(CaptureStreamTest, AudioFollowsTheConfiguration) {
    auto config = small();
    config.captures_audio = true;
    config.channel_count = 1;
    config.sample_rate = 44100;
    auto stream = make(config);
    record(stream, {StreamOutputType::Audio, StreamOutputType::Microphone});
    ASSERT_TRUE(stream.start());
    ASSERT_TRUE(wait_until([&] { return recorder_.count(StreamOutputType::Audio) >= 2; }));
    ASSERT_TRUE(stream.stop());
    const auto block = recorder_.of(StreamOutputType::Audio)[0].buffer;
    EXPECT_EQ(block.audio_buffers->buffers.size(), 1u);
    EXPECT_EQ(block.presentation_time.timescale, 44100);
    EXPECT_EQ(block.format_description->sample_rate, 44100.0);
    EXPECT_EQ(recorder_.count(StreamOutputType::Microphone), 0u)
        << "the microphone was not asked for";
}

// Microphone access is denied in the model before the stream is created; system audio still flows
// while the microphone output gets nothing.
TEST_F(CaptureStreamTest, MicrophoneStaysSilentWithoutAuthorisation) {
    desktop_->update(
        [](DesktopModel& m) { m.permissions.microphone = MicrophoneAuthorization::Denied; });
    auto stream = make(with_sound());
    record(stream, {StreamOutputType::Audio, StreamOutputType::Microphone});
    ASSERT_TRUE(stream.start());
    ASSERT_TRUE(wait_until([&] { return recorder_.count(StreamOutputType::Audio) >= 4; }));
    ASSERT_TRUE(stream.stop());
    EXPECT_EQ(recorder_.count(StreamOutputType::Microphone), 0u);
}

// Hands the desktop a copy of the captured window marked off screen before the stream is made;
// pictures then come with Idle status and no pixel buffer.
TEST_F(CaptureStreamTest, OffScreenWindowDeliversIdleBuffersWithoutPicture) {
    auto window = *desktop_->snapshot()->window(kWindow);
    window.on_screen = false;
    desktop_->add_window(window);
    auto stream = make(small());
    record(stream, {StreamOutputType::Screen});
    ASSERT_TRUE(stream.start());
    ASSERT_TRUE(wait_until([&] { return recorder_.count(StreamOutputType::Screen) >= 2; }));
    ASSERT_TRUE(stream.stop());
    for (const auto& frame : recorder_.of(StreamOutputType::Screen)) {
        EXPECT_EQ(frame.buffer.frame_status, static_cast<std::int64_t>(FrameStatus::Idle));
        EXPECT_FALSE(frame.buffer.pixel_buffer);
    }
}

// ---- stop ----

TEST_F(CaptureStreamTest, NoHandlerRunsOnceStopHasReturned) {
    // One slow handler serves all three outputs, so stop has to wait for whichever thread is
    // inside it.
    auto stream = make(with_sound());
    std::atomic<int> inside{0};
    std::atomic<int> calls{0};
    const SampleHandler slow = [&](SampleBuffer, StreamOutputType) {
        ++inside;
        ++calls;
        // The 15 ms sleep makes it likely that stop is called while some handler is still running.
        std::this_thread::sleep_for(15ms);
        --inside;
    };
    for (auto type :
         {StreamOutputType::Screen, StreamOutputType::Audio, StreamOutputType::Microphone}) {
        ASSERT_TRUE(stream.add_output(type, slow));
    }
    ASSERT_TRUE(stream.start());
    ASSERT_TRUE(wait_until([&] { return inside > 0; }));
    ASSERT_TRUE(stream.stop());
    // inside counts the handlers running at this moment; zero means stop waited for all of them to
    // finish.
    EXPECT_EQ(inside, 0) << "stop returned while a handler was still running";
    const int after_stop = calls;
    // 80 ms covers several picture intervals and audio blocks, so a delivery after stop would show
    // up in calls.
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(calls, after_stop) << "a handler ran after stop returned";
}

TEST_F(CaptureStreamTest, NoDelegateCallRunsOnceStopHasReturned) {
    std::atomic<int> inside{0};
    std::atomic<int> calls{0};
    // Only the inactive callback is set; the error slot is null.
    StreamDelegate slow{nullptr, [&] {
                            ++inside;
                            ++calls;
                            std::this_thread::sleep_for(40ms);
                            --inside;
                        }};
    auto created = CaptureStream::create(ContentFilter::window(kWindow), small(), slow, desktop_);
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->start());
    // Two reports are queued back to back and each takes 40 ms, so stop usually lands during the
    // first while the second is still pending.
    created->inject_inactive();
    created->inject_inactive();
    ASSERT_TRUE(wait_until([&] { return inside > 0; }));
    ASSERT_TRUE(created->stop());
    EXPECT_EQ(inside, 0);
    // The second call may have begun before stop (the test thread can be held
    // up past the first call's end); none may begin after it returned.
    const int after_stop = calls;
    EXPECT_LE(after_stop, 2);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(calls, after_stop) << "a pending delegate call ran after stop returned";
}

// Leaving the block destroys the running stream; if calls stays unchanged afterwards, destroying
// the stream stopped delivery.
TEST_F(CaptureStreamTest, ReleasingARunningStreamStopsIt) {
    std::atomic<int> calls{0};
    {
        auto stream = make(small());
        ASSERT_TRUE(stream.add_output(StreamOutputType::Screen,
                                      [&](SampleBuffer, StreamOutputType) { ++calls; }));
        ASSERT_TRUE(stream.start());
        ASSERT_TRUE(wait_until([&] { return calls > 0; }));
    }
    const int after = calls;
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(calls, after);
}

TEST_F(CaptureStreamTest, StopFromInsideAHandlerDoesNotDeadlock) {
    auto stream = make(small());
    std::atomic<bool> entered{false};
    std::atomic<bool> stopped{false};
    ASSERT_TRUE(stream.add_output(StreamOutputType::Screen, [&](SampleBuffer, StreamOutputType) {
        // exchange returns the previous value, so only the first call runs stop; any later call
        // that was already under way does nothing.
        if (!entered.exchange(true)) {
            EXPECT_TRUE(stream.stop());
            stopped = true;
        }
    }));
    ASSERT_TRUE(stream.start());
    // Wait for the handler's stop to return, not merely to begin.
    ASSERT_TRUE(wait_until([&] { return stopped.load(); }));
    // The handler's stop already ended the run, so a second stop is refused.
    auto again = stream.stop();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "The stream is not running");
}

TEST_F(CaptureStreamTest, StoppingAStreamThatNeverRanFails) {
    auto stream = make(small());
    auto stopped = stream.stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), "The stream is not running");
    // A stream on which stop has been called, even unsuccessfully, is expected to refuse start
    // with the already-started text.
    EXPECT_EQ(stream.start().error().text(), "The stream has already been started");
}

// ---- the platform's own endings ----

TEST_F(CaptureStreamTest, InjectedErrorReachesTheDelegateOnItsOwnThreadAndEndsDelivery) {
    auto stream = make(small());
    record(stream, {StreamOutputType::Screen});
    ASSERT_TRUE(stream.start());
    ASSERT_TRUE(wait_until([&] { return recorder_.count(StreamOutputType::Screen) >= 2; }));
    stream.inject_error("The stream was interrupted");
    ASSERT_TRUE(wait_until([&] { return delegate_.error_count() == 1; }));
    EXPECT_EQ(delegate_.errors[0], "The stream was interrupted");
    // The error must arrive neither on the test thread nor on the thread that delivered pictures.
    EXPECT_NE(delegate_.thread, std::this_thread::get_id());
    EXPECT_NE(delegate_.thread, recorder_.of(StreamOutputType::Screen)[0].thread);

    // The 40 ms pause lets any delivery already under way finish before the count is taken; the
    // following 80 ms must add nothing.
    std::this_thread::sleep_for(40ms);
    const auto delivered = recorder_.count(StreamOutputType::Screen);
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(recorder_.count(StreamOutputType::Screen), delivered) << "delivery went on";
    // A second error on a stream that has already ended must not reach the delegate.
    stream.inject_error("second");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(delegate_.error_count(), 1u) << "an ended stream reported again";
    EXPECT_FALSE(stream.stop()) << "the platform had already stopped it";
}

TEST_F(CaptureStreamTest, InjectedInactivityOnlyReports) {
    auto stream = make(small(), ContentFilter::display(kDisplay));
    record(stream, {StreamOutputType::Screen});
    ASSERT_TRUE(stream.start());
    stream.inject_inactive();
    ASSERT_TRUE(wait_until([&] { return delegate_.inactive_count() == 1; }));
    const auto before = recorder_.count(StreamOutputType::Screen);
    // Inactivity is only reported: more than two further pictures must arrive after it, and no
    // error may follow.
    ASSERT_TRUE(wait_until([&] { return recorder_.count(StreamOutputType::Screen) > before + 2; }));
    EXPECT_EQ(delegate_.error_count(), 0u);
    EXPECT_TRUE(stream.stop());
}

TEST_F(CaptureStreamTest, DesktopSignalsReachEveryRunningStream) {
    DelegateLog other;
    auto first = make(small());
    auto second = *CaptureStream::create(ContentFilter::display(kDisplay), small(),
                                         other.delegate(), desktop_);
    auto idle = make(small());  // never started: hears nothing
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    // Both desktop signals go to every running stream; each log must see exactly one inactivity
    // report and then one error.
    desktop_->deactivate_capture_streams();
    ASSERT_TRUE(
        wait_until([&] { return delegate_.inactive_count() == 1 && other.inactive_count() == 1; }));
    desktop_->fail_capture_streams("GPU reset");
    ASSERT_TRUE(
        wait_until([&] { return delegate_.error_count() == 1 && other.error_count() == 1; }));
    EXPECT_EQ(other.errors[0], "GPU reset");
    // first and idle share delegate_, so a count of exactly one shows that the never-started
    // stream reported nothing.
    EXPECT_EQ(delegate_.error_count(), 1u);
}

TEST_F(CaptureStreamTest, ClosingTheCapturedWindowEndsTheStreamWithAnError) {
    auto stream = make(small());
    record(stream, {StreamOutputType::Screen});
    ASSERT_TRUE(stream.start());
    ASSERT_TRUE(wait_until([&] { return recorder_.count(StreamOutputType::Screen) > 0; }));
    // Removing the captured window while the stream runs ends it, and the delegate receives the
    // content-unavailable error.
    desktop_->remove_window(kWindow);
    ASSERT_TRUE(wait_until([&] { return delegate_.error_count() == 1; }));
    EXPECT_EQ(delegate_.errors[0], kContentUnavailable);
}

TEST_F(CaptureStreamTest, WithdrawnScreenRecordingEndsTheStream) {
    auto stream = make(small(), ContentFilter::display(kDisplay));
    ASSERT_TRUE(stream.start());
    // Revoking screen recording during a run reports kScreenRecordingRevoked, a different text
    // from the refusal at start.
    desktop_->update([](DesktopModel& m) { m.permissions.screen_recording = false; });
    ASSERT_TRUE(wait_until([&] { return delegate_.error_count() == 1; }));
    EXPECT_EQ(delegate_.errors[0], kScreenRecordingRevoked);
}

// ---- refusals ----

TEST_F(CaptureStreamTest, StartIsRefusedAsThePlatformWouldAndCanBeRetried) {
    auto stream = make(small());
    // With recording permission off before start, start returns kScreenRecordingNotGranted to the
    // caller.
    desktop_->update([](DesktopModel& m) { m.permissions.screen_recording = false; });
    EXPECT_EQ(stream.start().error().text(), kScreenRecordingNotGranted);

    desktop_->update([](DesktopModel& m) {
        m.permissions.screen_recording = true;
        // A start_error in the model makes start fail with exactly that text.
        m.capture_faults.start_error = "The display is asleep";
    });
    EXPECT_EQ(stream.start().error().text(), "The display is asleep");

    desktop_->update([](DesktopModel& m) { m.capture_faults.start_error.reset(); });
    // The model has no window 4242 and no display 9, so both starts fail as content unavailable.
    auto gone_window = make(small(), ContentFilter::window(4242));
    EXPECT_EQ(gone_window.start().error().text(), kContentUnavailable);
    auto gone_display = make(small(), ContentFilter::display(9));
    EXPECT_EQ(gone_display.start().error().text(), kContentUnavailable);

    // The same stream, refused twice, still starts once the model allows it.
    EXPECT_TRUE(stream.start()) << "a refused start left the stream unusable";
    EXPECT_EQ(stream.start().error().text(), "The stream has already been started");
    EXPECT_TRUE(stream.stop());
    // Refused starts go only to the caller; the delegate is never told of them.
    EXPECT_EQ(delegate_.error_count(), 0u);
}

TEST_F(CaptureStreamTest, OutputsAreCheckedWhenAdded) {
    auto stream = make(small());
    const auto handler = recorder_.handler();
    EXPECT_TRUE(stream.add_output(StreamOutputType::Screen, handler));
    EXPECT_EQ(stream.add_output(StreamOutputType::Screen, handler).error().text(),
              "The stream already has an output of this type");
    // Casting 7 gives a value outside the known output types, and the message names the number.
    EXPECT_EQ(stream.add_output(static_cast<StreamOutputType>(7), handler).error().text(),
              "Unknown stream output type 7");
    EXPECT_EQ(stream.add_output(StreamOutputType::Audio, nullptr).error().text(),
              "A stream output needs a handler");

    // The model fault makes adding a microphone output fail with kMicrophoneOutputRejected.
    desktop_->update([](DesktopModel& m) { m.capture_faults.reject_microphone_output = true; });
    EXPECT_EQ(stream.add_output(StreamOutputType::Microphone, handler).error().text(),
              kMicrophoneOutputRejected);

    ASSERT_TRUE(stream.start());
    EXPECT_EQ(stream.add_output(StreamOutputType::Audio, handler).error().text(),
              "Outputs can only be added before the stream starts");
    EXPECT_TRUE(stream.stop());
}

TEST_F(CaptureStreamTest, ConfigurationsThePlatformWouldRefuse) {
    // Builds a display stream from a changed copy of small() with an empty delegate and returns
    // either the error text or "accepted".
    const auto refused = [&](auto change) {
        auto config = small();
        change(config);
        auto stream = CaptureStream::create(ContentFilter::display(1), config, {}, desktop_);
        return stream ? std::string("accepted") : stream.error().text();
    };
    EXPECT_EQ(refused([](auto& c) { c.width = 0; }),
              "Invalid stream configuration: picture size 0x36");
    // 8193 is refused as a height, while 8192 is accepted as a width below.
    EXPECT_EQ(refused([](auto& c) { c.height = 8193; }),
              "Invalid stream configuration: picture size 64x8193");
    EXPECT_EQ(refused([](auto& c) { c.row_padding_bytes = 4097; }),
              "Invalid stream configuration: row padding of 4097 bytes");
    EXPECT_EQ(refused([](auto& c) { c.sample_rate = 0; }),
              "Invalid stream configuration: sample rate 0");
    EXPECT_EQ(refused([](auto& c) { c.channel_count = 3; }),
              "Invalid stream configuration: 3 audio channels");
    EXPECT_EQ(refused([](auto& c) { c.width = 8192; }), "accepted");
}

TEST_F(CaptureStreamTest, AThrowingHandlerDoesNotEndDelivery) {
    auto stream = make(small());
    std::atomic<int> calls{0};
    // The handler throws on every call; delivery must go on until calls reaches 3.
    ASSERT_TRUE(stream.add_output(StreamOutputType::Screen, [&](SampleBuffer, StreamOutputType) {
        ++calls;
        throw std::runtime_error("handler bug");
    }));
    ASSERT_TRUE(stream.start());
    EXPECT_TRUE(wait_until([&] { return calls >= 3; }));
    EXPECT_TRUE(stream.stop());
}

}  // namespace
}  // namespace quinsely::platform
