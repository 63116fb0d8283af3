// A loopback stand-in for the service's side of the live upload API:
// "/api/resources/{id}/live/init|more-urls|event|stop|finalize" with a bearer
// check, presigned PUT URLs that expire, every received segment kept per
// resource and track, and faults injected per route. Tests run it on an
// ephemeral port of 127.0.0.1; tools/dev-service runs it as a program that
// also writes the segments to a folder and reassembles them on finalize.
// With an output folder it survives its own restart: the segments, the live
// calls and the URL-signing secret are on disk and read back at start.
// Beside the live API it serves a control page and a few read-only views
// for it ("/dev/..."), on the same origin.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quinsely::testing {

enum class LiveRoute { Init, MoreUrls, Event, Stop, Finalize, Put };

const char* route_name(LiveRoute route);

// What the service does to one request instead of answering it normally.
struct Fault {
    enum class Kind {
        Status,   // answer `status` with `body`, store nothing
        Reset,    // close the connection abruptly without an answer
        Stall,    // hold the request without answering until released
        BadJson,  // answer 200 with `body`, which is not the expected JSON
        Delay,    // answer normally, `delay` late
    };
    Kind kind = Kind::Status;
    int status = 500;
    std::string body;
    std::chrono::milliseconds delay{0};

    static Fault with_status(int status, std::string body = {});
    static Fault reset();
    static Fault stall();
    static Fault bad_json(std::string body = "{\"not\": json");
    static Fault delayed(std::chrono::milliseconds delay);
};

// A request as the fault policy sees it.
struct RequestInfo {
    LiveRoute route;
    std::string resource_id;
    std::string track;                     // "video" / "audio"; empty when the body names none
    bool init_segment = false;             // a PUT to an init URL
    std::optional<std::uint32_t> segment;  // a PUT to a media segment's URL
    int attempt = 1;                       // PUTs: attempts at this segment so far (1-based)
};

// One request as received (after the bearer check passed or failed).
struct ReceivedCall {
    LiveRoute route;
    std::string resource_id;
    std::string track;
    bool init_segment = false;
    std::optional<std::uint32_t> segment;
    std::string body;  // POST bodies verbatim; empty for PUTs
    std::size_t body_size = 0;
    std::string authorization;
    std::string content_type;
    std::vector<std::string> header_names;  // lower-case
    int status = 0;                         // 0 when no answer was sent
};

struct StoredTrack {
    std::optional<std::string> init;
    std::map<std::uint32_t, std::string> media;
    // How often each segment was stored (init under the key "init").
    std::map<std::string, int> stores;
};

class LiveService {
  public:
    struct Options {
        std::string host = "127.0.0.1";
        std::uint16_t port = 0;  // 0: an ephemeral port
        std::string token = "test-token";
        std::size_t init_urls = 3;  // segment URLs handed out by "/live/init"
        std::size_t more_urls = 4;  // by each "/live/more-urls"
        std::chrono::milliseconds url_ttl = std::chrono::hours(1);
        std::string video_content_type = "video/mp4";
        std::string audio_content_type = "audio/ogg";
        // When set, each segment is written below it and finalize reassembles
        // "<dir>/<resource>/video.mp4" and "audio.ogg".
        std::optional<std::filesystem::path> output_dir;
        bool keep_bytes = true;  // keep the segments in memory too
        std::size_t threads = 64;
        bool log_requests = false;  // one line per request on standard output
        // Served at "/control.html"; "/" leads there, with "?scenario=<name>"
        // when `scenario` is set, so a window opened on the bare origin runs
        // that scripted run of the page ("road": one whole meeting capture;
        // "display": a capture of the first display, for measurements).
        std::optional<std::filesystem::path> page_file;
        std::string scenario;
    };
    using Policy = std::function<std::optional<Fault>(const RequestInfo&)>;

    explicit LiveService(Options options);
    LiveService() : LiveService(Options{}) {}
    ~LiveService();
    LiveService(const LiveService&) = delete;
    LiveService& operator=(const LiveService&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:{port}", the web app URL of a client under test.
    std::string base_url() const;
    const Options& options() const;

    // The next requests of `route` meet these faults, one each, in order.
    void script(LiveRoute route, std::vector<Fault> faults);
    // Asked for every request that no script covers.
    void set_policy(Policy policy);
    // Lets every stalled request go (its connection is then closed).
    void release_stalls();

    std::vector<ReceivedCall> calls() const;
    std::vector<ReceivedCall> calls(LiveRoute route) const;
    std::size_t count(LiveRoute route) const;
    StoredTrack track(const std::string& resource_id, const std::string& track) const;
    // Waits (real time) until `done` holds; it may query the service.
    bool wait_until(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Faults injected so far, by kind.
    std::map<Fault::Kind, int> injected() const;
    // Reassembles every stored recording that never received "/live/finalize"
    // (an earlier run ended under it) and marks it interrupted; returns their
    // resource identifiers.
    std::vector<std::string> finish_interrupted();

    // Bodies the page posted to "/dev/report/<name>", oldest first.
    std::vector<std::string> reports(const std::string& name) const;
    // The first report of `name`, waiting (real time) for it.
    std::optional<std::string> wait_report(const std::string& name,
                                           std::chrono::milliseconds timeout) const;
    // When the first report of `name` arrived.
    std::optional<std::chrono::steady_clock::time_point> first_report(
        const std::string& name) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quinsely::testing
