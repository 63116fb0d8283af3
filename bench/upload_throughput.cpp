// Live upload on loopback: the agent's segment upload against `curl -T` of the
// same 2 MB segments to the same service, as a throughput ratio (goal >= 0.9),
// and the agent's peak memory with 100 segments queued.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "capture/uploader.hpp"
#include "support/live_client.hpp"
#include "support/live_service.hpp"

namespace {

using namespace quinsely;
using Seconds = std::chrono::duration<double>;

// Each segment is 2 MiB (2,097,152 bytes), which the report calls "2 MB".
constexpr std::size_t kSegmentBytes = 2 * 1024 * 1024;
constexpr int kSegmentsPerRound = 50;
constexpr int kQueuedSegments = 100;
constexpr int kRounds = 3;

// The fixed seed 42 gives every run the same segment bytes.
capture::Bytes random_segment() {
    std::mt19937 rng(42);
    capture::Bytes data(kSegmentBytes);
    // Only the low 8 bits of each 32-bit engine value are kept.
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    return data;
}

// Reads a "Key:" line from /proc/self/status, whose sizes are in kB. rfind(key, 0) == 0 is a
// prefix test, and strtol skips the spaces after the key. Returns -1 when the key is not found.
long status_kib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return -1;
}

// Uploads `segments` through the agent's upload task; seconds from the first
// send to the task's end (init, PUTs, events, finalize).
double agent_upload(const testing::LiveService& service, const std::string& resource,
                    std::vector<capture::TrackChunk> segments) {
    // Each call gets a client on its own resource name, so runs never share an upload.
    auto client = testing::live_client(service, runtime::real_clock(),
                                       api::HttpClient::kDefaultStallTimeout, resource);
    // The clock starts before the task is spawned, so task startup counts in the time.
    const auto start = std::chrono::steady_clock::now();
    auto handles = capture::spawn_upload(
        client, [](const std::string& text) { std::cerr << "upload failed: " << text << "\n"; });
    // Only video segments are sent; the audio channel is closed without any chunks.
    handles.audio.close();
    for (auto& segment : segments) handles.video.send(std::move(segment));
    handles.video.close();
    // A panicked task is only reported, and the elapsed time is still returned.
    if (!handles.task.join()) std::cerr << "upload task panicked\n";
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

// Builds `count` chunks, each from `pattern` with the flag false.
std::vector<capture::TrackChunk> media_segments(const capture::Bytes& pattern, int count) {
    std::vector<capture::TrackChunk> segments;
    for (int i = 0; i < count; ++i) segments.push_back({pattern, false});
    return segments;
}

// The same segments with one curl process (`-T` per URL, connection reused).
double curl_upload(const testing::LiveService& service, const std::string& resource,
                   const std::filesystem::path& segment_file) {
    auto client = testing::live_client(service, runtime::real_clock(),
                                       api::HttpClient::kDefaultStallTimeout, resource);
    // The init reply's "segmentUrls" decide how many uploads curl makes: one config entry per URL.
    auto urls = client.post_json<util::ServiceJson>("/live/init", {{"track", "video"}});
    if (!urls) throw std::runtime_error(urls.error().text());
    // The config sits next to the segment file and is named after the resource, so rounds do not
    // overwrite each other.
    const auto config = segment_file.parent_path() / (resource + ".curlrc");
    {
        // The inner scope closes the stream, so the config is flushed before curl reads it.
        std::ofstream out(config);
        for (const auto& url : urls->at("segmentUrls")) {
            out << "upload-file = \"" << segment_file.string() << "\"\n"
                << "url = \"" << url.get<std::string>() << "\"\n"
                << "output = \"/dev/null\"\n";
        }
    }
    // No "Expect: 100-continue" wait, as the agent sends none.
    const std::string command = fmt::format(
        "curl --silent --show-error --fail -H 'Content-Type: video/mp4' -H 'Expect:' --config '{}'",
        config.string());
    // Only the curl process is timed, including its start, not the init request above.
    const auto start = std::chrono::steady_clock::now();
    // A nonzero exit status throws; with --fail, HTTP error replies also give one.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("curl failed");
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    testing::LiveService::Options options;
    options.keep_bytes = false;
    options.init_urls = kQueuedSegments;
    testing::LiveService service(options);
    const auto pattern = random_segment();
    // The pid in the folder name keeps concurrent runs apart.
    const auto folder =
        std::filesystem::temp_directory_path() / fmt::format("quinsely-bench-{}", ::getpid());
    std::filesystem::create_directories(folder);
    const auto segment_file = folder / "segment.bin";
    std::ofstream(segment_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(pattern.data()),
               static_cast<std::streamsize>(pattern.size()));

    // Peak memory first, before earlier rounds leave freed pages for reuse:
    // 100 segments queued before the upload drains them.
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak (VmHWM) count
    // The resident size before queuing is the baseline for the peak.
    const long before_kib = status_kib("VmRSS:");
    auto queued = media_segments(pattern, kQueuedSegments);
    agent_upload(service, "memory", std::move(queued));
    // The high-water mark after the upload is the peak since clear_refs reset it.
    const long peak_kib = status_kib("VmHWM:");
    // 100 × 2 MiB gives 200 MiB queued, and "more" is the peak above that.
    const double queued_mib = kQueuedSegments * double(kSegmentBytes) / (1024 * 1024);
    const double peak_mib = (peak_kib - before_kib) / 1024.0;
    std::cout << fmt::format(
        "peak memory with {} queued 2 MB segments: {:.1f} MiB above the start ({:.1f} MiB "
        "queued, {:.1f} MiB more)\n",
        kQueuedSegments, peak_mib, queued_mib, peak_mib - queued_mib);

    // This is in decimal megabytes: 50 × 2,097,152 / 1e6 ≈ 104.86 MB, so rates are MB/s.
    const double megabytes = kSegmentsPerRound * double(kSegmentBytes) / 1e6;
    double best_agent = 0, best_curl = 0;
    // The agent and curl best rates are tracked separately, and the final ratio is best_agent /
    // best_curl.
    for (int round = 0; round < kRounds; ++round) {
        auto segments = media_segments(pattern, kSegmentsPerRound);
        const double agent =
            megabytes / agent_upload(service, fmt::format("agent-{}", round), std::move(segments));
        const double curl =
            megabytes / curl_upload(service, fmt::format("curl-{}", round), segment_file);
        best_agent = std::max(best_agent, agent);
        best_curl = std::max(best_curl, curl);
        std::cout << fmt::format("round {}: agent {:.0f} MB/s, curl -T {:.0f} MB/s\n", round, agent,
                                 curl);
    }
    std::cout << fmt::format(
        "upload throughput, {} x 2 MB segments, best of {}: agent {:.0f} MB/s, curl -T {:.0f} "
        "MB/s, ratio {:.2f} (goal >= 0.90)\n",
        kSegmentsPerRound, kRounds, best_agent, best_curl, best_agent / best_curl);

    // Removes the segment file and every round's .curlrc.
    std::filesystem::remove_all(folder);
    return 0;
}
