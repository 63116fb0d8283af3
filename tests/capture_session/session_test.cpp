// The capture session end to end on the headless shell: the page's commands,
// a simulated desktop's capture stream, the real encoding graph and the
// loopback live service.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "app/state.hpp"
#include "capture/commands.hpp"
#include "capture/picture_watch.hpp"
#include "capture/state.hpp"
#include "config/app_config.hpp"
#include "lib/commands.hpp"
#include "logging/install.hpp"
#include "platform/simulated/simulated_desktop.hpp"
#include "runtime/clock.hpp"
#include "support/graph_support.hpp"
#include "support/gst_registry.hpp"
#include "support/headless_app.hpp"
#include "support/live_service.hpp"
#include "support/loopback_listener.hpp"
#include "support/stdout_pipe.hpp"
#include "support/stored_track.hpp"
#include "support/wait.hpp"

namespace quinsely::capture {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Fault;
using testing::LiveRoute;
using testing::LiveService;

constexpr std::uint32_t kMeetingWindow = 10;
constexpr std::uint32_t kHiddenWindow = 11;
constexpr std::int32_t kMeetingPid = 501;

platform::DesktopModel small_desktop() {
    platform::DesktopModel model;
    model.displays = {{.id = 1, .width = 640, .height = 360}};
    model.apps = {{.pid = kMeetingPid, .name = "zoom.us"}};
    model.windows = {platform::Window{.id = kMeetingWindow,
                                      .title = "Zoom Meeting",
                                      .frame = {0, 0, 480, 270},
                                      .owner_pid = kMeetingPid},
                     // Minimised: its stream delivers no picture.
                     platform::Window{.id = kHiddenWindow,
                                      .title = "Minimised Notes",
                                      .frame = {0, 0, 480, 270},
                                      .owner_pid = kMeetingPid,
                                      .on_screen = false}};
    return model;
}

bool wait_for(const std::function<bool()>& done) {
    return quinsely::testing::wait_until(done, 20s, 20ms);
}

class CaptureSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("GST_REGISTRY", quinsely::testing::shared_gst_registry().c_str(), 0);
        logs = log::install_capture(log::Level::Debug);
    }

    // Runs the agent's command table on the headless shell with this test's
    // desktop and service; `driver` runs beside the loop.
    void run(const std::function<void()>& driver) {
        CaptureEnvironment environment;
        environment.desktop = desktop;
        api::ClientSettings settings;
        settings.base_url = service_base.value_or(service.base_url());
        environment.client = settings;
        environment.clock = watch_clock;

        shell::Builder builder;
        builder.manage(std::make_shared<AppState>())
            .manage(std::make_shared<CaptureState>(environment))
            .invoke_handler(handle_command)
            .setup([this](shell::AppHandle& app) -> Result<void> {
                handle.emplace(app);
                // Listeners hear events on the emitting thread, before the
                // pages (which the loop serves later) do.
                for (const char* name :
                     {"capture-started", "capture-ended", "capture-window-hidden"}) {
                    app.listen(name, [this, name](const std::string& payload) {
                        std::lock_guard lock(events_mutex);
                        heard.push_back({name, payload});
                    });
                }
                shell::WindowConfig main;
                main.label = "main";
                main.url = service.base_url();
                if (auto made = app.create_window(main); !made) {
                    return std::unexpected(made.error());
                }
                return {};
            });
        auto built = std::move(builder).build(shell, config::load_app_config());
        ASSERT_TRUE(built) << built.error().text();
        quinsely::testing::run_with_driver(*built, *shell, [&] {
            ASSERT_TRUE(shell->wait_ready());
            driver();
            // Whatever the driver left running ends before the loop does.
            (void)invoke("stop_capture");
        });
    }

    shell::Reply invoke(const std::string& command, const json& args = json::object()) {
        auto reply = shell->invoke(command, args.dump());
        if (reply.wait_for(40s) != std::future_status::ready) {
            ADD_FAILURE() << command << " gave no reply";
            return shell::Reply::error("no reply");
        }
        return reply.get();
    }

    void set_token() { *handle->state<AppState>().token.lock() = service.options().token; }

    shell::Reply start(const std::string& target, const std::string& resource = "res-1") {
        return invoke("start_capture", {{"targetId", target}, {"resourceId", resource}});
    }

    std::vector<std::string> events(const std::string& name) const {
        std::lock_guard lock(events_mutex);
        std::vector<std::string> out;
        for (const auto& [event, payload] : heard) {
            if (event == name) out.push_back(payload);
        }
        return out;
    }

    bool uploaded_media(const std::string& resource = "res-1") const {
        return !service.track(resource, "video").media.empty() &&
               !service.track(resource, "audio").media.empty();
    }

    CaptureState& state() { return handle->state<CaptureState>(); }

    LiveService service;
    // Where the capture's service calls go instead of `service`, when set.
    std::optional<std::string> service_base;
    std::shared_ptr<platform::SimulatedDesktop> desktop =
        std::make_shared<platform::SimulatedDesktop>(small_desktop());
    std::shared_ptr<shell::HeadlessShell> shell = std::make_shared<shell::HeadlessShell>();
    // The wait for a capture's first picture; it moves only when a test moves it.
    std::shared_ptr<runtime::ManualClock> watch_clock =
        std::make_shared<runtime::ManualClock>(false);
    std::optional<shell::AppHandle> handle;
    log::LogCapture logs;
    mutable std::mutex events_mutex;
    std::vector<std::pair<std::string, std::string>> heard;
};

