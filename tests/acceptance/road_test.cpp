// The whole road of one capture as a user meets it: the agent's executable in
// its GTK window on a private desktop, the control page served by the local
// service in its scripted mode, a simulated desktop file that gains and loses
// a meeting window. The page reports each step; the checks read the service's
// own records, the files it reassembled and what the desktop received.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <random>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acceptance/notification_daemon.hpp"
#include "support/desktop_file.hpp"
#include "support/live_service.hpp"
#include "support/private_desktop.hpp"
#include "support/secrets.hpp"
#include "support/tray_quit.hpp"

namespace quinsely::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A desktop without a meeting: a display and a notes app.
json quiet_desktop() {
    return json::parse(R"({
      "displays": [{"id": 1, "width": 1920, "height": 1080}],
      "windows": [{"id": 901, "title": "Notes", "frame": {"x": 40, "y": 40, "width": 600, "height": 400},
                   "ownerPid": 640}],
      "apps": [{"pid": 640, "name": "Notes", "bundleId": "com.apple.Notes", "active": true}]
    })");
}

// The same desktop with a native meeting app whose window lists two people.
json meeting_desktop() {
    auto desktop = quiet_desktop();
    desktop["windows"].insert(desktop["windows"].begin(), json::parse(R"json({
        "id": 101, "title": "Zoom Meeting", "ownerPid": 501,
        "frame": {"x": 120, "y": 80, "width": 1280, "height": 720},
        "accessibility": [{"role": "AXGroup", "description": "Participants", "children": [
            {"role": "AXStaticText", "title": "Jane Doe (Host)"},
            {"role": "AXButton", "description": "John Smith, muted"}]}]
    })json"));
    desktop["apps"].push_back(
        json::parse(R"json({"pid": 501, "name": "zoom.us", "bundleId": "us.zoom.xos"})json"));
    return desktop;
}

std::string random_token() {
    std::random_device random;
    return fmt::format("tok{:08x}{:08x}{:08x}", random(), random(), random());
}

struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "quinsely-road-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
        path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

struct Jpeg {
    int width = 0, height = 0;
};
// Decodes the whole picture; none when it is not a JPEG.
std::optional<Jpeg> decode_jpeg(const std::string& bytes) {
    std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
    Jpeg out;
    int subsampling = 0, colourspace = 0;
    auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
    if (tjDecompressHeader3(decoder.get(), data, bytes.size(), &out.width, &out.height,
                            &subsampling, &colourspace) != 0)
        return std::nullopt;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(out.width) * out.height * 4);
    if (tjDecompress2(decoder.get(), data, bytes.size(), pixels.data(), out.width, 0, out.height,
                      TJPF_BGRX, 0) != 0)
        return std::nullopt;
    return out;
}

struct Webp {
    int width = 0, height = 0;
    bool lossless = false;
};
std::optional<Webp> decode_webp(const std::string& bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
    Webp out{features.width, features.height, features.format == 2};
    std::unique_ptr<std::uint8_t, void (*)(void*)> pixels(
        WebPDecodeRGBA(data, bytes.size(), &out.width, &out.height), WebPFree);
    if (!pixels) return std::nullopt;
    return out;
}

json probe(const fs::path& file, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-v", "error", "-of", "json", "-show_format", "-show_streams"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(file.string());
    const auto result = run_process("/usr/bin/ffprobe", args, {}, 60s);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    auto parsed = json::parse(result.out, nullptr, false);
    return parsed.is_discarded() ? json::object() : parsed;
}

double number_of(const json& value) {
    return value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>();
}

// The video stream's packets in decode order, with their presentation times.
std::vector<double> video_times(const fs::path& file) {
    const auto packets = probe(
        file, {"-select_streams", "v:0", "-show_entries", "packet=pts_time", "-show_packets"});
    std::vector<double> times;
    for (const auto& packet : packets.value("packets", json::array())) {
        if (packet.contains("pts_time")) times.push_back(number_of(packet["pts_time"]));
    }
    return times;
}

const json* stream_of(const json& probed, const std::string& type) {
    const auto streams = probed.find("streams");
    if (streams == probed.end() || !streams->is_array()) return nullptr;
    for (const auto& stream : *streams) {
        if (stream.value("codec_type", "") == type) return &stream;
    }
    return nullptr;
}

