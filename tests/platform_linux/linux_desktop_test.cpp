// The Linux desktop against a real X server (Xvfb) and test windows owned by
// a child process of the test: a red window with a moving white bar, an
// unmapped one and a dock.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "capture/screen/targets.hpp"
#include "logging/install.hpp"
#include "platform/capture_stream.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/permissions.hpp"
#include "platform/screen_content.hpp"
#include "platform/workspace.hpp"
#include "runtime/task.hpp"
#include "sound_server.hpp"
#include "support/private_desktop.hpp"
#include "support/wait.hpp"
#include "test_windows.hpp"

namespace quinsely::platform {
namespace {

using namespace std::chrono_literals;

// Fixture giving each test its own X server, a child process that owns the test windows on it, and
// a LinuxDesktop opened on that display. The members are built in declaration order, so the server
// exists before SetUp reads its DISPLAY, and it is destroyed after the other members.
class LinuxDesktopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The display name comes from the private server's environment and is dereferenced without
        // a check, so the server is expected to always set DISPLAY.
        display_name_ = *x_server_.env().at("DISPLAY");
        // The window owner is started before the desktop is opened, so the windows are already
        // there for the first listing a test makes.
        windows_ = start_window_owner(display_name_);
        // A non-positive owner means no child process was started; the test stops here rather than
        // looking for windows that do not exist.
        ASSERT_GT(windows_.owner, 0);
        // open returns either the desktop or an error; on failure the error's text goes into the
        // assertion message.
        auto opened = LinuxDesktop::open(display_name_);
        ASSERT_TRUE(opened) << opened.error().text();
        desktop_ = *opened;
    }

    // The window owner is stopped while the desktop is still open, and the desktop's shared
    // pointer is dropped next. The X server goes last, with the fixture itself.
    void TearDown() override {
        close_windows();
        desktop_.reset();
    }

    // Also called in the middle of tests to make the windows disappear while a capture or check is
    // still running.
    void close_windows() { stop_window_owner(windows_); }

    // Reads the kernel's short command name for the owner's pid from /proc. getline drops the
    // trailing newline. If the file cannot be opened, the result is an empty string.
    std::string owner_comm() const {
        std::ifstream comm("/proc/" + std::to_string(windows_.owner) + "/comm");
        std::string name;
        std::getline(comm, name);
        return name;
    }

    // Declared first so that it is constructed before, and destroyed after, everything that talks
    // to its display.
    testing::PrivateDesktop x_server_;
    std::string display_name_;
    TestWindows windows_;
    std::shared_ptr<LinuxDesktop> desktop_;
};

// The picture's average colour over its middle third, as {r, g, b}.
std::array<int, 3> middle_colour(const std::uint8_t* bgra, std::size_t width, std::size_t height,
                                 std::size_t stride) {
    // Red, green and blue are summed separately over the middle third of the picture. Example: for
    // 160×120, x runs from 53 to 105 and y from 40 to 79, so 53 × 40 = 2120 pixels are counted.
    long sums[3] = {};
    long count = 0;
    for (std::size_t y = height / 3; y < 2 * height / 3; ++y) {
        for (std::size_t x = width / 3; x < 2 * width / 3; ++x) {
            // The stride is in bytes, so padded rows are skipped correctly. Each pixel is 4 bytes
            // in B, G, R, A order, which is why red is p[2] and blue is p[0].
            const std::uint8_t* p = bgra + y * stride + x * 4;
            sums[0] += p[2];
            sums[1] += p[1];
            sums[2] += p[0];
            ++count;
        }
    }
    // Integer division truncates each average toward zero.
    return {int(sums[0] / count), int(sums[1] / count), int(sums[2] / count)};
}