TEST_F(CaptureSessionTest, RecordsUploadsAndEndsADisplayCapture) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("quinsely-session-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    run([&] {
        set_token();
        EXPECT_FALSE(invoke("subscribe_preview", {{"channel", "__CHANNEL__:7"}}).is_error());

        auto started = start("display:1");
        ASSERT_FALSE(started.is_error()) << started.json_text();
        EXPECT_EQ(events("capture-started"), std::vector<std::string>{"\"res-1\""});
        EXPECT_EQ(invoke("active_capture").json_text(), "\"res-1\"");
        EXPECT_FALSE(state().is_idle());

        // Segments of both tracks reach the service while the capture runs,
        // and preview images reach the page.
        ASSERT_TRUE(wait_for([&] { return uploaded_media(); }));
        ASSERT_TRUE(wait_for([&] { return !shell->channel_messages().empty(); }));
        const auto preview = shell->channel_messages().front();
        EXPECT_EQ(preview.channel_id, 7u);
        ASSERT_GE(preview.bytes.size(), 12u);
        EXPECT_EQ(std::string(preview.bytes.begin(), preview.bytes.begin() + 4), "RIFF");
        EXPECT_EQ(std::string(preview.bytes.begin() + 8, preview.bytes.begin() + 12), "WEBP");

        auto stopped = invoke("stop_capture");
        EXPECT_EQ(stopped.json_text(), "null");
        // The reply came after the session ended and its upload drained.
        EXPECT_EQ(events("capture-ended"), std::vector<std::string>{R"({"resourceId":"res-1"})"});
        EXPECT_EQ(service.count(LiveRoute::Finalize), 1u);
        ASSERT_EQ(service.count(LiveRoute::Stop), 1u);
        EXPECT_EQ(service.calls(LiveRoute::Stop)[0].body, "{}");
        EXPECT_TRUE(state().is_idle());
        EXPECT_EQ(invoke("active_capture").json_text(), "null");

        // "/live/stop" went out before the last segments and "/live/finalize".
        const auto calls = service.calls();
        std::size_t stop_at = calls.size(), finalize_at = 0;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].route == LiveRoute::Stop) stop_at = std::min(stop_at, i);
            if (calls[i].route == LiveRoute::Finalize) finalize_at = i;
        }
        EXPECT_LT(stop_at, finalize_at);

        // The video init segment was put again after the last fragment, before
        // "/live/finalize", to state the recording's length.
        std::size_t last_video_put = 0, last_init_put = 0;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].route != LiveRoute::Put || calls[i].track != "video") continue;
            last_video_put = i;
            if (calls[i].init_segment) last_init_put = i;
        }
        EXPECT_EQ(last_init_put, last_video_put);
        EXPECT_LT(last_init_put, finalize_at);
    });

    // What was uploaded decodes: pictures and sound in the MP4, sound in the Ogg.
    const auto video = service.track("res-1", "video");
    const auto audio = service.track("res-1", "audio");
    ASSERT_TRUE(video.init && audio.init);
    EXPECT_EQ(video.stores.at("init"), 2);
    EXPECT_EQ(audio.stores.at("init"), 1);
    const auto mp4 = (dir / "capture.mp4").string();
    const auto ogg = (dir / "capture.ogg").string();
    gstreamer::testing::write_file(mp4, testing::joined(video));
    gstreamer::testing::write_file(ogg, testing::joined(audio));
    auto decoded_mp4 = gstreamer::testing::decode_mp4(mp4);
    EXPECT_EQ(decoded_mp4.error, "");
    EXPECT_GT(decoded_mp4.video_frames, 10u);
    EXPECT_GT(decoded_mp4.audio_ns, 500'000'000u);
    auto decoded_ogg = gstreamer::testing::decode_with_gstreamer(
        "filesrc location=" + ogg + " ! oggdemux ! opusdec ! fakesink name=audio_out sync=false");
    EXPECT_EQ(decoded_ogg.error, "");
    EXPECT_GT(decoded_ogg.audio_ns, 500'000'000u);
    std::filesystem::remove_all(dir);

    EXPECT_FALSE(logs.mentions(service.options().token)) << "the token is never logged";
}

