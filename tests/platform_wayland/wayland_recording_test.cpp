// The agent as a whole on the headless sway and GNOME Shell desktops (see
// wayland_session.hpp): its capture commands, encoding graph and upload on a
// portal stream, and its GTK window. As in wayland_desktop_test.cpp, each case starts this program
// again inside the session for the half that must run as the session's user
// (the DISABLED_ cases of `AgentInSession`, run only when asked for by name).
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/state.hpp"
#include "capture/commands.hpp"
#include "capture/gstreamer/session.hpp"
#include "capture/state.hpp"
#include "config/app_config.hpp"
#include "lib/commands.hpp"
#include "logging/install.hpp"
#include "platform/linux/sound.hpp"
#include "platform/screen_content.hpp"
#include "platform/wayland/screencast_portal.hpp"
#include "platform/wayland/stream_source.hpp"
#include "platform/wayland/wayland_desktop.hpp"
#include "support/capture_agent.hpp"
#include "support/cpu_time.hpp"
#include "support/graph_support.hpp"
#include "support/headless_app.hpp"
#include "support/live_service.hpp"
#include "support/media_probe.hpp"
#include "support/process.hpp"
#include "support/stored_track.hpp"
#include "support/wait.hpp"
#include "wayland_session.hpp"

namespace quinsely::capture {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kInSessionVariable = "QUINSELY_WAYLAND_AGENT_IN_SESSION";

std::filesystem::path this_program() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

// ---- the outer half: a session per case ----

class WaylandAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        session_ = make_session();
        if (!session_->skip_reason().empty()) {
            GTEST_SKIP() << "no Wayland test desktop here: " << session_->skip_reason();
        }
    }

    // Something that moves on the screen, and a tone in the speaker.
    void show_probe_window_and_play_tone() {
        probe_ = session_->start(session_->reachable(this_program()),
                                 {"--gtest_also_run_disabled_tests",
                                  "--gtest_filter=InSession.DISABLED_ShowProbeWindow"});
        tone_ = session_->start(
            "/usr/bin/gst-launch-1.0",
            {"-q", "audiotestsrc", "freq=660", "volume=0.5", "is-live=true", "!", "pulsesink"});
    }

    virtual std::unique_ptr<testing::WaylandSession> make_session() const {
        return std::make_unique<testing::WaylandSession>();
    }

    std::unique_ptr<testing::ChildProcess> start_in_session(
        const std::string& name, std::map<std::string, std::string> env = {}) {
        const auto home = session_->picker_log().parent_path() / "home";
        env[kInSessionVariable] = "1";
        env["QUINSELY_STATE_DIR"] = (home / "state").string();
        env["QUINSELY_SIGNALS_DIR"] = session_->shared_file("").string();
        return session_->start(
            session_->reachable(this_program()),
            {"--gtest_also_run_disabled_tests", "--gtest_filter=AgentInSession.DISABLED_" + name},
            env);
    }
    void finish_in_session(std::unique_ptr<testing::ChildProcess> child,
                           std::chrono::seconds within = 180s) {
        const auto result = child->wait(within);
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos)
            << result.out << result.err;
        std::cout << result.out.substr(0, result.out.find("[==========] 1 test")) << std::flush;
    }

    // Whether the in-session half `inner` signalled its capture's start; what
    // it printed when it did not.
    ::testing::AssertionResult capture_started(testing::ChildProcess& inner) {
        const auto capturing = session_->shared_file("capturing");
        if (testing::wait_until(
                [&] { return std::filesystem::exists(capturing) || !inner.running(); }, 120s,
                20ms) &&
            std::filesystem::exists(capturing)) {
            return ::testing::AssertionSuccess();
        }
        const auto result = inner.wait(5s);
        return ::testing::AssertionFailure()
               << "the capture did not start; the in-session half printed:\n"
               << result.out << result.err;
    }

    // Answers GNOME's share dialog with its first row.
    std::unique_ptr<testing::ChildProcess> answer_share_dialog() {
        return session_->start(session_->reachable(this_program()),
                               {"--gtest_also_run_disabled_tests",
                                "--gtest_filter=InSession.DISABLED_AnswersTheShareDialog"},
                               {{"QUINSELY_WAYLAND_IN_SESSION", "1"}, {"QUINSELY_TEST_ROW", ""}});
    }

    // Runs the agent's executable on the control page's display scenario.
    void record_with_the_agents_window(bool answer_dialog);
    // Prints the capture's CPU against the plain pipeline's, quiet and beside
    // `stress-ng --cpu 4`.
    void measure_against_the_plain_pipeline(bool answer_dialog);

    std::unique_ptr<testing::WaylandSession> session_;
    std::unique_ptr<testing::ChildProcess> probe_;
    std::unique_ptr<testing::ChildProcess> tone_;
};

