/*
 * Serves the recording service's live API over httplib on a local port. Live calls answer with
 * upload URLs signed by a per-service secret, and PUTs to those URLs are verified and stored per
 * resource and track. Before its normal answer, each request may take a fault: first a scripted
 * one queued for its route, then one from the test's policy. Impl keeps all shared state under one
 * mutex, and its condition variable wakes stalls, delays and waiters. An optional output folder
 * keeps segments, a calls.jsonl journal per resource and the secret across runs. Finalize joins
 * each track into one file, and dev routes serve a control page and token-guarded views.
 */
#include "support/live_service.hpp"

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quinsely::testing {
namespace {

using json = nlohmann::json;

// Maps the route segment captured from the live URL to its enum; Put has no live name, and any
// unknown name gives nullopt.
std::optional<LiveRoute> route_from(const std::string& name) {
    if (name == "init") return LiveRoute::Init;
    if (name == "more-urls") return LiveRoute::MoreUrls;
    if (name == "event") return LiveRoute::Event;
    if (name == "stop") return LiveRoute::Stop;
    if (name == "finalize") return LiveRoute::Finalize;
    return std::nullopt;
}

// Resource identifiers become folder names of the dev service: only plain names.
bool is_safe_name(const std::string& name) {
    // Rejects names that are empty, longer than 128 characters or start with a dot, so ".", ".."
    // and hidden files never pass. For example, "res-42" passes and "a/b" fails on the slash.
    if (name.empty() || name.size() > 128 || name.front() == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Each byte is xored into the hash, which is then multiplied with unsigned wraparound, so the same
// text always yields the same 64-bit value.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// Wall-clock milliseconds since the epoch, the unit of the expires parameter in upload URLs.
std::int64_t unix_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Aborts every TCP connection of this process whose local and peer ports match
// (a peer port of 0 matches any peer): the other side sees the connection drop
// without an answer.
void abort_connections(int local_port, int peer_port) {
    // Walks this process's open descriptors through /proc/self/fd; where that directory cannot be
    // opened, nothing is aborted.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        // Skips the standard streams and the directory's own descriptor, which readdir lists as
        // well.
        if (fd <= 2 || fd == dirfd(dir)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t local_len = sizeof local, peer_len = sizeof peer;
        // Descriptors that are not connected sockets fail getsockname or getpeername and are
        // skipped.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
        // Only IPv4 endpoints are compared.
        if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
        if (ntohs(l.sin_port) == local_port && (peer_port == 0 || ntohs(p.sin_port) == peer_port)) {
            // Zero linger makes the eventual close by the server's own code reset the connection,
            // and the shutdown wakes any read or write blocked on it at once.
            const linger abort_on_close{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
            shutdown(fd, SHUT_RDWR);
        }
    }
    closedir(dir);
}

// Drops the connection that carries `req`.
void drop_connection(const httplib::Request& req) {
    // Matching both the local and the client's port picks out only this request's connection.
    abort_connections(req.local_port, req.remote_port);
}

std::string segment_key_name(const RequestInfo& info) {
    // Precondition: segment is set whenever the request is not for the init segment.
    return info.init_segment ? "init" : std::to_string(*info.segment);
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A missing or unreadable file gives nullopt; otherwise the whole file is read as binary.
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The signing secret stays on disk beside the segments, readable by the owner
// only, so URLs handed out before a restart still verify after it.
std::string load_or_make_secret(const std::filesystem::path& folder) {
    const auto file = folder / ".dev-service-secret";
    // A stored secret is reused only when it is exactly 32 characters long; anything else is
    // replaced.
    if (auto stored = read_file(file); stored && stored->size() == 32) return *stored;
    std::random_device random;
    // Four random_device words, each written as 8 hex digits, give the 32 characters checked
    // above.
    const std::string secret =
        fmt::format("{:08x}{:08x}{:08x}{:08x}", random(), random(), random(), random());
    const auto part = folder / ".dev-service-secret.part";
    {
        // A mask of 077 creates the part file readable by its owner only, and the old mask is
        // restored straight after.
        const auto old_mask = ::umask(077);
        std::ofstream(part, std::ios::binary | std::ios::trunc) << secret;
        ::umask(old_mask);
    }
    // The secret is written to a .part file and then renamed, so a reader never sees a
    // half-written secret.
    std::filesystem::rename(part, file);
    return secret;
}

// "segment-000012.m4s" -> 12; "init.mp4" -> "init".
std::optional<std::string> stored_segment_name(const std::string& file) {
    // Any "init." file counts, whatever its extension.
    if (file.starts_with("init.")) return "init";
    if (!file.starts_with("segment-")) return std::nullopt;
    // Takes the text between "segment-" (8 characters) and the first dot. For example,
    // "segment-000012.m4s" gives "000012".
    const auto digits = file.substr(
        8, file.find('.') == std::string::npos ? std::string::npos : file.find('.') - 8);
    // Only 1 to 10 decimal digits are accepted, which is the same range the upload route's pattern
    // allows.
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    // stoull drops the leading zeros, so the key becomes "12", and indices above UINT32_MAX are
    // refused, as they are for uploads.
    const auto value = std::stoull(digits);
    if (value > UINT32_MAX) return std::nullopt;
    return std::to_string(value);
}

}  // namespace

// Gives the name used in request logs and journal entries; "?" is returned only for a value
// outside the enum.
const char* route_name(LiveRoute route) {
    switch (route) {
        case LiveRoute::Init:
            return "init";
        case LiveRoute::MoreUrls:
            return "more-urls";
        case LiveRoute::Event:
            return "event";
        case LiveRoute::Stop:
            return "stop";
        case LiveRoute::Finalize:
            return "finalize";
        case LiveRoute::Put:
            return "put";
    }
    return "?";
}

// Status and BadJson replace the answer with their own body. Delay and BadJson carry 200 because
// their reply is a success, while Reset and Stall carry 0 because they answer nothing.
Fault Fault::with_status(int status, std::string body) {
    return Fault{Kind::Status, status, std::move(body)};
}
Fault Fault::reset() {
    return Fault{Kind::Reset, 0, {}};
}
Fault Fault::delayed(std::chrono::milliseconds delay) {
    return Fault{Kind::Delay, 200, {}, delay};
}

Fault Fault::stall() {
    return Fault{Kind::Stall, 0, {}};
}
Fault Fault::bad_json(std::string body) {
    return Fault{Kind::BadJson, 200, std::move(body)};
}

// Holds all service state. The handler threads, the listener and the test's own calls all share
// it.
struct LiveService::Impl {
    Options options;
    httplib::Server server;
    std::thread listener;
    std::uint16_t port = 0;
    std::string secret;

    // Guards calls, scripts, policy, tracks, put_attempts, injected, stall_release, stopping,
    // finished and the reports. changed is notified on each recorded call, report, stall release
    // and on stopping.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<ReceivedCall> calls;
    std::map<LiveRoute, std::deque<Fault>> scripts;
    Policy policy;
    // Keyed by (resource id, track).
    std::map<std::pair<std::string, std::string>, StoredTrack> tracks;
    // Keyed "resource/track/segment key", counting every PUT of that segment, whether or not it
    // succeeded.
    std::map<std::string, int> put_attempts;
    std::map<Fault::Kind, int> injected;
    // A release generation: a stall ends when this differs from the value it started with.
    std::uint64_t stall_release = 0;
    bool stopping = false;
    // Set once listen_after_bind has returned; the destructor keeps cutting connections until
    // then.
    std::atomic<bool> listener_done{false};
    // Serializes console log lines and journal appends, kept apart from mutex so that file writes
    // never hold the state lock.
    std::mutex output_mutex;

    // Live calls of an earlier run of the service (from its output folder).
    std::vector<json> history;
    // Resources whose recording was finalized, in this run or an earlier one:
    // they take no new upload, so their stored segments are never overwritten.
    std::set<std::string> finished;
    // Bodies posted to /dev/report/<name>, kept in arrival order.
    std::map<std::string, std::vector<std::string>> reports;
    // The arrival time of the first report under each name.
    std::map<std::string, std::chrono::steady_clock::time_point> first_reports;

    // With an output folder, the secret and the stored data carry over from earlier runs. Without
    // one, each instance makes a fresh secret, so URLs from another instance fail their signature
    // check.
    explicit Impl(Options opts) : options(std::move(opts)) {
        if (options.output_dir) {
            std::filesystem::create_directories(*options.output_dir);
            secret = load_or_make_secret(*options.output_dir);
            load_stored();
        } else {
            std::random_device random;
            secret =
                fmt::format("{:08x}{:08x}{:08x}{:08x}", random(), random(), random(), random());
        }
    }

    // Reads back what an earlier run of the service received.
    void load_stored() {
        namespace fs = std::filesystem;
        // With an error code, a missing output folder or track folder just yields no entries
        // instead of throwing.
        std::error_code ec;
        for (const auto& resource : fs::directory_iterator(*options.output_dir, ec)) {
            const auto name = resource.path().filename().string();
            // Only folders whose names pass is_safe_name are taken as resources.
            if (!resource.is_directory() || !is_safe_name(name)) continue;
            for (const std::string track : {"video", "audio"}) {
                std::error_code track_ec;
                for (const auto& file : fs::directory_iterator(resource.path() / track, track_ec)) {
                    const auto segment = stored_segment_name(file.path().filename().string());
                    if (!segment) continue;
                    auto& stored = tracks[{name, track}];
                    // Each file read back counts as one store of its segment.
                    ++stored.stores[*segment];
                    const std::string kept =
                        options.keep_bytes ? read_file(file.path()).value_or("") : std::string();
                    if (*segment == "init") {
                        stored.init = kept;
                    } else {
                        // The name was already checked to be a decimal no larger than UINT32_MAX.
                        stored.media[static_cast<std::uint32_t>(std::stoul(*segment))] = kept;
                    }
                }
            }
            std::ifstream lines(resource.path() / "calls.jsonl");
            for (std::string line; std::getline(lines, line);) {
                // Parsing without exceptions turns a malformed line into a discarded value, which
                // is not an object and is skipped.
                auto entry = json::parse(line, nullptr, false);
                if (!entry.is_object()) continue;
                // A journaled finalize, or an interrupted mark below, makes the resource refuse
                // new uploads in this run too.
                if (entry.value("route", "") == "finalize") finished.insert(name);
                history.push_back(std::move(entry));
            }
            if (std::filesystem::exists(resource.path() / kInterruptedMark)) finished.insert(name);
        }
    }

    // Appends an accepted live call to its resource's journal (never the
    // authorization header).
    void journal(const ReceivedCall& call) {
        // Only live calls with a 2xx status and a valid resource id are journaled, so rejected and
        // dropped calls (status 0) are left out.
        if (!options.output_dir || call.route == LiveRoute::Put || call.status < 200 ||
            call.status >= 300 || !is_safe_name(call.resource_id))
            return;
        // The body is stored as JSON when it parses; otherwise the raw text is stored as a JSON
        // string.
        const json entry = {{"route", route_name(call.route)},
                            {"resourceId", call.resource_id},
                            {"body", json::parse(call.body, nullptr, false).is_discarded()
                                         ? json(call.body)
                                         : json::parse(call.body)}};
        std::lock_guard lock(output_mutex);
        const auto folder = *options.output_dir / call.resource_id;
        std::filesystem::create_directories(folder);
        // Opening in append mode adds one JSON line per call to the resource's calls.jsonl.
        std::ofstream(folder / "calls.jsonl", std::ios::app) << entry.dump() << "\n";
    }

    // Every accepted live call, earlier runs first, as journal entries.
    std::vector<json> live_log() const {
        std::vector<json> out;
        std::lock_guard lock(mutex);
        // Copied under the lock; this run's calls follow with the same filter as journal, except
        // for the resource id check.
        out = history;
        for (const auto& call : calls) {
            if (call.route == LiveRoute::Put || call.status < 200 || call.status >= 300) continue;
            auto body = json::parse(call.body, nullptr, false);
            out.push_back({{"route", route_name(call.route)},
                           {"resourceId", call.resource_id},
                           {"body", body.is_discarded() ? json(call.body) : body}});
        }
        return out;
    }

    std::string host_for_urls() const {
        return options.host == "0.0.0.0" ? std::string("127.0.0.1") : options.host;
    }
    std::string base_url() const { return fmt::format("http://{}:{}", host_for_urls(), port); }

    std::string signature(const std::string& path, std::int64_t expires) const {
        // Hashes "secret|path|expires" into 16 hex digits. Changing the path's track or index, or
        // the expires value, gives a different signature.
        return fmt::format("{:016x}", fnv1a(fmt::format("{}|{}|{}", secret, path, expires)));
    }

    std::string presigned_url(const std::string& resource, const std::string& track,
                              const std::string& key) const {
        const std::string path = fmt::format("/upload/{}/{}/{}", resource, track, key);
        // For example, a url_ttl of 60000 ms gives an expiry one minute from now, after which a
        // PUT is answered with 403.
        const std::int64_t expires = unix_ms_now() + options.url_ttl.count();
        return fmt::format("{}{}?expires={}&signature={}", base_url(), path, expires,
                           signature(path, expires));
    }

    const std::string& content_type(const std::string& track) const {
        // Returns a reference into options, so it stays valid for the service's lifetime.
        return track == "video" ? options.video_content_type : options.audio_content_type;
    }

    std::optional<Fault> next_fault(const RequestInfo& info) {
        Policy current;
        {
            std::lock_guard lock(mutex);
            // Scripted faults for the route are taken one at a time in FIFO order before the
            // policy is asked; operator[] creates an empty queue for a route not seen before.
            auto& script = scripts[info.route];
            if (!script.empty()) {
                Fault fault = std::move(script.front());
                script.pop_front();
                ++injected[fault.kind];
                return fault;
            }
            // The policy is copied and called outside the lock, so a policy that queries the
            // service does not deadlock on mutex.
            current = policy;
        }
        if (!current) return std::nullopt;
        auto fault = current(info);
        if (fault) {
            std::lock_guard lock(mutex);
            // injected counts each fault by kind, whether it came from a script or from the
            // policy.
            ++injected[fault->kind];
        }
        return fault;
    }

    void record(ReceivedCall call) {
        if (options.log_requests) {
            std::lock_guard lock(output_mutex);
            std::string line = fmt::format("{} {}", route_name(call.route), call.resource_id);
            if (!call.track.empty()) line += " " + call.track;
            if (call.init_segment) line += " init";
            if (call.segment) line += fmt::format(" #{}", *call.segment);
            // Produces lines such as "put res-42 video #3 -> 200", or "-> dropped" when no answer
            // was sent.
            line += call.status == 0 ? " -> dropped\n" : fmt::format(" -> {}\n", call.status);
            std::cout << line << std::flush;
        }
        // Journaled before taking mutex, since journal takes output_mutex and does file I/O.
        journal(call);
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
        // Wakes wait_until callers, which recheck their condition after each call.
        changed.notify_all();
    }

    // Holds a stalled request until released or the service stops.
    void stall() {
        std::unique_lock lock(mutex);
        // Only a release_stalls after this point, or the service stopping, ends the wait; the
        // predicate also covers spurious wakeups.
        const auto generation = stall_release;
        changed.wait(lock, [&] { return stopping || stall_release != generation; });
    }

    static ReceivedCall describe(const httplib::Request& req, LiveRoute route) {
        ReceivedCall call;
        call.route = route;
        // Header names are lowercased, so tests can check for a header without regard to case; for
        // example, "Content-Type" becomes "content-type".
        call.authorization = req.get_header_value("Authorization");
        call.content_type = req.get_header_value("Content-Type");
        for (const auto& [name, value] : req.headers) {
            std::string lower = name;
            for (auto& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            call.header_names.push_back(lower);
        }
        return call;
    }

    // Applies a fault that answers without the normal reply; false for none
    // (a delayed answer is the normal one, once the delay has passed).
    bool apply(const std::optional<Fault>& fault, const httplib::Request& req,
               httplib::Response& res, ReceivedCall& call) {
        if (!fault) return false;
        switch (fault->kind) {
            case Fault::Kind::Delay: {
                std::unique_lock lock(mutex);
                // The wait ends early when the service stops; the normal reply then follows.
                changed.wait_for(lock, fault->delay, [&] { return stopping; });
                return false;
            }
            case Fault::Kind::Stall:
                // After the release, a stalled request is dropped like a reset instead of being
                // answered, and status 0 records the drop.
                stall();
                [[fallthrough]];
            case Fault::Kind::Reset:
                drop_connection(req);
                call.status = 0;
                return true;
            case Fault::Kind::Status:
                res.status = fault->status;
                res.set_content(fault->body, "text/plain");
                call.status = fault->status;
                return true;
            case Fault::Kind::BadJson:
                res.status = 200;
                res.set_content(fault->body, "application/json");
                call.status = 200;
                return true;
        }
        // Reached only for a kind outside the switch.
        return false;
    }

    void reply(httplib::Response& res, ReceivedCall& call, int status, const std::string& body,
               const char* type = "application/json") {
        res.status = status;
        res.set_content(body, type);
        call.status = status;
    }

    // Takes mutex itself, so callers must not already hold it.
    bool is_finished(const std::string& resource) const {
        std::lock_guard lock(mutex);
        return finished.contains(resource);
    }

    void refuse_finished(httplib::Response& res, ReceivedCall& call) {
        reply(res, call, 409,
              fmt::format("Resource {} already holds a finished recording; record into a new "
                          "resource",
                          call.resource_id),
              "text/plain");
    }

    void handle_live(const httplib::Request& req, httplib::Response& res) {
        // The route pattern admits only the five live names, so route_from always yields a value
        // here.
        const auto route = *route_from(req.matches[2]);
        ReceivedCall call = describe(req, route);
        call.resource_id = req.matches[1];
        call.body = req.body;
        call.body_size = req.body.size();
        handle_live_call(req, res, call);
        // The call is recorded after handling, so it carries its final status.
        record(std::move(call));
    }

    void handle_live_call(const httplib::Request& req, httplib::Response& res, ReceivedCall& call) {
        // Checks run in a fixed order: resource id, token, JSON object body, track, then
        // startSegment. The first failure sets the 400 or 401 answer.
        if (!is_safe_name(call.resource_id)) {
            return reply(res, call, 400, "invalid resource id", "text/plain");
        }
        if (call.authorization != "Bearer " + options.token) {
            return reply(res, call, 401, "missing or wrong bearer token", "text/plain");
        }
        json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            return reply(res, call, 400, "body is not a JSON object", "text/plain");
        }
        if (auto track = body.find("track"); track != body.end() && track->is_string()) {
            call.track = track->get<std::string>();
        }
        const bool needs_track = call.route == LiveRoute::Init || call.route == LiveRoute::MoreUrls;
        if (needs_track && call.track != "video" && call.track != "audio") {
            return reply(res, call, 400, "\"track\" must be \"video\" or \"audio\"", "text/plain");
        }
        std::uint32_t start = 0;
        if (call.route == LiveRoute::MoreUrls) {
            const auto found = body.find("startSegment");
            // Negative numbers, fractions and values above UINT32_MAX are refused. For example,
            // {"startSegment": 8} gives start 8.
            if (found == body.end() || !found->is_number_unsigned() ||
                found->get<std::uint64_t>() > UINT32_MAX) {
                return reply(res, call, 400, "\"startSegment\" must be an unsigned integer",
                             "text/plain");
            }
            start = found->get<std::uint32_t>();
        }

        const bool takes_segments =
            call.route == LiveRoute::Init || call.route == LiveRoute::MoreUrls;
        // A finished resource refuses init and more-urls with 409 before any fault is drawn.
        if (takes_segments && is_finished(call.resource_id)) {
            return refuse_finished(res, call);
        }

        RequestInfo info{call.route, call.resource_id, call.track};
        // Faults are drawn only after validation, so an invalid or refused call never uses up a
        // scripted fault.
        if (apply(next_fault(info), req, res, call)) return;

        switch (call.route) {
            case LiveRoute::Init: {
                json urls = json::array();
                // Init hands out the init URL plus init_urls segment URLs keyed 0 to init_urls-1.
                for (std::size_t i = 0; i < options.init_urls; ++i) {
                    urls.push_back(presigned_url(call.resource_id, call.track, std::to_string(i)));
                }
                const json answer = {
                    {"initUrl", presigned_url(call.resource_id, call.track, "init")},
                    {"segmentUrls", urls},
                    {"contentType", content_type(call.track)}};
                return reply(res, call, 200, answer.dump());
            }
            case LiveRoute::MoreUrls: {
                json urls = json::array();
                for (std::size_t i = 0; i < options.more_urls; ++i) {
                    // For example, with start 8 and more_urls 4, the keys are 8, 9, 10 and 11.
                    urls.push_back(
                        presigned_url(call.resource_id, call.track, std::to_string(start + i)));
                }
                return reply(res, call, 200, json{{"segmentUrls", urls}}.dump());
            }
            case LiveRoute::Event:
                return reply(res, call, 204, "", "text/plain");
            case LiveRoute::Stop:
                return reply(res, call, 200, "{}");
            case LiveRoute::Finalize:
                // Once is enough: the recording's files stay as they were.
                if (!is_finished(call.resource_id)) {
                    // The files are joined before the resource is marked finished, and a repeated
                    // finalize answers 200 without rewriting them.
                    reassemble(call.resource_id);
                    std::lock_guard lock(mutex);
                    finished.insert(call.resource_id);
                }
                return reply(res, call, 200, "{}");
            case LiveRoute::Put:
                break;
        }
    }

    void handle_put(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& read_body) {
        ReceivedCall call = describe(req, LiveRoute::Put);
        call.resource_id = req.matches[1];
        call.track = req.matches[2];
        const std::string key = req.matches[3];
        call.init_segment = key == "init";
        if (!call.init_segment) {
            // The route pattern allows only "init" or 1 to 10 digits, so stoull always parses
            // here, but a value such as 9999999999 still exceeds UINT32_MAX.
            const auto index = std::stoull(key);
            if (index > UINT32_MAX) {
                // The body is drained before the 400, so the whole upload is consumed before the
                // reply is sent.
                read_body([](const char*, std::size_t) { return true; });
                reply(res, call, 400, "segment index out of range", "text/plain");
                return record(std::move(call));
            }
            call.segment = static_cast<std::uint32_t>(index);
        }
        handle_put_call(req, res, read_body, call);
        record(std::move(call));
    }

    void handle_put_call(const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& read_body, ReceivedCall& call) {
        RequestInfo info{LiveRoute::Put, call.resource_id, call.track, call.init_segment,
                         call.segment};
        const std::string attempt_key =
            fmt::format("{}/{}/{}", call.resource_id, call.track, segment_key_name(info));
        {
            std::lock_guard lock(mutex);
            // Attempts count from 1 for each segment across every PUT of it. This lets a policy
            // fail, for example, only attempt 1 of "res-42/video/3".
            info.attempt = ++put_attempts[attempt_key];
        }
        const auto fault = next_fault(info);
        if (fault && fault->kind == Fault::Kind::Reset) {
            // Take a first piece of the body, then drop the connection mid-upload.
            read_body([](const char*, std::size_t) { return false; });
            apply(fault, req, res, call);
            return;
        }
        // A service that keeps nothing only counts the bytes, so measurements of
        // the client in this process are not blurred by the server's buffers.
        const bool keeps_body = options.keep_bytes || options.output_dir.has_value();
        std::string body;
        std::size_t received = 0;
        if (keeps_body && req.has_header("Content-Length")) {
            // The reservation follows Content-Length but is capped at 256 MiB (256 shifted left by
            // 20).
            body.reserve(std::min<std::size_t>(
                std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10),
                std::size_t{256} << 20));
        }
        read_body([&](const char* data, std::size_t size) {
            if (keeps_body) body.append(data, size);
            received += size;
            return true;
        });
        call.body_size = received;
        // Other faults apply only after the whole body was read; a Delay returns false and the
        // upload continues to be verified.
        if (fault && apply(fault, req, res, call)) return;

        if (!is_safe_name(call.resource_id)) {
            return reply(res, call, 400, "invalid resource id", "text/plain");
        }
        const std::string path =
            fmt::format("/upload/{}/{}/{}", call.resource_id, call.track, segment_key_name(info));
        std::int64_t expires = 0;
        try {
            // A missing or non-numeric expires value makes stoll throw, which is answered as a
            // signature mismatch.
            expires = std::stoll(req.get_param_value("expires"));
        } catch (const std::exception&) {
            return reply(res, call, 403, "SignatureDoesNotMatch", "text/plain");
        }
        // The signature is checked against the path rebuilt from this request, so a URL signed for
        // another resource, track or index fails.
        if (req.get_param_value("signature") != signature(path, expires)) {
            return reply(res, call, 403, "SignatureDoesNotMatch", "text/plain");
        }
        // Expiry is checked only after the signature matches.
        if (unix_ms_now() > expires)
            return reply(res, call, 403, "Request has expired", "text/plain");
        // A resource finished while the upload ran is refused here, after its body has been read.
        if (is_finished(call.resource_id)) return refuse_finished(res, call);

        store(call, body);
        reply(res, call, 200, "", "text/plain");
    }

    void store(const ReceivedCall& call, const std::string& body) {
        const std::string name = call.init_segment ? "init" : std::to_string(*call.segment);
        if (options.output_dir) {
            const auto folder = *options.output_dir / call.resource_id / call.track;
            std::filesystem::create_directories(folder);
            // The file name comes from segment_file, so reassemble and load_stored find it again.
            std::ofstream(folder / segment_file(call.track, call.segment), std::ios::binary)
                .write(body.data(), static_cast<std::streamsize>(body.size()));
        }
        std::lock_guard lock(mutex);
        auto& stored = tracks[{call.resource_id, call.track}];
        // stores counts every successful PUT of a key, so a segment uploaded again shows a count
        // above 1.
        ++stored.stores[name];
        const std::string kept = options.keep_bytes ? body : std::string();
        if (call.init_segment) {
            stored.init = kept;
        } else {
            stored.media[*call.segment] = kept;
        }
    }

    static std::string segment_file(const std::string& track,
                                    std::optional<std::uint32_t> segment) {
        // Video uses .mp4 for init and .m4s for segments, while audio uses .ogg for both. For
        // example, video segment 12 becomes "segment-000012.m4s" and the audio init becomes
        // "init.ogg".
        const char* ext = track == "video" ? (segment ? "m4s" : "mp4") : "ogg";
        return segment ? fmt::format("segment-{:06}.{}", *segment, ext)
                       : fmt::format("init.{}", ext);
    }

    // "video.mp4" / "audio.ogg": the init segment, then the media segments in order.
    void reassemble(const std::string& resource) {
        // Without an output folder, no files are written.
        if (!options.output_dir) return;
        for (const std::string track : {"video", "audio"}) {
            std::vector<std::uint32_t> indices;
            bool has_init = false;
            {
                std::lock_guard lock(mutex);
                auto found = tracks.find({resource, track});
                // A track that never stored anything produces no file.
                if (found == tracks.end()) continue;
                has_init = found->second.stores.contains("init");
                // Indices come from stores instead of media, so they are found even when
                // keep_bytes is off.
                for (const auto& [name, count] : found->second.stores) {
                    if (name != "init")
                        indices.push_back(static_cast<std::uint32_t>(std::stoul(name)));
                }
            }
            // Sorted as numbers, because the string keys would put "10" before "9".
            std::sort(indices.begin(), indices.end());
            const auto folder = *options.output_dir / resource / track;
            std::ofstream out(
                *options.output_dir / resource / (track == "video" ? "video.mp4" : "audio.ogg"),
                std::ios::binary);
            auto append = [&](std::optional<std::uint32_t> segment) {
                std::ifstream in(folder / segment_file(track, segment), std::ios::binary);
                // Copies the segment file's whole contents onto the end of the joined file.
                out << in.rdbuf();
            };
            if (has_init) append(std::nullopt);
            for (auto index : indices) append(index);
        }
    }

    static constexpr const char* kInterruptedMark = "interrupted";

    // Finishes resources left without a finalize: each one that has stored data but no video.mp4
    // gets an interrupted mark, its files joined, and is marked finished. The ids come back in
    // sorted order.
    std::vector<std::string> finish_interrupted() {
        std::set<std::string> unfinished;
        if (options.output_dir) {
            std::lock_guard lock(mutex);
            for (const auto& [key, stored] : tracks) {
                // Only the presence of video.mp4 is checked to tell whether a resource was
                // finalized.
                if (!std::filesystem::exists(*options.output_dir / key.first / "video.mp4"))
                    unfinished.insert(key.first);
            }
        }
        // unfinished can be non-empty only when there is an output folder, so the folder is set
        // inside this loop.
        for (const auto& resource : unfinished) {
            std::ofstream(*options.output_dir / resource / kInterruptedMark)
                << "the upload ended without finalize; reassembled when the service started\n";
            reassemble(resource);
            // Finished like a finalized one: a later init must not overwrite it.
            std::lock_guard lock(mutex);
            finished.insert(resource);
        }
        return {unfinished.begin(), unfinished.end()};
    }

    // --- the control page and its views ----------------------------------

    void serve_page(httplib::Response& res) const {
        // The page is read from disk on each request, so edits show at once, and no-store keeps
        // browsers from caching it.
        auto page = options.page_file ? read_file(*options.page_file) : std::nullopt;
        if (!page) {
            res.status = 404;
            return res.set_content("no control page", "text/plain");
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(*page, "text/html; charset=utf-8");
    }

    // The recordings received so far: segment counts, whether finalize wrote
    // the files, where to fetch them and where they lie on this machine.
    json recordings() const {
        // A std::map groups the entries by resource and returns them sorted by resource id.
        std::map<std::string, json> by_resource;
        {
            std::lock_guard lock(mutex);
            for (const auto& [key, stored] : tracks) {
                auto& entry = by_resource[key.first];
                // segments counts the media entries held for the track.
                entry[key.second] = {{"init", stored.stores.contains("init")},
                                     {"segments", stored.media.size()}};
            }
        }
        json out = json::array();
        for (auto& [resource, entry] : by_resource) {
            entry["resourceId"] = resource;
            for (const std::string name : {"video", "audio"}) {
                // A track with no data is filled in as {init: false, segments: 0}, so each entry
                // always has both tracks.
                if (!entry.contains(name)) entry[name] = {{"init", false}, {"segments", 0}};
            }
            bool finalized = false;
            if (options.output_dir) {
                const auto folder = std::filesystem::absolute(*options.output_dir / resource);
                // Finalized is judged only by the presence of video.mp4.
                finalized = std::filesystem::exists(folder / "video.mp4");
                entry["videoPath"] = (folder / "video.mp4").string();
                entry["audioPath"] = (folder / "audio.ogg").string();
            }
            entry["finalized"] = finalized;
            entry["interrupted"] =
                options.output_dir &&
                std::filesystem::exists(*options.output_dir / resource / kInterruptedMark);
            // These are paths on this service, served by the /dev/files route.
            entry["videoUrl"] = fmt::format("/dev/files/{}/video.mp4", resource);
            entry["audioUrl"] = fmt::format("/dev/files/{}/audio.ogg", resource);
            out.push_back(std::move(entry));
        }
        return out;
    }

    // "participantsUpdate" live events as received, oldest first.
    json participants() const {
        json out = json::array();
        for (const auto& entry : live_log()) {
            const auto& body = entry["body"];
            // Keeps only event calls whose body type is participantsUpdate. A missing participants
            // field becomes an empty array, and a missing timestamp becomes null.
            if (entry["route"] == "event" && body.is_object() &&
                body.value("type", "") == "participantsUpdate") {
                out.push_back({{"resourceId", entry["resourceId"]},
                               {"participants", body.value("participants", json::array())},
                               {"timestamp", body.value("timestamp", json())}});
            }
        }
        return out;
    }

    void serve_recording(const httplib::Request& req, httplib::Response& res) const {
        const std::string resource = req.matches[1];
        const std::string file = req.matches[2];
        std::optional<std::string> bytes;
        // The file name is limited by the route pattern to the two joined files, and the resource
        // id must pass is_safe_name.
        if (options.output_dir && is_safe_name(resource)) {
            bytes = read_file(*options.output_dir / resource / file);
        }
        if (!bytes) {
            res.status = 404;
            return res.set_content("not finalized", "text/plain");
        }
        res.set_content(std::move(*bytes), file.ends_with(".mp4") ? "video/mp4" : "audio/ogg");
    }

    void take_report(const std::string& name, std::string body) {
        if (options.log_requests) {
            std::lock_guard lock(output_mutex);
            std::cout << "page report " << name << "\n" << std::flush;
        }
        std::lock_guard lock(mutex);
        // try_emplace keeps the time of the first report under each name.
        first_reports.try_emplace(name, std::chrono::steady_clock::now());
        reports[name].push_back(std::move(body));
        changed.notify_all();
    }

    // The recordings and what the page reported of them are the user's: only
    // with the service's token (the control page has it from the agent).
    bool refuse_without_token(const httplib::Request& req, httplib::Response& res) const {
        // Uses the same bearer token the live API requires.
        if (req.get_header_value("Authorization") == "Bearer " + options.token) return false;
        res.status = 401;
        res.set_content("missing or wrong bearer token", "text/plain");
        return true;
    }

    void add_dev_routes() {
        server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
            // The scenario, when one is set, is passed on to the control page as a query
            // parameter.
            res.set_redirect(options.scenario.empty()
                                 ? std::string("/control.html")
                                 : "/control.html?scenario=" + options.scenario);
        });
        server.Get("/control.html",
                   [this](const httplib::Request&, httplib::Response& res) { serve_page(res); });
        server.Get("/dev/recordings", [this](const httplib::Request& req, httplib::Response& res) {
            if (refuse_without_token(req, res)) return;
            res.set_content(recordings().dump(), "application/json");
        });
        server.Get("/dev/participants",
                   [this](const httplib::Request& req, httplib::Response& res) {
                       if (refuse_without_token(req, res)) return;
                       res.set_content(participants().dump(), "application/json");
                   });
        server.Get(R"(/dev/files/([^/]+)/(video\.mp4|audio\.ogg))",
                   [this](const httplib::Request& req, httplib::Response& res) {
                       if (refuse_without_token(req, res)) return;
                       serve_recording(req, res);
                   });
        // Report names are 1 to 64 characters from [A-Za-z0-9_-], and posting a report needs no
        // token.
        server.Post(R"(/dev/report/([A-Za-z0-9_-]{1,64}))",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        take_report(req.matches[1], req.body);
                        res.status = 204;
                    });
    }
};

LiveService::LiveService(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    // A dropped connection must never end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    auto& impl = *impl_;
    const std::size_t threads = impl.options.threads;
    // A pool of options.threads workers handles the requests, and each stalled or delayed request
    // holds one worker.
    impl.server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // A high keep-alive count stops a client that reuses one connection from being cut off after
    // many requests.
    impl.server.set_keep_alive_max_count(100000);
    // Headers and body go out in separate writes; without this every reply
    // waits for the peer's delayed ACK.
    impl.server.set_tcp_nodelay(true);
    impl.server.set_keep_alive_timeout(30);
    impl.server.Post(R"(/api/resources/([^/]+)/live/(init|more-urls|event|stop|finalize))",
                     [&impl](const httplib::Request& req, httplib::Response& res) {
                         impl.handle_live(req, res);
                     });
    impl.add_dev_routes();
    impl.server.Put(
        R"(/upload/([^/]+)/(video|audio)/(init|[0-9]{1,10}))",
        [&impl](const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader) { impl.handle_put(req, res, reader); });
    // A port of 0 takes any free port; a given port that cannot be bound yields -1, and the
    // service then throws.
    int port =
        impl.options.port == 0
            ? impl.server.bind_to_any_port(impl.options.host)
            : (impl.server.bind_to_port(impl.options.host, impl.options.port) ? impl.options.port
                                                                              : -1);
    if (port <= 0) {
        throw std::runtime_error(
            fmt::format("cannot listen on {}:{}", impl.options.host, impl.options.port));
    }
    impl.port = static_cast<std::uint16_t>(port);
    // The accept loop runs on its own thread, and listener_done tells the destructor when that
    // loop has returned.
    impl.listener = std::thread([&impl] {
        impl.server.listen_after_bind();
        impl.listener_done = true;
    });
    while (!impl.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LiveService::~LiveService() {
    {
        std::lock_guard lock(impl_->mutex);
        // stopping is set and broadcast first, so stalled and delayed handlers return before the
        // server stops.
        impl_->stopping = true;
        impl_->changed.notify_all();
    }
    impl_->server.stop();
    // Idle keep-alive connections would hold the server's workers until their
    // time-out; cut them until the listener has wound down.
    while (!impl_->listener_done.load()) {
        // A peer port of 0 aborts every connection on the service's port, and this repeats until
        // the listener's loop has returned.
        abort_connections(impl_->port, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (impl_->listener.joinable()) impl_->listener.join();
}

std::uint16_t LiveService::port() const {
    return impl_->port;
}
std::string LiveService::base_url() const {
    return impl_->base_url();
}
const LiveService::Options& LiveService::options() const {
    return impl_->options;
}

void LiveService::script(LiveRoute route, std::vector<Fault> faults) {
    std::lock_guard lock(impl_->mutex);
    auto& script = impl_->scripts[route];
    // New faults are appended behind any that are still queued for the route.
    for (auto& fault : faults) script.push_back(std::move(fault));
}

void LiveService::set_policy(Policy policy) {
    std::lock_guard lock(impl_->mutex);
    impl_->policy = std::move(policy);
}

void LiveService::release_stalls() {
    std::lock_guard lock(impl_->mutex);
    // Bumping the generation releases every request stalled so far; a stall that starts later
    // waits for the next release.
    ++impl_->stall_release;
    impl_->changed.notify_all();
}

std::vector<ReceivedCall> LiveService::calls() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->calls;
}

std::vector<ReceivedCall> LiveService::calls(LiveRoute route) const {
    std::vector<ReceivedCall> matching;
    // Filtered from a copy, so no lock is held while matching.
    for (auto& call : calls()) {
        if (call.route == route) matching.push_back(std::move(call));
    }
    return matching;
}

std::size_t LiveService::count(LiveRoute route) const {
    return calls(route).size();
}

StoredTrack LiveService::track(const std::string& resource_id, const std::string& track) const {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->tracks.find({resource_id, track});
    // An unknown (resource, track) pair yields an empty StoredTrack.
    return found == impl_->tracks.end() ? StoredTrack{} : found->second;
}

bool LiveService::wait_until(const std::function<bool()>& done,
                             std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // done runs at least once, so a zero timeout still checks the condition one time.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Woken by each request; the condition runs unlocked so it may query the service.
        std::unique_lock lock(impl_->mutex);
        // Waits at most 5 ms or until the next notification; the lock is released at the end of
        // each pass, before done runs again.
        impl_->changed.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<std::string> LiveService::finish_interrupted() {
    return impl_->finish_interrupted();
}

std::map<Fault::Kind, int> LiveService::injected() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->injected;
}

std::vector<std::string> LiveService::reports(const std::string& name) const {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->reports.find(name);
    return found == impl_->reports.end() ? std::vector<std::string>{} : found->second;
}

std::optional<std::string> LiveService::wait_report(const std::string& name,
                                                    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Returns the first report under the name without removing it, so repeated calls give the same
    // body; nullopt means none arrived within timeout.
    const bool arrived = impl_->changed.wait_for(lock, timeout, [&] {
        auto found = impl_->reports.find(name);
        return found != impl_->reports.end() && !found->second.empty();
    });
    if (!arrived) return std::nullopt;
    return impl_->reports[name].front();
}

std::optional<std::chrono::steady_clock::time_point> LiveService::first_report(
    const std::string& name) const {
    std::lock_guard lock(impl_->mutex);
    // nullopt until a report under that name has arrived.
    auto found = impl_->first_reports.find(name);
    if (found == impl_->first_reports.end()) return std::nullopt;
    return found->second;
}

}  // namespace quinsely::testing