// A service that holds every call 3 s for a spell and then answers at once,
// while standard output is not read: the upload falls behind and catches up,
// and the encoder meanwhile takes every picture.
TEST_F(CaptureSessionTest, ASlowServiceThatRecoversWhileStandardOutputStallsCostsNoPicture) {
    constexpr auto kSlowFor = 8s;
    constexpr auto kRecoveredFor = 4s;
    const auto dir =
        std::filesystem::temp_directory_path() / ("quinsely-slow-" + std::to_string(::getpid()));
    std::atomic<bool> slow{true};
    service.set_policy([&slow](const testing::RequestInfo&) -> std::optional<testing::Fault> {
        if (slow) return testing::Fault::delayed(3s);
        return std::nullopt;
    });
    std::string started_reply, stopped_reply;
    std::string written;
    {
        // Nothing is checked while standard output, which the test's own
        // report goes to, does not move.
        quinsely::testing::StdoutPipe stdout_pipe;
        ASSERT_TRUE(log::install_logging(dir, log::Level::Info, true));
        run([&] {
            set_token();
            (void)invoke("subscribe_preview", {{"channel", "__CHANNEL__:7"}});
            started_reply = start("display:1").json_text();
            std::this_thread::sleep_for(kSlowFor);
            slow = false;
            std::this_thread::sleep_for(kRecoveredFor);
            stopped_reply = invoke("stop_capture").json_text();
        });
        stdout_pipe.start_reading();
        log::uninstall_logging();
        written = stdout_pipe.restore();
    }
    std::filesystem::remove_all(dir);
    EXPECT_EQ(started_reply, "null");
    EXPECT_EQ(stopped_reply, "null");
    EXPECT_NE(written.find("Capture finalized"), std::string::npos) << "standard output moved on";

    unsigned pushed = 0, dropped = 1;
    for (const auto& record : logs.records()) {
        std::sscanf(record.message.c_str(), "[GStreamer] Frame pump ended: %u pushed, %u dropped",
                    &pushed, &dropped);
    }
    EXPECT_EQ(dropped, 0u);
    // About 30 pictures a second for the whole capture, every one in the file.
    const double seconds = std::chrono::duration<double>(kSlowFor + kRecoveredFor).count();
    EXPECT_GT(pushed, 20 * seconds);
    const auto mp4 = (std::filesystem::temp_directory_path() /
                      ("quinsely-slow-" + std::to_string(::getpid()) + ".mp4"))
                         .string();
    gstreamer::testing::write_file(mp4, testing::joined(service.track("res-1", "video")));
    auto decoded = gstreamer::testing::decode_mp4(mp4);
    std::filesystem::remove(mp4);
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.video_frames, pushed);
}