// Checks the single 1280×800 display of the private server, and checks that each test window
// appears, or does not appear, with the right owner.
TEST_F(LinuxDesktopTest, ShareableContentHasTheDisplayAndTheWindowsWithTheirOwners) {
    auto content = ScreenContent(desktop_).shareable_content();
    ASSERT_TRUE(content) << content.error().text();
    ASSERT_EQ(content->displays.size(), 1u);
    EXPECT_EQ(content->displays[0].width, 1280u);
    EXPECT_EQ(content->displays[0].height, 800u);
    EXPECT_EQ(content->displays[0].frame, (Rect{0, 0, 1280, 800}));

    // Every listed window is scanned. The unmapped window must be absent from the whole list, not
    // just from the first match.
    const ShareableWindow* shown = nullptr;
    const ShareableWindow* dock = nullptr;
    for (const auto& window : content->windows) {
        if (window.id == windows_.shown) shown = &window;
        if (window.id == windows_.dock) dock = &window;
        EXPECT_NE(window.id, windows_.hidden) << "an unmapped window is not on the list";
    }
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->title, "Quinsely test window");
    // The frame must equal the position and size the window owner used to create the window.
    EXPECT_EQ(shown->frame, (Rect{kWindowX, kWindowY, kWindowWidth, kWindowHeight}));
    EXPECT_TRUE(shown->on_screen);
    // A normal window sits on layer 0, and the dock must be on some other layer; the test does not
    // check which one.
    EXPECT_EQ(shown->layer, 0);
    ASSERT_TRUE(shown->owning_application);
    EXPECT_EQ(shown->owning_application->pid, windows_.owner);
    // No desktop entry knows the class: the class is the id, the process names it.
    EXPECT_EQ(shown->owning_application->bundle_id, "QuinselyTest");
    // The application's name must match the kernel's command name of the owning process.
    EXPECT_EQ(shown->owning_application->name, owner_comm());
    ASSERT_NE(dock, nullptr);
    EXPECT_NE(dock->layer, 0);

    // Only one running application is expected, because the window owner is the only process with
    // windows on this server.
    const auto apps = Workspace(desktop_).running_applications();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].pid, windows_.owner);
    EXPECT_EQ(apps[0].bundle_id, "QuinselyTest");
}

// The target list must contain exactly two entries: the display first, then the one mapped normal
// window. Neither the hidden window nor the dock may appear.
TEST_F(LinuxDesktopTest, TheTargetListingOffersTheDisplayAndOnlyTheNormalShownWindow) {
    runtime::Runtime runtime;
    auto targets = capture::screen::get_capture_targets(true, runtime, ScreenContent(desktop_));
    ASSERT_TRUE(targets) << targets.error().text();
    std::vector<std::string> ids;
    for (const auto& target : *targets) ids.push_back(target.id);
    ASSERT_EQ(ids.size(), 2u) << ::testing::PrintToString(ids);
    EXPECT_TRUE(ids[0].starts_with("display:"));
    // The display card names the monitor (never its output's XID) and shows it.
    const auto& display = targets->at(0);
    EXPECT_FALSE(display.name.empty());
    // The display's name must not be the fallback built from its id. Example: for "display:42",
    // substr(8) gives "42", so "Display 42" is the name that is rejected.
    EXPECT_NE(display.name, "Display " + ids[0].substr(std::string("display:").size()));
    ASSERT_TRUE(display.thumbnail);
    // A thumbnail is a JPEG embedded as a base64 data URL.
    EXPECT_TRUE(display.thumbnail->starts_with("data:image/jpeg;base64,"));
    EXPECT_EQ(ids[1], "window:" + std::to_string(windows_.shown));
    EXPECT_EQ(targets->at(1).name, "Quinsely test window");
    ASSERT_TRUE(targets->at(1).thumbnail);
    EXPECT_TRUE(targets->at(1).thumbnail->starts_with("data:image/jpeg;base64,"));
}

// Checks that a window screenshot, scaled to 160×120, is red in its middle. Its BGRA rows are
// tightly packed, so the stride is 160 × 4.
TEST_F(LinuxDesktopTest, ScreenshotsShowTheWindowsColour) {
    const ScreenContent screen(desktop_);
    auto window = screen.screenshot(ContentFilter::window(windows_.shown), 160, 120);
    ASSERT_TRUE(window) << window.error().text();
    ASSERT_EQ(window->bgra.size(), 160u * 120 * 4);
    auto colour = middle_colour(window->bgra.data(), 160, 120, 160 * 4);
    EXPECT_GT(colour[0], 200);
    EXPECT_LT(colour[1], 40);
    EXPECT_LT(colour[2], 40);

    auto content = screen.shareable_content();
    ASSERT_TRUE(content);
    // The display is shot at its native 1280×800, so a pixel's byte offset is (y × 1280 + x) × 4.
    // The point checked is 100 px right of and 200 px below the window's top-left corner.
    auto display = screen.screenshot(ContentFilter::display(content->displays[0].id), 1280, 800);
    ASSERT_TRUE(display) << display.error().text();
    const std::uint8_t* inside =
        &display->bgra[(std::size_t(kWindowY + 200) * 1280 + kWindowX + 100) * 4];
    // In BGRA order, byte 2 is red and byte 1 is green.
    EXPECT_GT(inside[2], 200);
    EXPECT_LT(inside[1], 40);

    // Both the unmapped window and a display id the server does not have must give an error rather
    // than a picture.
    EXPECT_FALSE(screen.screenshot(ContentFilter::window(windows_.hidden), 16, 16));
    EXPECT_FALSE(screen.screenshot(ContentFilter::display(12345), 16, 16));
}