// What ends the sharing from the desktop's side mid-capture: the portal (its
// sessions close with it, as "Stop sharing" closes one), or its backend,
// which owns the stream.
class SharingStoppedMidCapture : public WaylandAgentTest,
                                 public ::testing::WithParamInterface<const char*> {};

TEST_P(SharingStoppedMidCapture, EndsWithWordsAndAFinalizedRecordingOfEqualLengths) {
    show_probe_window_and_play_tone();
    auto inner = start_in_session("RecordsUntilSharingStops");
    ASSERT_TRUE(capture_started(*inner));
    EXPECT_GE(session_->kill_program(GetParam()), 1);
    std::ofstream(session_->shared_file("killed")) << "killed\n";
    finish_in_session(std::move(inner));
}

INSTANTIATE_TEST_SUITE_P(FromTheDesktop, SharingStoppedMidCapture,
                         ::testing::Values("/usr/libexec/xdg-desktop-portal",
                                           "/usr/libexec/xdg-desktop-portal-wlr"),
                         [](const auto& info) {
                             return std::string(info.index == 0 ? "Portal" : "PortalBackend");
                         });

// GNOME Shell with its own portal: its dialog answered once (through AT-SPI,
// by wayland_desktop_test.cpp's in-session helper), the portal killed
// mid-capture, as GNOME's "Stop sharing" closes the session. The picker is
// given a parent that names no window: GNOME's portal opens its dialog
// without one.
class GnomeAgentTest : public WaylandAgentTest {
  protected:
    std::unique_ptr<testing::WaylandSession> make_session() const override {
        return std::make_unique<testing::WaylandSession>(testing::WaylandSession::Kind::Gnome);
    }
};

TEST_F(GnomeAgentTest, SharingStoppedMidCaptureEndsWithWordsAndAFinalizedRecordingOfEqualLengths) {
    show_probe_window_and_play_tone();
    auto answerer = answer_share_dialog();
    auto inner = start_in_session("RecordsUntilSharingStops",
                                  {{"QUINSELY_TEST_PARENT", "wayland:names-no-window"}});
    ASSERT_TRUE(capture_started(*inner));
    finish_in_session(std::move(answerer));
    EXPECT_GE(session_->kill_program("/usr/libexec/xdg-desktop-portal"), 1);
    std::ofstream(session_->shared_file("killed")) << "killed\n";
    finish_in_session(std::move(inner));
}

// The agent's own executable in its GTK window on the Wayland desktop, the
// control page running its display scenario: the page loads, a token arrives
// by deep link, a capture of the display starts and stops. Nothing on the way
// is a GTK critical, and the picker is given the window to open over.
void WaylandAgentTest::record_with_the_agents_window(bool answer_dialog) {
    show_probe_window_and_play_tone();
    testing::LiveService::Options options;
    options.token = "wayland-agent-token";
    options.page_file =
        std::filesystem::path(QUINSELY_SOURCE_DIR) / "tools/dev-service/control.html";
    options.scenario = "display&seconds=2";
    testing::LiveService service(options);
    const auto agent = session_->reachable(testing::agent_executable());
    const std::map<std::string, std::string> env{{"QUINSELY_URL", service.base_url()}};
    auto running = session_->start(agent, {}, env);
    std::unique_ptr<testing::ChildProcess> answerer;
    if (answer_dialog) answerer = answer_share_dialog();
    const bool loaded = service.wait_report("loaded", 60s).has_value();
    EXPECT_TRUE(loaded) << "the page loaded in the agent's window";
    if (loaded) {
        auto second = session_->start(agent, {"quinsely://auth?token=" + options.token}, env);
        EXPECT_EQ(second->wait(60s).exit_status, 0);
        const auto done = service.wait_report("done", 90s);
        const auto failed = service.reports("failed");
        EXPECT_TRUE(done) << (failed.empty() ? "no report" : failed.front());
    }
    if (answerer) finish_in_session(std::move(answerer));
    running->send(SIGTERM);
    const auto ended = running->wait(60s);
    EXPECT_EQ(ended.exit_status, 0) << ended.err;
    EXPECT_EQ(ended.err.find("-CRITICAL"), std::string::npos) << ended.err;
    // The picker was given the agent's window, exported through xdg-foreign.
    const auto log = session_->picker_log().parent_path() / "home/.local/share" /
                     std::string(config::kIdentifier) / "logs" / "quinsely.log";
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Screen sharing started over wayland:"), std::string::npos) << text;
}