TEST_F(CaptureSessionTest, RefusesStartsThatCannotRecord) {
    run([&] {
        // Idle: stopping replies at once and tells the service nothing.
        EXPECT_EQ(invoke("stop_capture").json_text(), "null");
        EXPECT_EQ(
            invoke("start_capture", {{"targetId", "display:1"}, {"resourceId", "r"}}).json_text(),
            json(std::string(kNoAuthToken)).dump());
        set_token();
        struct Case {
            std::string target;
            std::string error;
        };
        for (const auto& [target, error] : {Case{"display:99", "Display 99 not found"},
                                            Case{"bogus", "Invalid target ID format: bogus"},
                                            Case{"window:x", "Invalid target ID number: x"}}) {
            EXPECT_EQ(start(target).json_text(), json(error).dump()) << target;
        }
        EXPECT_TRUE(state().is_idle());

        ASSERT_FALSE(start("display:1").is_error());
        EXPECT_EQ(start("display:1", "res-2").json_text(),
                  json("Already capturing into res-1").dump());

        // Once a stop was requested, a start waits for the upload to drain.
        // The service holds the upload's last call until the start was refused.
        service.script(LiveRoute::Finalize, {Fault::stall()});
        auto stopping = shell->invoke("stop_capture", json{{"reason", "done"}}.dump());
        ASSERT_TRUE(wait_for([&] { return !state().live_resource_id(); }));
        EXPECT_FALSE(state().is_idle());
        EXPECT_EQ(start("display:1", "res-3").json_text(),
                  json(std::string(kStillUploading)).dump());
        service.release_stalls();
        EXPECT_EQ(stopping.get().json_text(), "null");
        EXPECT_EQ(service.count(LiveRoute::Stop), 1u);
    });
    EXPECT_EQ(events("capture-started"), std::vector<std::string>{"\"res-1\""});
}