// window_exists still counts an unmapped window, unlike the shareable listing. After the owner
// process goes, its windows go with it.
TEST_F(LinuxDesktopTest, AWindowExistsUntilItsOwnerGoes) {
    const ScreenContent screen(desktop_);
    EXPECT_TRUE(screen.window_exists(windows_.shown));
    EXPECT_TRUE(screen.window_exists(windows_.hidden));
    // An id that is expected to name no window on this server.
    EXPECT_FALSE(screen.window_exists(0x7ffffff0));
    close_windows();
    // The windows do not vanish the instant the owner is stopped, so the check is polled until it
    // holds.
    EXPECT_TRUE(testing::wait_until([&] { return !screen.window_exists(windows_.shown); }));
}

// A 320×240 window capture with 64 padding bytes per row, so each row is 320 × 4 + 64 = 1344
// bytes. The handler runs on the stream's thread, which is why frames and times are guarded by the
// mutex and ended is atomic.
TEST_F(LinuxDesktopTest, AWindowCaptureDeliversItsMovingPictureAndEndsWhenTheWindowGoes) {
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::int64_t> times;
    std::atomic<bool> ended = false;
    StreamConfiguration config;
    config.width = 320;
    config.height = 240;
    config.row_padding_bytes = 64;
    StreamDelegate delegate;
    // The delegate's stop callback is the only way the test learns that the stream ended after its
    // window closed.
    delegate.did_stop_with_error = [&](const Error&) { ended = true; };
    auto stream = CaptureStream::create(ContentFilter::window(windows_.shown), config,
                                        std::move(delegate), desktop_);
    ASSERT_TRUE(stream) << stream.error().text();
    ASSERT_TRUE(
        stream->add_output(StreamOutputType::Screen, [&](SampleBuffer buffer, StreamOutputType) {
            // Samples without a pixel buffer carry no picture and are skipped.
            if (!buffer.pixel_buffer) return;
            // The read lock is held while the frame is copied.
            auto lock = buffer.pixel_buffer->lock_read_only();
            std::lock_guard guard(mutex);
            EXPECT_EQ(buffer.pixel_buffer->bytes_per_row(), 320u * 4 + 64);
            // data_size includes the row padding, so each stored frame is 1344 × 240 bytes.
            frames.emplace_back(lock->base_address(),
                                lock->base_address() + buffer.pixel_buffer->data_size());
            times.push_back(buffer.presentation_time.value);
        }));
    // Taken before start, so the first frame's presentation time can be checked against it.
    const auto before = host_time_now().value;
    ASSERT_TRUE(stream->start());
    ASSERT_TRUE(testing::wait_until([&] {
        std::lock_guard guard(mutex);
        return frames.size() >= 15;
    }));
    {
        std::lock_guard guard(mutex);
        // The stride passed in includes the padding. Green may reach up to 60, which leaves room
        // for the white bar crossing the sampled area.
        const auto colour = middle_colour(frames.back().data(), 320, 240, 320 * 4 + 64);
        EXPECT_GT(colour[0], 200);
        EXPECT_LT(colour[1], 60);
        // The white bar moves, so the first and last frames must differ.
        EXPECT_NE(frames.front(), frames.back()) << "the bar moves";
        // Presentation times are in nanoseconds on the host clock. The first frame may be stamped
        // at most one second before the start.
        EXPECT_GE(times.front(), before - 1'000'000'000);
        EXPECT_LE(times.back(), host_time_now().value);
    }
    // Stopping the owner destroys the window; the stream must then report an error through the
    // delegate.
    close_windows();
    EXPECT_TRUE(testing::wait_until([&] { return ended.load(); }));
    EXPECT_FALSE(ScreenContent(desktop_).window_exists(windows_.shown));
    (void)stream->stop();
}

// Power of `hz` in the samples (Goertzel).
double tone_power(const std::vector<float>& samples, double hz, double rate = 48000) {
    // Goertzel's coefficient is 2cos(2πf/rate). Example: 12000 Hz at 48000 samples a second gives
    // cos(π/2) = 0, so the coefficient is 0.
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / rate);
    double previous = 0;
    double before = 0;
    for (const float sample : samples) {
        // The Goertzel recurrence: s[n] = x[n] + c·s[n−1] − s[n−2].
        const double current = sample + coefficient * previous - before;
        before = previous;
        previous = current;
    }
    // The squared magnitude at hz, divided by the number of samples. The tests only compare these
    // values as ratios. For an empty vector this is 0.0/0, which is NaN, and every comparison with
    // NaN fails.
    return (previous * previous + before * before - coefficient * previous * before) /
           double(samples.size());
}