TEST_F(WaylandAgentTest, TheAgentsWindowCapturesTheDisplayWithoutGtkCriticals) {
    record_with_the_agents_window(false);
}

// GNOME's dialog opens over the agent's window.
TEST_F(GnomeAgentTest, TheAgentsWindowCapturesTheDisplayWithoutGtkCriticals) {
    record_with_the_agents_window(true);
}

// Figures, not a verdict (run by name): the agent's capture (its commands,
// encoding graph, sound and upload) against the plain pipeline on the same
// portal's stream, in turns, each measured over the same window once warm.
void WaylandAgentTest::measure_against_the_plain_pipeline(bool answer_dialog) {
    show_probe_window_and_play_tone();
    for (const bool stressed : {false, true}) {
        std::unique_ptr<testing::ChildProcess> stress;
        if (stressed) {
            stress = std::make_unique<testing::ChildProcess>(
                "/usr/bin/stress-ng",
                std::vector<std::string>{"--cpu", "4", "--quiet", "--timeout", "900s"});
        }
        std::cout << (stressed ? "beside stress-ng --cpu 4:\n" : "quiet:\n") << std::flush;
        // The dialog is answered for the first capture; the kept choice serves the rest.
        std::unique_ptr<testing::ChildProcess> answerer;
        if (answer_dialog && !stressed) answerer = answer_share_dialog();
        auto inner = start_in_session("MeasuresTheAgentAndThePlainPipeline");
        if (answerer) finish_in_session(std::move(answerer));
        finish_in_session(std::move(inner), 900s);
    }
}

TEST_F(WaylandAgentTest, DISABLED_MeasuresTheCaptureAgainstThePlainPipeline) {
    measure_against_the_plain_pipeline(false);
}

TEST_F(GnomeAgentTest, DISABLED_MeasuresTheCaptureAgainstThePlainPipeline) {
    measure_against_the_plain_pipeline(true);
}

// What reaches the portal as the picker's parent: the two forms it reads,
// nothing else (a malformed handle has some portals refuse the request).
TEST(PortalParentWindow, KeepsOnlyTheFormsThePortalReads) {
    struct Case {
        std::string handle;
        bool kept;
    };
    const std::vector<Case> cases{
        {"x11:1a00007", true},
        {"x11:1A00007", true},
        {"wayland:268b0a895ca0d7ba0c873368fc390165", true},
        {"wayland:t|t`q$w`r(A;X4M>[t\\1+wf<&g|fB (k", true},  // as mutter makes them
        {"", false},
        {"x11:", false},
        {"x11:12g4", false},
        {"x11:1a\n", false},
        {"wayland:", false},
        {"wayland:with\ttab", false},
        {"wayland:ab\ncd", false},
        {"wayland:" + std::string(300, 'a'), false},
        {"win32:1234", false},
        {"WAYLAND:abc", false},
    };
    for (const auto& [handle, kept] : cases) {
        EXPECT_EQ(platform::wayland::portal_parent_window(handle), kept ? handle : "") << handle;
    }
}

// ---- the inner half: runs inside the session ----

bool in_session() {
    return std::getenv(kInSessionVariable) != nullptr;
}

std::filesystem::path signal_file(const std::string& name) {
    return std::filesystem::path(std::getenv("QUINSELY_SIGNALS_DIR")) / name;
}

// The agent's log lines so far, one a line.
std::string told(const log::LogCapture& logs) {
    std::string text;
    for (const auto& record : logs.records()) text += record.message + "\n";
    return text;
}

using Invoke = testing::InvokeCommand;

// Runs the agent's capture commands on `desktop` against `service` while
// `drive` runs.
void run_agent(const std::shared_ptr<platform::Desktop>& desktop, testing::LiveService& service,
               const std::function<void(shell::HeadlessShell&, const Invoke&)>& drive) {
    testing::run_capture_agent(desktop, service, drive, 120s);
}