TEST_F(CaptureSessionTest, ResourceIdsThatAreNotPlainIdentifiersAreRefused) {
    run([&] {
        set_token();
        const std::string rule =
            ": a resource ID is 1 to 128 letters, digits, '-', '_' or '.', and not \".\" or "
            "\"..\"";
        struct Case {
            std::string id;
            std::string shown;
        };
        const Case cases[] = {
            {"a b", R"("a b")"},
            {"a\nb", R"("a\nb")"},
            {"../../x", R"("../../x")"},
            {"a/b", R"("a/b")"},
            {"?q=1", R"("?q=1")"},
            {"#frag", R"("#frag")"},
            {".", R"(".")"},
            {"..", R"("..")"},
            {"", R"("")"},
            {"a%2Fb", R"("a%2Fb")"},
            {"caf\u00e9", "\"caf\u00e9\""},
            {std::string(129, 'r'), "\"" + std::string(129, 'r') + "\""},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(start("display:1", c.id).json_text(),
                      json("Invalid resource ID " + c.shown + rule).dump())
                << c.id;
        }
        EXPECT_TRUE(state().is_idle());
        // Nothing of a refused start reaches the service.
        EXPECT_EQ(service.calls().size(), 0u);
        const std::string longest(128, 'r');
        ASSERT_FALSE(start("display:1", "Rec-1_2.b" + longest.substr(9)).is_error());
    });
    EXPECT_EQ(events("capture-started").size(), 1u);
}

// A loopback port that takes connections and never answers on them: the
// kernel completes them, nobody reads them.
using SilentService = quinsely::testing::LoopbackListener;

TEST_F(CaptureSessionTest, QuittingEndsACaptureAtOnceWhenTheServiceNeverAnswers) {
    SilentService silent(128);
    service_base = silent.origin();
    std::chrono::steady_clock::duration took{};
    run([&] {
        set_token();
        ASSERT_FALSE(start("display:1").is_error());
        // Both tracks wait on "/live/init" that never answers.
        std::this_thread::sleep_for(1500ms);
        const auto began = std::chrono::steady_clock::now();
        quit_capture(*handle);
        took = std::chrono::steady_clock::now() - began;
        EXPECT_TRUE(state().is_idle());
    });
    // Well inside the quit's own limit: the graph's drain on a busy machine
    // takes its time, the service none (about 2 s in all on a quiet one).
    EXPECT_LT(took, kQuitWait - 1s);
    const auto ended = json::parse(events("capture-ended").at(0));
    EXPECT_EQ(ended.at("error"), std::string(kAgentQuit));
    // The log says how the capture ended and that its upload did not finish.
    EXPECT_TRUE(
        logs.mentions("Capture ended for res-1: Failed(\"The agent quit during the "
                      "capture\"); its upload did not finish"));
    EXPECT_FALSE(logs.mentions("retrying in"));
}

TEST_F(CaptureSessionTest, AnAddressTheHttpLibraryRefusesIsNeverRetried) {
    // curl refuses a URL with a blank in it as malformed.
    service_base = service.base_url() + "/with space";
    std::chrono::steady_clock::duration took{};
    run([&] {
        set_token();
        const auto began = std::chrono::steady_clock::now();
        ASSERT_FALSE(start("display:1").is_error());
        ASSERT_TRUE(wait_for([&] { return !events("capture-ended").empty(); }));
        took = std::chrono::steady_clock::now() - began;
        // Stopping and quitting find nothing left to wait for.
        EXPECT_EQ(invoke("stop_capture").json_text(), "null");
        quit_capture(*handle);
    });
    // No retry pause: the capture ends as soon as its graph has drained.
    EXPECT_LT(took, 9s);
    const auto ended = json::parse(events("capture-ended").at(0));
    EXPECT_NE(ended.at("error").get<std::string>().find("stopped reaching the server"),
              std::string::npos)
        << ended;
    EXPECT_TRUE(logs.mentions("POST /live/init failed: URL using bad/illegal format"));
    EXPECT_FALSE(logs.mentions("retrying in"));
    EXPECT_EQ(service.calls().size(), 0u);
}

TEST_F(CaptureSessionTest, ASecondStartIntoAFinishedRecordingIsRefusedAndLeavesItAlone) {
    testing::StoredTrack video, audio;
    std::size_t calls_before = 0;
    run([&] {
        set_token();
        ASSERT_FALSE(start("display:1").is_error());
        ASSERT_TRUE(wait_for([&] { return uploaded_media(); }));
        EXPECT_EQ(invoke("stop_capture").json_text(), "null");
        video = service.track("res-1", "video");
        audio = service.track("res-1", "audio");
        calls_before = service.calls().size();

        // Another target into the same resource: refused before anything starts.
        EXPECT_EQ(start("window:10").json_text(),
                  json(fmt::format(fmt::runtime(kRecordingFinished), "res-1")).dump());
        EXPECT_TRUE(state().is_idle());
        // (A "chunkReady" of the finished capture may still land: it goes out
        // on its own.)
        const auto after_refusal = service.calls();
        for (std::size_t i = calls_before; i < after_refusal.size(); ++i) {
            EXPECT_EQ(after_refusal[i].route, LiveRoute::Event) << "call " << i;
        }

        // A fresh resource records as usual.
        ASSERT_FALSE(start("window:10", "res-2").is_error());
        ASSERT_TRUE(wait_for([&] { return uploaded_media("res-2"); }));
        EXPECT_EQ(invoke("stop_capture").json_text(), "null");
    });
    // Nothing reached the first resource after it finished (a late "chunkReady"
    // of its own aside: those go out on their own).
    const auto calls = service.calls();
    for (std::size_t i = calls_before; i < calls.size(); ++i) {
        EXPECT_FALSE(calls[i].resource_id == "res-1" && calls[i].route != LiveRoute::Event)
            << "call " << i;
    }
    const auto video_after = service.track("res-1", "video");
    const auto audio_after = service.track("res-1", "audio");
    EXPECT_EQ(video_after.init, video.init);
    EXPECT_EQ(video_after.media, video.media);
    EXPECT_EQ(video_after.stores, video.stores);
    EXPECT_EQ(audio_after.init, audio.init);
    EXPECT_EQ(audio_after.media, audio.media);
    EXPECT_EQ(audio_after.stores, audio.stores);
    EXPECT_EQ(events("capture-started"), (std::vector<std::string>{"\"res-1\"", "\"res-2\""}));
}

TEST_F(CaptureSessionTest, AWindowThatGivesNoPictureEndsWithTheErrorThePageShows) {
    run([&] {
        set_token();
        // A shown window: its first picture ends the watch, so time moving on
        // later stops nothing.
        ASSERT_FALSE(start("window:10").is_error());
        ASSERT_TRUE(wait_for([&] { return service.track("res-1", "video").init.has_value(); }));
        ASSERT_TRUE(wait_for([&] { return watch_clock->waiting() == 0; }));
        watch_clock->advance(60s);
        EXPECT_EQ(state().live_resource_id(), "res-1");
        EXPECT_EQ(invoke("stop_capture").json_text(), "null");

        // A minimised window: no picture within the watch's time ends the capture.
        ASSERT_FALSE(start("window:11", "res-2").is_error());
        ASSERT_TRUE(wait_for([&] { return watch_clock->waiting() == 1; }));
        watch_clock->advance(PictureWatch::kDefaultTimeout - 1s);
        EXPECT_EQ(state().live_resource_id(), "res-2");
        watch_clock->advance(1s);
        ASSERT_TRUE(wait_for([&] { return events("capture-ended").size() == 2; }));
        EXPECT_TRUE(wait_for([&] { return state().is_idle(); }));
    });
    EXPECT_EQ(events("capture-ended")[0], R"({"resourceId":"res-1"})");
    const auto ended = json::parse(events("capture-ended")[1]);
    EXPECT_EQ(ended.at("resourceId"), "res-2");
    EXPECT_EQ(ended.at("error"), kNoPictureFromWindow);
    // The service hears why, and gets its final call.
    std::vector<std::string> stops;
    for (const auto& call : service.calls(LiveRoute::Stop)) {
        if (call.resource_id == "res-2") stops.push_back(call.body);
    }
    const std::string told = json{{"reason", kNoPictureFromWindow}}.dump();
    EXPECT_EQ(stops, std::vector<std::string>{told});
    EXPECT_TRUE(service.track("res-2", "video").media.empty());
}

TEST_F(CaptureSessionTest, AWrongTokenReachesThePageAsTheServicesRefusal) {
    run([&] {
        *handle->state<AppState>().token.lock() = "not-the-service-token";
        ASSERT_FALSE(start("display:1").is_error());
        ASSERT_TRUE(wait_for([&] { return !events("capture-ended").empty(); }));
    });
    const auto ended = json::parse(events("capture-ended").at(0));
    EXPECT_EQ(ended.at("error"),
              "The service refused the token (401 Unauthorized), so the capture was stopped. "
              "Sign in again, then start a new capture.");
    EXPECT_FALSE(logs.mentions("not-the-service-token"));
}

TEST_F(CaptureSessionTest, StopReasonIsCutForTheServiceButReachesThePageWhole) {
    // 600 characters; the last ones take two bytes each.
    const std::string reason = std::string(495, 'x') + "ééééé" + std::string(100, 'y');
    run([&] {
        set_token();
        ASSERT_FALSE(start("display:1").is_error());
        // Two stops: one "/live/stop", both replies after "capture-ended".
        auto first = shell->invoke("stop_capture", json{{"reason", reason}}.dump());
        ASSERT_TRUE(wait_for([&] { return !state().live_resource_id(); }));
        auto second = shell->invoke("stop_capture", json{{"reason", "later"}}.dump());
        EXPECT_EQ(first.get().json_text(), "null");
        EXPECT_EQ(second.get().json_text(), "null");
        ASSERT_EQ(events("capture-ended").size(), 1u);
    });
    ASSERT_EQ(service.count(LiveRoute::Stop), 1u);
    const auto body = json::parse(service.calls(LiveRoute::Stop)[0].body);
    const auto sent = body.at("reason").get<std::string>();
    EXPECT_EQ(sent, std::string(495, 'x') + "ééééé");
    const auto ended = json::parse(events("capture-ended")[0]);
    EXPECT_EQ(ended.at("error"), reason);
    EXPECT_EQ(ended.at("resourceId"), "res-1");
}

// The page gets the payloads as text; the keys of "capture-ended" come in the
// order the page expects them, not sorted.
TEST_F(CaptureSessionTest, PageReceivesTheEventTextsWithKeysInDeclaredOrder) {
    const auto page_texts = [this](const std::string& name) {
        std::vector<std::string> out;
        for (const auto& event : shell->emitted()) {
            if (event.event == name) out.push_back(event.payload_json);
        }
        return out;
    };
    run([&] {
        set_token();
        ASSERT_FALSE(start("display:1").is_error());
        EXPECT_EQ(invoke("stop_capture", {{"reason", "left \"the\" call\\ é"}}).json_text(),
                  "null");
        ASSERT_TRUE(wait_for([&] { return !page_texts("capture-ended").empty(); }));

        ASSERT_FALSE(start("display:1", "res-2").is_error());
        EXPECT_EQ(invoke("stop_capture").json_text(), "null");
        ASSERT_TRUE(wait_for([&] { return page_texts("capture-ended").size() == 2; }));
    });
    EXPECT_EQ(page_texts("capture-started"), (std::vector<std::string>{"\"res-1\"", "\"res-2\""}));
    EXPECT_EQ(page_texts("capture-ended"),
              (std::vector<std::string>{R"({"resourceId":"res-1","error":"left \"the\" call\\ é"})",
                                        R"({"resourceId":"res-2"})"}));
}