// What a capture delivered, output by output.
struct Delivered {
    // Guards every field below, because the handlers run on the capture's threads while the test
    // reads the fields.
    std::mutex mutex;
    std::size_t pictures = 0;
    // Only the newest picture is kept, copied in full including any row padding.
    std::vector<std::uint8_t> last_picture;
    std::vector<float> system_left;
    std::vector<float> microphone;
    std::vector<std::int64_t> audio_times;  // host time in samples
    // The system audio's blocks: host time and length, in samples.
    std::vector<std::pair<std::int64_t, std::size_t>> system_blocks;

    // The longest stretch without system audio, in samples.
    std::int64_t widest_system_hole() {
        // For each pair of neighbouring blocks, the hole is the next block's start minus the
        // previous block's end. Overlaps come out negative and are ignored through the max with 0.
        // Example: a block at 1000 of 480 samples, then one at 1600, gives a hole of 120.
        std::lock_guard lock(mutex);
        std::int64_t widest = 0;
        for (std::size_t i = 1; i < system_blocks.size(); ++i) {
            const auto& [time, length] = system_blocks[i - 1];
            widest = std::max(widest, system_blocks[i].first - time - std::int64_t(length));
        }
        return widest;
    }

    // The returned handler captures this, so the Delivered object must outlive any stream it is
    // handed to. Each output gets its own copy of the handler, but all copies fill the same
    // object.
    SampleHandler handler() {
        return [this](SampleBuffer buffer, StreamOutputType type) {
            std::lock_guard lock(mutex);
            // Pictures only update the last picture and the count; they never reach the audio code
            // below.
            if (type == StreamOutputType::Screen && buffer.pixel_buffer) {
                auto read = buffer.pixel_buffer->lock_read_only();
                last_picture.assign(read->base_address(),
                                    read->base_address() + buffer.pixel_buffer->data_size());
                ++pictures;
                return;
            }
            // Audio samples without buffers are dropped before their time is recorded.
            if (!buffer.audio_buffers || buffer.audio_buffers->buffers.empty()) return;
            audio_times.push_back(buffer.presentation_time.value);
            // Only the first buffer in the list is read, and its bytes are taken as 32-bit floats.
            const auto& plane = *buffer.audio_buffers->buffers.front().data;
            const auto* samples = reinterpret_cast<const float*>(plane.data());
            // Every audio type except Audio, meaning the microphone, goes into microphone.
            auto& into = type == StreamOutputType::Audio ? system_left : microphone;
            if (type == StreamOutputType::Audio) {
                // Only system audio blocks are recorded for the hole check, with their length
                // counted in floats.
                system_blocks.emplace_back(buffer.presentation_time.value,
                                           plane.size() / sizeof(float));
            }
            into.insert(into.end(), samples, samples + plane.size() / sizeof(float));
        };
    }
};

// A running capture of the whole display with system audio and microphone,
// every output handed to `delivered`; none when it does not start.
std::optional<CaptureStream> start_display_capture(const std::shared_ptr<LinuxDesktop>& desktop,
                                                   std::uint32_t width, std::uint32_t height,
                                                   Delivered& delivered,
                                                   StreamDelegate delegate = {}) {
    // The capture is made of the first display listed; with no content or no display, nothing is
    // started.
    auto content = ScreenContent(desktop).shareable_content();
    if (!content || content->displays.empty()) return std::nullopt;
    StreamConfiguration config;
    config.width = width;
    config.height = height;
    config.captures_audio = true;
    config.captures_microphone = true;
    auto stream = CaptureStream::create(ContentFilter::display(content->displays[0].id), config,
                                        std::move(delegate), desktop);
    if (!stream) return std::nullopt;
    // All three outputs share one Delivered. If any of them cannot be added, the stream is dropped
    // unstarted.
    for (auto type :
         {StreamOutputType::Screen, StreamOutputType::Audio, StreamOutputType::Microphone}) {
        if (!stream->add_output(type, delivered.handler())) return std::nullopt;
    }
    if (!stream->start()) return std::nullopt;
    // Moves the stream out of its expected-like result into the optional.
    return std::move(*stream);
}