// Where each stream of a media file ends (the last packet's time plus its
// length), by codec type ("video", "audio"), as ffprobe reads the file.
std::map<std::string, double> stream_ends(const std::filesystem::path& file) {
    const auto probed =
        testing::run_process("/usr/bin/ffprobe",
                             {"-v", "error", "-of", "json", "-show_entries",
                              "stream=index,codec_type:packet=stream_index,pts_time,duration_time",
                              "-show_packets", "-show_streams", file.string()},
                             {}, 60s);
    EXPECT_EQ(probed.exit_status, 0) << file << ": " << probed.err;
    const auto parsed = json::parse(probed.out, nullptr, false);
    std::map<std::string, double> ends;
    if (parsed.is_discarded()) return ends;
    std::map<int, std::string> types;
    for (const auto& stream : parsed.value("streams", json::array())) {
        types[stream.value("index", -1)] = stream.value("codec_type", "");
    }
    const auto number = [](const json& value) {
        return value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>();
    };
    for (const auto& packet : parsed.value("packets", json::array())) {
        if (!packet.contains("pts_time")) continue;
        const double end = number(packet["pts_time"]) +
                           (packet.contains("duration_time") ? number(packet["duration_time"]) : 0);
        auto& known = ends[types[packet.value("stream_index", -1)]];
        known = std::max(known, end);
    }
    return ends;
}

// The recording as the service finalized it: one file per track.
std::filesystem::path stored_file(const testing::LiveService& service, const std::string& track,
                                  const std::string& extension) {
    const auto stored = service.track("res-1", track);
    EXPECT_TRUE(stored.init) << track << " has no init segment";
    const auto path = std::filesystem::temp_directory_path() /
                      ("quinsely-wayland-" + std::to_string(::getpid()) + "-" + track + extension);
    gstreamer::testing::write_file(path.string(), testing::joined(stored));
    return path;
}

TEST(AgentInSession, DISABLED_RecordsUntilSharingStops) {
    ASSERT_TRUE(in_session());
    auto desktop = platform::wayland::WaylandDesktop::open(std::getenv("QUINSELY_STATE_DIR"));
    ASSERT_TRUE(desktop) << desktop.error().text();
    if (const char* parent = std::getenv("QUINSELY_TEST_PARENT")) {
        (*desktop)->set_parent_window(parent);
    }
    auto content = platform::ScreenContent(*desktop).shareable_content();
    ASSERT_TRUE(content && !content->displays.empty());
    const std::string target = "display:" + std::to_string(content->displays[0].id);

    auto logs = log::install_capture(log::Level::Info);
    testing::LiveService service;
    std::optional<json> ended;
    std::chrono::duration<double> ended_after{};
    run_agent(*desktop, service, [&](shell::HeadlessShell& shell, const Invoke& invoke) {
        auto started = invoke("start_capture", {{"targetId", target}, {"resourceId", "res-1"}});
        ASSERT_FALSE(started.is_error()) << started.json_text();
        // Some of both tracks is on its way before the sharing stops.
        ASSERT_TRUE(service.wait_until(
            [&] {
                return !service.track("res-1", "video").media.empty() &&
                       !service.track("res-1", "audio").media.empty();
            },
            60s))
            << told(logs);
        std::ofstream(signal_file("capturing")) << "capturing\n";
        ASSERT_TRUE(testing::wait_until(
            [] { return std::filesystem::exists(signal_file("killed")); }, 60s, 20ms));
        const auto killed = std::chrono::steady_clock::now();
        ASSERT_TRUE(testing::wait_until(
            [&] {
                for (const auto& event : shell.emitted()) {
                    if (event.event == "capture-ended") ended = json::parse(event.payload_json);
                }
                return ended.has_value();
            },
            30s, 20ms))
            << "the capture ends once sharing stopped";
        ended_after = std::chrono::steady_clock::now() - killed;
        EXPECT_EQ(invoke("active_capture", json::object()).json_text(), "null");
    });
    ASSERT_TRUE(ended);
    std::cout << "capture-ended " << ended_after.count() << " s after sharing stopped: " << *ended
              << "\n";
    EXPECT_LT(ended_after, 5s);
    EXPECT_EQ(ended->value("resourceId", ""), "res-1");
    EXPECT_EQ(ended->value("error", ""), platform::wayland::kSharingStopped);

    ASSERT_TRUE(
        service.wait_until([&] { return service.count(testing::LiveRoute::Finalize) >= 1; }, 30s))
        << "the recording is finalized";
    const auto video_file = stored_file(service, "video", ".mp4");
    const auto audio_file = stored_file(service, "audio", ".ogg");
    const auto video = stream_ends(video_file);
    const auto audio = stream_ends(audio_file);
    std::filesystem::remove(video_file);
    std::filesystem::remove(audio_file);
    ASSERT_TRUE(video.contains("video")) << "the recording holds a picture";
    ASSERT_TRUE(audio.contains("audio")) << "the recording holds the sound";
    std::cout << "picture ends at " << video.at("video") << " s, sound at " << audio.at("audio")
              << " s\n";
    EXPECT_GT(video.at("video"), 1.0);
    EXPECT_NEAR(video.at("video"), audio.at("audio"), 0.2)
        << "picture and sound end together when the sharing stops";
    if (video.contains("audio")) {
        EXPECT_NEAR(video.at("video"), video.at("audio"), 0.2);
    }
}