// Every file below `folder` (logs, states, the service's records).
std::vector<fs::path> files_below(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) out.push_back(it->path());
    }
    return out;
}

// Processes whose environment holds `entry` (the agent and anything it started).
std::vector<int> processes_with(const std::string& entry) {
    std::vector<int> found;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const auto name = proc.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(proc.path() / "environ", std::ios::binary);
        std::string environ((std::istreambuf_iterator<char>(in)), {});
        for (std::size_t at = 0; at < environ.size();) {
            const auto end = environ.find('\0', at);
            if (environ.compare(at, end - at, entry) == 0) found.push_back(std::stoi(name));
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return found;
}

class Road : public ::testing::Test {
  protected:
    // The page's report of `step`, parsed; fails the test when it is missing.
    json step(const std::string& name, std::chrono::milliseconds timeout) {
        auto body = service_->wait_report(name, timeout);
        if (!body) {
            ADD_FAILURE() << "the page did not report \"" << name << "\"" << failure_note();
            return json();
        }
        auto parsed = json::parse(*body, nullptr, false);
        if (parsed.is_discarded()) parsed = *body;
        std::cout << "[page] " << name << ": " << parsed.dump().substr(0, 400) << std::endl;
        return parsed;
    }
    std::string bytes(const std::string& name, std::chrono::milliseconds timeout) {
        auto body = service_->wait_report(name, timeout);
        if (!body) ADD_FAILURE() << "the page sent no \"" << name << "\"" << failure_note();
        return body.value_or("");
    }
    std::string failure_note() const {
        const auto failed = service_->reports("failed");
        std::string note;
        if (!failed.empty()) note += "; the page failed with: " + failed.front();
        if (agent_) note += "\nagent output:\n" + agent_->out_so_far();
        return note;
    }

    // Live events of `resource` of one type, as the service received them.
    std::vector<json> events(const std::string& resource, const std::string& type) const {
        std::vector<json> out;
        for (const auto& call : service_->calls(LiveRoute::Event)) {
            auto body = json::parse(call.body, nullptr, false);
            if (call.status == 204 && call.resource_id == resource && body.is_object() &&
                body.value("type", "") == type)
                out.push_back(body);
        }
        return out;
    }

    PrivateDesktop desktop_;
    TempFolder output_;
    const std::string token_ = random_token();
    std::unique_ptr<LiveService> service_;
    std::unique_ptr<ChildProcess> agent_;
};

TEST_F(Road, OneMeetingCapturedUploadedPreviewedAndQuit) {
#if defined(__SANITIZE_ADDRESS__)
    // The road is a user's, timed as a user meets it: an agent built with
    // AddressSanitizer encodes several times slower, drops most pictures and
    // lets the page's steps run out of time. Its parts are checked under the
    // sanitizers by their own tests.
    GTEST_SKIP() << "the whole road runs in the plain build";
#endif
    desktop_.start_tray();
    NotificationDaemon notifications(*desktop_.env().at("DBUS_SESSION_BUS_ADDRESS"));
    LiveService::Options options;
    options.token = token_;
    options.output_dir = output_.path / "service";
    options.keep_bytes = false;
    options.page_file = fs::path(QUINSELY_SOURCE_DIR) / "tools/dev-service/control.html";
    options.scenario = "road";
    service_ = std::make_unique<LiveService>(options);
    DesktopFile desktop_file(quiet_desktop());
    // The agent sends its service calls to the web app's origin: the page and
    // the live API share it.
    const Env env = desktop_.env({{"QUINSELY_URL", service_->base_url()}});

    // 1. The page loads in the window; permissions and readiness answer.
    agent_ = std::make_unique<ChildProcess>(agent_executable(), std::vector<std::string>{}, env);
    const auto loaded = step("loaded", 60s);
    ASSERT_TRUE(loaded.is_object()) << loaded;
    EXPECT_FALSE(loaded["permissions"].empty()) << loaded;
    EXPECT_FALSE(loaded["readiness"].empty()) << loaded;

    // 2. A second start with a deep link hands the token to the running agent.
    const auto second =
        run_process(agent_executable(), {"quinsely://auth?token=" + token_}, env, 30s);
    EXPECT_EQ(second.exit_status, 0) << second.err;
    EXPECT_EQ(step("auth-token", 30s), json({{"received", true}}));

    // 3. A meeting window appears on the desktop.
    desktop_file.write(meeting_desktop());
    const auto detected = step("detected", 30s);
    ASSERT_TRUE(detected.is_object()) << detected;
    EXPECT_EQ(detected["event"]["window"]["title"], "Zoom Meeting") << detected;
    EXPECT_EQ(detected["event"]["window"]["app"], "zoom.us") << detected;
    EXPECT_EQ(detected["command"], detected["event"]);
    EXPECT_TRUE(wait_until([&] { return !notifications.shown().empty(); }, 20s));

    // 4. Targets with thumbnails; a capture of the meeting window with its
    // live preview and its participants.
    const auto targets = step("targets", 30s);
    ASSERT_TRUE(targets.is_array()) << targets;
    bool listed = false;
    for (const auto& target : targets) {
        // Windows come with their thumbnails (displays without).
        if (target["kind"] == "window") {
            EXPECT_TRUE(target["thumbnail"].get<bool>()) << target;
        }
        listed = listed || (target["kind"] == "window" && target["name"] == "Zoom Meeting");
    }
    EXPECT_TRUE(listed) << targets;
    const auto thumbnail = decode_jpeg(bytes("thumbnail", 30s));
    ASSERT_TRUE(thumbnail) << "the meeting window's thumbnail is not a JPEG";
    EXPECT_GT(thumbnail->width, 0);

    const auto started = step("started", 60s);
    ASSERT_TRUE(started.is_object()) << started;
    const std::string resource = started["resourceId"];
    EXPECT_EQ(started["event"], resource) << started;
    EXPECT_GE(std::stoi(bytes("preview-count", 60s)), 5);
    const auto preview = decode_webp(bytes("preview-image", 5s));
    ASSERT_TRUE(preview) << "a preview image is not a WebP";

    std::set<std::string> people;
    EXPECT_TRUE(service_->wait_until(
        [&] {
            people.clear();
            for (const auto& update : events(resource, "participantsUpdate")) {
                for (const auto& name : update["participants"]) people.insert(name);
            }
            return people.size() >= 2;
        },
        40s));
    EXPECT_EQ(people, (std::set<std::string>{"Jane Doe", "John Smith"}));

    // 5. The capture stops after about 8 s; the service holds both tracks.
    const auto ended = step("ended", 120s);
    ASSERT_TRUE(ended.is_object()) << ended;
    const double seconds = ended["stoppedAfter"];
    EXPECT_EQ(ended["event"]["resourceId"], resource) << ended;

    const auto calls = service_->calls();
    std::size_t stop_at = calls.size(), finalize_at = calls.size(), finalizes = 0;
    std::size_t last_upload = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].resource_id != resource) continue;
        if (calls[i].route == LiveRoute::Stop && stop_at == calls.size()) stop_at = i;
        if (calls[i].route == LiveRoute::Finalize) {
            ++finalizes;
            finalize_at = i;
        }
        if (calls[i].route == LiveRoute::Put) last_upload = i;
    }
    EXPECT_EQ(finalizes, 1u);
    EXPECT_LT(stop_at, finalize_at);
    EXPECT_LT(last_upload, finalize_at);
    for (const std::string track : {"video", "audio"}) {
        const auto stored = service_->track(resource, track);
        EXPECT_TRUE(stored.init) << track;
        EXPECT_FALSE(stored.media.empty()) << track;
        std::set<std::uint32_t> ready;
        for (const auto& event : events(resource, "chunkReady")) {
            if (event["track"] == track) ready.insert(event["index"].get<std::uint32_t>());
        }
        std::set<std::uint32_t> uploaded;
        for (const auto& [index, bytes] : stored.media) uploaded.insert(index);
        EXPECT_EQ(ready, uploaded) << track;
    }

    const auto folder = *options.output_dir / resource;
    const auto video = probe(folder / "video.mp4");
    const auto* h264 = stream_of(video, "video");
    ASSERT_TRUE(h264) << video;
    EXPECT_EQ((*h264)["codec_name"], "h264");
    const double video_seconds = number_of(video["format"]["duration"]);
    EXPECT_NEAR(video_seconds, seconds, 1.0);
    const auto times = video_times(folder / "video.mp4");
    // At most 30 pictures a second; a machine busy with other work makes the
    // simulated source skip some (the figures script measures how many).
    EXPECT_LE(static_cast<double>(times.size()), 30 * video_seconds + 2);
    EXPECT_GE(static_cast<double>(times.size()), 0.5 * 30 * video_seconds);
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()) &&
                std::adjacent_find(times.begin(), times.end()) == times.end())
        << "video timestamps are not increasing";
    const auto audio = probe(folder / "audio.ogg");
    const auto* opus = stream_of(audio, "audio");
    ASSERT_TRUE(opus) << audio;
    EXPECT_EQ((*opus)["codec_name"], "opus");
    EXPECT_NEAR(number_of(audio["format"]["duration"]), video_seconds, 1.0);

    // 6. The meeting window closes.
    desktop_file.write(quiet_desktop());
    EXPECT_EQ(step("cleared", 30s), json({{"event", nullptr}, {"command", nullptr}}));

    // 7. A preview of the received recording with two kept ranges and a crossfade.
    const auto frame = decode_webp(bytes("seek", 60s));
    ASSERT_TRUE(frame) << "preview_seek gave no WebP";
    EXPECT_EQ(frame->width, 1280);
    EXPECT_TRUE(frame->lossless);
    const auto snippet = output_.path / "snippet.ogg";
    std::ofstream(snippet, std::ios::binary) << bytes("audio", 60s);
    const auto snippet_probe = probe(snippet);
    const auto* snippet_audio = stream_of(snippet_probe, "audio");
    ASSERT_TRUE(snippet_audio) << snippet_probe;
    EXPECT_EQ((*snippet_audio)["codec_name"], "opus");
    EXPECT_NEAR(number_of(snippet_probe["format"]["duration"]), 2.0, 0.5);
    const auto decoded = run_process(
        "/usr/bin/ffmpeg", {"-v", "error", "-i", snippet.string(), "-f", "null", "-"}, {}, 60s);
    EXPECT_EQ(decoded.exit_status, 0) << decoded.err;
    EXPECT_EQ(step("done", 30s), "ok");
    EXPECT_TRUE(service_->reports("failed").empty()) << failure_note();

    // 8. Closing the window hides it; the tray's "Quit" ends the agent.
    std::vector<XWindow> windows;
    ASSERT_TRUE(
        wait_until([&] { return !(windows = desktop_.visible_windows("^Quinsely$")).empty(); }, 20s,
                   kDesktopPollPace));
    ASSERT_TRUE(desktop_.request_close(windows.front().id));
    EXPECT_TRUE(wait_until([&] { return desktop_.visible_windows("^Quinsely$").empty(); }, 20s,
                           kDesktopPollPace));
    EXPECT_TRUE(agent_->running());
    const std::string marker = "QUINSELY_URL=" + service_->base_url();
    ASSERT_FALSE(processes_with(marker).empty()) << "the agent's processes cannot be told apart";
    ASSERT_TRUE(quit_through_tray(desktop_));
    const auto quit = agent_->wait(30s);
    EXPECT_EQ(quit.signal, 0);
    EXPECT_EQ(quit.exit_status, 0) << quit.err;
    // Nothing the agent started outlives it (web engine processes, helpers).
    EXPECT_TRUE(wait_until([&] { return processes_with(marker).empty(); }, 20s))
        << processes_with(marker).size() << " processes of the agent are left";

    // One notification for the one meeting.
    const auto shown = notifications.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, "Meeting Detected");

    // 9. The token reached no log of the run.
    for (const auto& text : {quit.out, quit.err, second.out, second.err}) {
        EXPECT_EQ(text.find(token_), std::string::npos) << "the token is in the agent's output";
    }
    for (const auto& root : {desktop_.root(), output_.path}) {
        for (const auto& file : files_below(root)) expect_file_lacks(file, token_);
    }
}

}  // namespace
}  // namespace quinsely::testing