TEST_F(CaptureSessionTest, StreamErrorEndsTheCaptureCleanly) {
    run([&] {
        set_token();
        ASSERT_FALSE(start("display:1").is_error());
        // A display stream that only becomes inactive keeps recording.
        desktop->deactivate_capture_streams();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(state().live_resource_id(), "res-1");

        desktop->fail_capture_streams("the display went away");
        ASSERT_TRUE(wait_for([&] { return !events("capture-ended").empty(); }));
        EXPECT_TRUE(wait_for([&] { return state().is_idle(); }));
    });
    const auto ended = json::parse(events("capture-ended").at(0));
    EXPECT_EQ(ended.at("resourceId"), "res-1");
    EXPECT_NE(ended.at("error").get<std::string>().find("the display went away"),
              std::string::npos);
    EXPECT_EQ(service.count(LiveRoute::Stop), 1u);
    EXPECT_EQ(service.count(LiveRoute::Finalize), 1u);
}

TEST_F(CaptureSessionTest, ClosingTheCapturedWindowStopsTheCapture) {
    run([&] {
        set_token();
        ASSERT_FALSE(start("window:10").is_error());
        ASSERT_TRUE(wait_for([&] { return service.track("res-1", "video").init.has_value(); }));
        // A window that only hides keeps recording; the page hears of it.
        desktop->deactivate_capture_streams();
        ASSERT_TRUE(wait_for([&] { return !events("capture-window-hidden").empty(); }));
        EXPECT_EQ(state().live_resource_id(), "res-1");
        ASSERT_TRUE(desktop->remove_window(kMeetingWindow));
        ASSERT_TRUE(wait_for([&] { return !events("capture-ended").empty(); }));
    });
    EXPECT_EQ(events("capture-window-hidden"), std::vector<std::string>{"null"});
    // Both the page and the service can tell this end from a plain stop.
    EXPECT_EQ(events("capture-ended"),
              std::vector<std::string>{R"({"resourceId":"res-1","reason":"window-closed"})"});
    ASSERT_EQ(service.count(LiveRoute::Stop), 1u);
    EXPECT_EQ(service.calls(LiveRoute::Stop)[0].body,
              R"({"reason":"The captured window was closed"})");
    EXPECT_TRUE(logs.mentions("Activated captured window's app (PID 501)"));
}