// Everything the log was told, a line each.
std::string told_all(const log::LogCapture& logs) {
    // Each message is preceded by a newline, so the text starts on a fresh line in test output. No
    // records give an empty string.
    std::string told;
    for (const auto& record : logs.records()) told += "\n" + record.message;
    return told;
}

// The last second of `samples`.
std::vector<float> last_second(const std::vector<float>& samples) {
    // Takes 48000 samples, one second at 48 kHz. A shorter vector is returned whole.
    return {samples.end() - std::min<std::size_t>(samples.size(), 48000), samples.end()};
}

// Both sound servers a desktop has: PulseAudio, and PipeWire's PulseAudio
// server with WirePlumber (Debian's default).
class LinuxDesktopSoundTest : public LinuxDesktopTest,
                              public ::testing::WithParamInterface<testing::SoundServerKind> {};

// Every sound test runs once under each server, named PulseAudio or PipeWire in the test's name.
INSTANTIATE_TEST_SUITE_P(SoundServers, LinuxDesktopSoundTest,
                         ::testing::Values(testing::SoundServerKind::PulseAudio,
                                           testing::SoundServerKind::PipeWire),
                         [](const auto& info) {
                             return info.param == testing::SoundServerKind::PulseAudio
                                        ? "PulseAudio"
                                        : "PipeWire";
                         });

// System audio must follow the default output when it changes in mid-capture, without a hole,
// while the microphone stays a separate stream.
TEST_P(LinuxDesktopSoundTest, SystemAudioIsTheDefaultOutputAndFollowsItTheMicrophoneStaysApart) {
    auto logs = log::install_capture(log::Level::Info);
    testing::SoundServer sound(GetParam());
    // The three tones use distinct frequencies, so each one can be measured apart with tone_power.
    constexpr int kSpeakersHz = 660;
    constexpr int kHeadphonesHz = 440;
    constexpr int kMicrophoneHz = testing::SoundServer::kMicrophoneHz;
    sound.play_tone(kSpeakersHz);
    sound.play_tone(kHeadphonesHz, testing::SoundServer::kHeadphones);
    Delivered delivered;
    auto stream = start_display_capture(desktop_, 320, 200, delivered);
    ASSERT_TRUE(stream);
    // Polls until at least `system` system samples and `microphone` microphone samples have
    // arrived.
    const auto collected = [&](std::size_t system, std::size_t microphone) {
        return testing::wait_until([&] {
            std::lock_guard lock(delivered.mutex);
            return delivered.system_left.size() >= system &&
                   delivered.microphone.size() >= microphone;
        });
    };
    // Two seconds of both: the tones may take a moment to reach the sinks.
    ASSERT_TRUE(collected(96000, 96000));
    // Kept as the reference level for the headphones' tone after the switch.
    double speakers_power = 0;
    {
        std::lock_guard lock(delivered.mutex);
        const auto system = last_second(delivered.system_left);
        speakers_power = tone_power(system, kSpeakersHz);
        // A factor of 100 in power is 20 dB: the speakers' tone must clearly dominate the other
        // two tones.
        EXPECT_GT(tone_power(system, kSpeakersHz), 100 * tone_power(system, kMicrophoneHz));
        EXPECT_GT(tone_power(system, kSpeakersHz), 100 * tone_power(system, kHeadphonesHz));
        const auto mic = last_second(delivered.microphone);
        EXPECT_GT(tone_power(mic, kMicrophoneHz), 100 * tone_power(mic, kSpeakersHz));
    }

    // The user switches to the headphones while the capture runs: within
    // two seconds the system audio is theirs, with no hole on the way. (The
    // server moves the speakers' own stream along with the default: the
    // speakers fall silent, the headphones' tone is there only if followed.)
    std::size_t switched = 0;
    {
        std::lock_guard lock(delivered.mutex);
        // The number of system samples at the moment of the switch; later slices are measured from
        // here.
        switched = delivered.system_left.size();
    }
    ASSERT_TRUE(sound.set_default_output(testing::SoundServer::kHeadphones));
    // Waits for three more seconds of system audio after the switch.
    ASSERT_TRUE(collected(switched + 3 * 48000, 0));
    ASSERT_TRUE(stream->stop());
    // Attaches every log message to any failure that follows.
    SCOPED_TRACE(told_all(logs));
    // No gap between blocks may reach half a second, which is 24000 samples.
    EXPECT_LT(delivered.widest_system_hole(), 48000 / 2) << "samples without system audio";
    std::lock_guard lock(delivered.mutex);
    // The third second after the switch: samples switched + 96000 up to switched + 144000. The
    // earlier two seconds are left for the change to settle.
    const std::vector<float> after(delivered.system_left.begin() + switched + 2 * 48000,
                                   delivered.system_left.begin() + switched + 3 * 48000);
    // The headphones' tone must reach at least a tenth of the speakers' earlier power.
    EXPECT_GT(tone_power(after, kHeadphonesHz), speakers_power / 10);
    EXPECT_GT(tone_power(after, kHeadphonesHz), 100 * tone_power(after, kMicrophoneHz));
    const auto mic = last_second(delivered.microphone);
    EXPECT_GT(tone_power(mic, kMicrophoneHz), 100 * tone_power(mic, kHeadphonesHz));
}