// ---- figures: the agent's capture against the plain pipeline ----

constexpr auto kWarmUp = 5s;
constexpr auto kMeasured = 20s;

// What one recording cost over the measured window, and what its file holds.
struct Cost {
    double cpu_per_second = 0;
    double frames_per_second = 0;  // in its file, over the file's length
    std::string figures;           // the agent's own count
};

// Frames a second in `file`'s picture, over the picture's length.
double frames_per_second(const std::filesystem::path& file) {
    const auto ends = stream_ends(file);
    const double length = ends.contains("video") ? ends.at("video") : 0;
    return length > 0 ? testing::video_frames(file) / length : 0;
}

// CPU a second of this process over the measured window, `kWarmUp` after now.
double cpu_over_the_window() {
    std::this_thread::sleep_for(kWarmUp);
    const double before = testing::cpu_seconds();
    std::this_thread::sleep_for(kMeasured);
    return (testing::cpu_seconds() - before) / std::chrono::duration<double>(kMeasured).count();
}

Cost agent_capture(const std::shared_ptr<platform::Desktop>& desktop, const std::string& target) {
    testing::LiveService service;
    auto logs = log::install_capture(log::Level::Info);
    Cost cost;
    run_agent(desktop, service, [&](shell::HeadlessShell&, const Invoke& invoke) {
        auto started = invoke("start_capture", {{"targetId", target}, {"resourceId", "res-1"}});
        ASSERT_FALSE(started.is_error()) << started.json_text();
        cost.cpu_per_second = cpu_over_the_window();
        EXPECT_EQ(invoke("stop_capture", json::object()).json_text(), "null");
    });
    EXPECT_TRUE(
        service.wait_until([&] { return service.count(testing::LiveRoute::Finalize) >= 1; }, 60s))
        << "the recording is finalized";
    const auto file = stored_file(service, "video", ".mp4");
    cost.frames_per_second = frames_per_second(file);
    std::filesystem::remove(file);
    // What the stream gave and the encoder took, as the agent logged it last.
    for (const auto& record : logs.records()) {
        if (record.message.starts_with("Capture figures")) cost.figures = record.message;
    }
    return cost;
}