TEST_F(CaptureSessionTest, MissingPermissionsOnlyWarn) {
    desktop->update([](platform::DesktopModel& model) {
        model.permissions.microphone = platform::MicrophoneAuthorization::Denied;
        model.permissions.accessibility = false;
        model.capture_faults.reject_microphone_output = true;
    });
    run([&] {
        set_token();
        ASSERT_FALSE(start("display:1").is_error());
        EXPECT_EQ(invoke("stop_capture").json_text(), "null");
    });
    EXPECT_TRUE(logs.mentions("Microphone not granted: the capture will lack what it carries"));
    EXPECT_TRUE(logs.mentions("Accessibility not granted: the capture will lack what it carries"));
    EXPECT_FALSE(logs.mentions("Screen not granted"));
    EXPECT_TRUE(logs.mentions("Mic output handler was REJECTED by SCStream"));
    EXPECT_EQ(events("capture-ended"), std::vector<std::string>{R"({"resourceId":"res-1"})"});
}

TEST_F(CaptureSessionTest, PreviewImagesGoToTheLastSubscriberOnly) {
    const Bytes image{'R', 'I', 'F', 'F'};
    run([&] {
        send_preview_frame(*handle, image);  // nobody subscribed: dropped
        EXPECT_FALSE(invoke("subscribe_preview", {{"channel", "__CHANNEL__:3"}}).is_error());
        EXPECT_FALSE(invoke("subscribe_preview", {{"channel", "__CHANNEL__:4"}}).is_error());
        send_preview_frame(*handle, image);
        ASSERT_TRUE(wait_for([&] { return !shell->channel_messages().empty(); }));
        EXPECT_EQ(invoke("unsubscribe_preview").json_text(), "null");
        send_preview_frame(*handle, image);
        // A marker on a fresh subscription shows the unsubscribed image never came.
        EXPECT_FALSE(invoke("subscribe_preview", {{"channel", "__CHANNEL__:5"}}).is_error());
        send_preview_frame(*handle, image);
        ASSERT_TRUE(wait_for([&] { return shell->channel_messages().size() >= 2; }));
    });
    const auto messages = shell->channel_messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].channel_id, 4u);
    EXPECT_EQ(messages[0].bytes, image);
    EXPECT_EQ(messages[1].channel_id, 5u);
}