// A desktop without a microphone of its own whose default input is the
// speakers' monitor: the system sound is recorded once, not twice.
TEST_P(LinuxDesktopSoundTest, ADefaultInputThatIsTheOutputsMonitorIsRecordedOnce) {
    // Default input set to the speakers' monitor: the system sound must come in once, as system
    // audio, and the microphone output must stay empty.
    auto logs = log::install_capture(log::Level::Info);
    testing::SoundServer sound(GetParam());
    // The monitor source's name is the speakers' sink name with ".monitor" appended.
    const std::string monitor = std::string(testing::SoundServer::kSpeakers) + ".monitor";
    // Retries setting the default source until the server's info reports it, for up to 20 s at 100
    // ms intervals.
    ASSERT_TRUE(testing::wait_until(
        [&] {
            sound.pactl({"set-default-source", monitor});
            const auto info = sound.pactl({"info"});
            return info && info->find("Default Source: " + monitor + "\n") != std::string::npos;
        },
        20s, 100ms));
    constexpr int kSpeakersHz = 660;
    sound.play_tone(kSpeakersHz);
    Delivered delivered;
    auto stream = start_display_capture(desktop_, 320, 200, delivered);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(testing::wait_until([&] {
        std::lock_guard lock(delivered.mutex);
        return delivered.system_left.size() >= 96000;
    }));
    ASSERT_TRUE(stream->stop());
    std::lock_guard lock(delivered.mutex);
    // The monitor was not opened a second time as a microphone.
    EXPECT_TRUE(delivered.microphone.empty()) << delivered.microphone.size() << " samples";
    const auto system = last_second(delivered.system_left);
    EXPECT_GT(tone_power(system, kSpeakersHz),
              100 * tone_power(system, testing::SoundServer::kMicrophoneHz));
    // The log must contain a message that says "recorded once".
    bool told = false;
    for (const auto& record : logs.records()) {
        told = told || record.message.find("recorded once") != std::string::npos;
    }
    EXPECT_TRUE(told);
}