// `pipewiresrc ! videoconvert ! x264enc ! mp4mux` with the agent's encoder
// settings on a stream of the kept choice; with `sound`, both of the
// agent's sound sources mixed into Opus beside it.
Cost plain_pipeline(const platform::Display& display, bool sound,
                    const std::filesystem::path& folder) {
    platform::wayland::ScreencastRequest request;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("screencast-restore-token-output-")) {
            request.token_file = entry.path();
        }
    }
    EXPECT_TRUE(request.token_file) << "the agent kept its choice of display";
    auto portal = platform::wayland::ScreencastSession::start(request, {});
    EXPECT_TRUE(portal) << portal.error().text();
    if (!portal) return {};
    const auto settings = gstreamer::encode_settings_for(display.width, display.height);
    const auto file = folder / "plain.mp4";
    std::string description = fmt::format(
        "pipewiresrc fd={} path={} do-timestamp=true always-copy=true ! videoconvert ! "
        "video/x-raw,format=I420 ! x264enc bitrate={} tune=zerolatency bframes=0 "
        "key-int-max=60 speed-preset=superfast option-string=scenecut=0 ! h264parse ! queue ! "
        "mp4mux name=mux fragment-duration=2000 latency=500000000 ! filesink location={}",
        (*portal)->pipewire_fd(), (*portal)->node(), settings.bitrate_kbps, file.string());
    if (sound) {
        auto server = platform::linux_desktop::SoundServer::connect();
        EXPECT_TRUE(server);
        if (!server) return {};
        // As the agent records them: the output's monitor, and the microphone
        // unless it is that same monitor.
        auto devices = (*server)->defaults();
        EXPECT_TRUE(devices && devices->system_audio);
        if (!devices || !devices->system_audio) return {};
        std::vector<std::string> recorded{*devices->system_audio};
        if (devices->microphone) recorded.push_back(*devices->microphone);
        for (const auto& device : recorded) {
            description += fmt::format(
                " pulsesrc device={} ! audioconvert ! audioresample ! "
                "audio/x-raw,format=F32LE,rate=48000,channels=2 ! mix.",
                device);
        }
        description +=
            " audiomixer name=mix latency=100000000 ! audioconvert ! opusenc ! queue ! mux.";
    }
    GError* raw_error = nullptr;
    auto pipeline = gstreamer::ElementPtr::adopt(gst_parse_launch(description.c_str(), &raw_error));
    const gstreamer::GErrorPtr error(raw_error);
    EXPECT_TRUE(pipeline && !error) << (error ? error->message : "") << ": " << description;
    if (!pipeline) return {};
    // One clock for picture and sound, as in the agent's graph: with the
    // sound server's, the portal's source stops after a second or two.
    auto clock = gstreamer::GObjectPtr<GstClock>::adopt(gst_system_clock_obtain());
    gst_pipeline_use_clock(GST_PIPELINE(pipeline.get()), clock.get());
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    Cost cost;
    cost.cpu_per_second = cpu_over_the_window();
    gst_element_send_event(pipeline.get(), gst_event_new_eos());
    auto bus = gstreamer::GObjectPtr<GstBus>::adopt(gst_element_get_bus(pipeline.get()));
    gstreamer::MiniObjectPtr<GstMessage>::adopt(gst_bus_timed_pop_filtered(
        bus.get(), 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    cost.frames_per_second = frames_per_second(file);
    std::filesystem::remove(file);
    return cost;
}

TEST(AgentInSession, DISABLED_MeasuresTheAgentAndThePlainPipeline) {
    ASSERT_TRUE(in_session());
    const std::filesystem::path folder = std::getenv("QUINSELY_STATE_DIR");
    auto desktop = platform::wayland::WaylandDesktop::open(folder);
    ASSERT_TRUE(desktop) << desktop.error().text();
    auto content = platform::ScreenContent(*desktop).shareable_content();
    ASSERT_TRUE(content && !content->displays.empty());
    const auto& display = content->displays[0];
    const std::string target = "display:" + std::to_string(display.id);
    double load[3] = {};
    getloadavg(load, 3);
    std::cout << fmt::format("  load average {:.1f} {:.1f} {:.1f}\n", load[0], load[1], load[2]);
    // In turns, so that a compositor drawing faster or slower for a while
    // weighs on each alike.
    std::vector<Cost> agent, plain, plain_with_sound;
    for (int round = 0; round < 3; ++round) {
        agent.push_back(agent_capture(*desktop, target));
        plain.push_back(plain_pipeline(display, false, folder));
        plain_with_sound.push_back(plain_pipeline(display, true, folder));
    }
    const auto print = [](const char* what, const std::vector<Cost>& costs) {
        double cpu = 0, frames = 0;
        for (const auto& cost : costs) {
            std::cout << fmt::format("  {}: {:.3f} CPU s a second, {:.1f} frames a second{}\n",
                                     what, cost.cpu_per_second, cost.frames_per_second,
                                     cost.figures.empty() ? "" : "; " + cost.figures);
            cpu += cost.cpu_per_second / costs.size();
            frames += cost.frames_per_second / costs.size();
        }
        return std::pair{cpu, frames};
    };
    const auto [agent_cpu, agent_frames] = print("agent", agent);
    const auto [plain_cpu, plain_frames] = print("plain", plain);
    const auto [sound_cpu, sound_frames] = print("plain with the sound", plain_with_sound);
    std::cout << fmt::format(
        "  {}x{}: agent {:.3f} CPU s/s at {:.1f} frames/s; against the plain pipeline {:.2f}x "
        "({:.2f}x a frame); against it with the sound {:.2f}x ({:.2f}x a frame)\n",
        display.width, display.height, agent_cpu, agent_frames, agent_cpu / plain_cpu,
        (agent_cpu / agent_frames) / (plain_cpu / plain_frames), agent_cpu / sound_cpu,
        (agent_cpu / agent_frames) / (sound_cpu / sound_frames));
}

}  // namespace
}  // namespace quinsely::capture