TEST(CaptureStateQueries, PoisonedSlotReadsAsBusyWithNothingLive) {
    CaptureState state;
    EXPECT_TRUE(state.is_idle());
    state.running().poison();
    EXPECT_FALSE(state.is_idle());
    EXPECT_EQ(state.live_resource_id(), std::nullopt);
}

TEST(CaptureSize, FitsWithinNineteenTwentyWithEvenSides) {
    struct Case {
        std::uint32_t w, h, want_w, want_h;
    };
    for (const auto& c :
         {Case{3840, 2160, 1920, 1080}, Case{1921, 1001, 1920, 1000}, Case{801, 601, 800, 600},
          Case{1, 1, 2, 2}, Case{1000, 3000, 1000, 3000}}) {
        const auto config = screen::stream_configuration(c.w, c.h);
        EXPECT_EQ(config.width, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(config.height, c.want_h) << c.w << "x" << c.h;
        EXPECT_TRUE(config.captures_audio && config.captures_microphone);
    }
}

TEST(Ending, DebugFormsAndStopBodies) {
    EXPECT_EQ(Ending::stopped().debug(), "Stopped");
    EXPECT_EQ(Ending::window_closed().debug(), "WindowClosed");
    EXPECT_EQ(Ending::failed("a \"b\"\n").debug(), R"(Failed("a \"b\"\n"))");
    EXPECT_EQ(stop_body(Ending::stopped()).dump(), "{}");
    EXPECT_EQ(stop_body(Ending::failed("")).dump(), R"({"reason":""})");
    EXPECT_EQ(ended_payload("r", Ending::failed("x")).dump(), R"({"resourceId":"r","error":"x"})");
    EXPECT_EQ(ended_payload("r", Ending::window_closed()).dump(),
              R"({"resourceId":"r","reason":"window-closed"})");
    EXPECT_EQ(stop_body(Ending::window_closed()).dump(),
              R"({"reason":"The captured window was closed"})");
}

}  // namespace
}  // namespace quinsely::capture