// A server with a microphone and no output at all has no monitor to record:
// the capture goes on with the microphone alone and says so once.
TEST_F(LinuxDesktopTest, WithoutAMonitorTheMicrophoneIsRecordedAloneAndThePageHearsWhy) {
    // A server with a microphone but no sinks: the capture keeps the microphone and warns exactly
    // once that there is no system audio.
    auto logs = log::install_capture(log::Level::Info);
    testing::SoundServer sound(testing::SoundServerKind::PulseAudio);
    // A sine source is the microphone; every sink goes.
    ASSERT_TRUE(sound.pactl({"load-module", "module-sine-source", "source_name=sine_mic",
                             "rate=48000", "frequency=1000"}));
    ASSERT_TRUE(sound.pactl({"set-default-source", "sine_mic"}));
    // Each line of the short module listing begins with the module's index and a tab. That index
    // is what unload-module takes.
    const auto modules = sound.pactl({"list", "short", "modules"});
    ASSERT_TRUE(modules);
    std::istringstream lines(*modules);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("module-null-sink") != std::string::npos ||
            line.find("module-remap-source") != std::string::npos) {
            sound.pactl({"unload-module", line.substr(0, line.find('\t'))});
        }
    }
    const auto sinks = sound.pactl({"list", "short", "sinks"});
    // Every sink must be gone; if not, the listing is printed.
    ASSERT_TRUE(sinks && sinks->empty()) << *sinks;
    std::mutex mutex;
    std::vector<std::string> warnings;
    StreamDelegate delegate;
    // Warnings arrive on another thread, so they are collected under their own mutex.
    delegate.did_warn = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        warnings.push_back(text);
    };
    Delivered delivered;
    auto stream = start_display_capture(desktop_, 320, 200, delivered, std::move(delegate));
    ASSERT_TRUE(stream);
    // One microphone sample is enough to show that the capture runs; on failure the logs are
    // printed.
    ASSERT_TRUE(testing::wait_until([&] {
        std::lock_guard lock(delivered.mutex);
        return !delivered.microphone.empty();
    })) << told_all(logs);
    ASSERT_TRUE(stream->stop());
    std::lock_guard lock(delivered.mutex);
    EXPECT_TRUE(delivered.system_left.empty());
    std::lock_guard told(mutex);
    // Exactly one warning, with exactly this text, is expected.
    EXPECT_EQ(warnings, std::vector<std::string>{std::string(kNoSystemAudio)});
}

// Checks that a full display capture carries the sink's tone as system audio, the microphone tone,
// correctly stamped audio times, and a half-scale picture.
TEST_F(LinuxDesktopTest, ADisplayCaptureCarriesTheSinksToneAndTheMicrophone) {
    testing::SoundServer sound;
    constexpr int kToneHz = 660;
    sound.play_tone(kToneHz);
    Delivered delivered;
    auto stream = start_display_capture(desktop_, 640, 400, delivered);
    ASSERT_TRUE(stream);
    // Two seconds of both: the tone may take a moment to reach the sink.
    ASSERT_TRUE(testing::wait_until([&] {
        std::lock_guard lock(delivered.mutex);
        return delivered.system_left.size() >= 96000 && delivered.microphone.size() >= 96000;
    })) << delivered.system_left.size()
        << " system samples, " << delivered.microphone.size() << " microphone samples";
    ASSERT_TRUE(stream->stop());

    std::lock_guard lock(delivered.mutex);
    // Safe because at least 96000 samples were collected; this takes the final second.
    const std::vector<float> tail(delivered.system_left.end() - 48000, delivered.system_left.end());
    // The 660 Hz tone must beat 1000 Hz by a factor of 100 in power.
    EXPECT_GT(tone_power(tail, kToneHz), 100 * tone_power(tail, 1000));
    const std::vector<float> mic(delivered.microphone.end() - 48000, delivered.microphone.end());
    EXPECT_GT(tone_power(mic, testing::SoundServer::kMicrophoneHz), 100 * tone_power(mic, kToneHz));
    // Audio is stamped on the host clock, in samples.
    const auto now_samples = host_time_now().value / 1'000'000'000.0 * 48000;
    // The last audio stamp must be within five seconds' worth of samples of now.
    EXPECT_NEAR(double(delivered.audio_times.back()), now_samples, 48000 * 5);
    // The display's picture shows the red window where it is (scaled by a half).
    ASSERT_GT(delivered.pictures, 5u);
    // At 640×400 every coordinate of the 1280×800 display is halved. No row padding was
    // configured, so the stride is 640 × 4.
    const std::uint8_t* inside =
        &delivered
             .last_picture[(std::size_t((kWindowY + 200) / 2) * 640 + (kWindowX + 100) / 2) * 4];
    EXPECT_GT(inside[2], 200);
    EXPECT_LT(inside[1], 60);
}

// With no sound server, the microphone is reported Denied, and the capture still delivers pictures
// with both audio outputs empty.
TEST_F(LinuxDesktopTest, WithoutASoundServerTheCaptureRunsWithPicturesOnly) {
    testing::NoSoundServer silence;
    EXPECT_EQ(Permissions(desktop_).microphone_authorization(), MicrophoneAuthorization::Denied);
    Delivered delivered;
    auto stream = start_display_capture(desktop_, 320, 200, delivered);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(testing::wait_until([&] {
        std::lock_guard lock(delivered.mutex);
        return delivered.pictures >= 10;
    }));
    ASSERT_TRUE(stream->stop());
    std::lock_guard lock(delivered.mutex);
    EXPECT_TRUE(delivered.system_left.empty());
    EXPECT_TRUE(delivered.microphone.empty());
}

// A microphone that delivers in blocks seconds apart must not hold up the start: the start must
// return within one second, and a picture must still arrive.
TEST_F(LinuxDesktopTest, AStartWaitsForNoSoundSourcesFirstBlock) {
    testing::SoundServer sound;
    // A microphone that hands over its samples in blocks seconds apart.
    ASSERT_EQ(std::system("pactl load-module module-sine-source source_name=irregular "
                          "rate=48000 frequency=440 > /dev/null && "
                          "pactl set-default-source irregular"),
              0);
    Delivered delivered;
    const auto asked = std::chrono::steady_clock::now();
    auto stream = start_display_capture(desktop_, 640, 400, delivered);
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(stream);
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_TRUE(testing::wait_until([&] {
        std::lock_guard lock(delivered.mutex);
        return delivered.pictures >= 1;
    }));
    ASSERT_TRUE(stream->stop());
}

// Pictures moved out of the handler must stay readable after the stream is stopped and destroyed.
TEST_F(LinuxDesktopTest, APictureKeptPastTheStopStaysReadable) {
    std::mutex mutex;
    std::vector<SampleBuffer> kept;
    StreamConfiguration config;
    config.width = 640;
    config.height = 400;
    auto content = ScreenContent(desktop_).shareable_content();
    ASSERT_TRUE(content && !content->displays.empty());
    auto stream = CaptureStream::create(ContentFilter::display(content->displays[0].id), config, {},
                                        desktop_);
    ASSERT_TRUE(stream) << stream.error().text();
    ASSERT_TRUE(
        stream->add_output(StreamOutputType::Screen, [&](SampleBuffer buffer, StreamOutputType) {
            std::lock_guard guard(mutex);
            // Only the first eight buffers are kept; later ones are released as soon as the
            // handler returns.
            if (kept.size() < 8) kept.push_back(std::move(buffer));
        }));
    ASSERT_TRUE(stream->start());
    ASSERT_TRUE(testing::wait_until([&] {
        std::lock_guard guard(mutex);
        return kept.size() == 8;
    }));
    ASSERT_TRUE(stream->stop());
    // Assigning an error destroys the CaptureStream that was held, while the kept buffers live on.
    stream = std::unexpected(Error::message("released"));
    // The pictures still show the red window where it is (scaled by a half).
    std::lock_guard guard(mutex);
    for (const auto& buffer : kept) {
        ASSERT_TRUE(buffer.pixel_buffer);
        auto read = buffer.pixel_buffer->lock_read_only();
        // Each picture must be at least a tightly packed 640×400 BGRA image, so the read below
        // stays inside it.
        ASSERT_GE(buffer.pixel_buffer->data_size(), 640u * 400 * 4);
        const std::uint8_t* inside =
            read->base_address() +
            (std::size_t((kWindowY + 200) / 2) * 640 + (kWindowX + 100) / 2) * 4;
        EXPECT_GT(inside[2], 200);
        EXPECT_LT(inside[1], 60);
    }
    kept.clear();  // the pictures go back to their stopped source
}

// Screen recording is reported granted. Microphone authorization follows whether a sound server is
// running when it is asked.
TEST_F(LinuxDesktopTest, PermissionsAnswerAsTheDesktopStands) {
    const Permissions permissions(desktop_);
    EXPECT_TRUE(permissions.screen_recording_granted());
    {
        testing::SoundServer sound;
        EXPECT_EQ(permissions.microphone_authorization(), MicrophoneAuthorization::Authorized);
        std::atomic<int> answer = -1;
        permissions.request_microphone_access([&](bool granted) { answer = granted ? 1 : 0; });
        // The request's answer arrives through a callback and is polled until it reports that
        // access was granted.
        EXPECT_TRUE(testing::wait_until([&] { return answer.load() == 1; }));
    }
    testing::NoSoundServer silence;
    // The inner scope's SoundServer is gone by now, and NoSoundServer is in place.
    EXPECT_EQ(permissions.microphone_authorization(), MicrophoneAuthorization::Denied);
}

}  // namespace
}  // namespace quinsely::platform
