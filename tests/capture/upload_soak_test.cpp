// Soak: a whole capture's worth of segments through a service that fails a
// good part of the requests. Loopback only; back-off runs 100 times faster than
// real time so the run stays within seconds.
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "capture/uploader.hpp"
#include "logging/install.hpp"
#include "support/live_client.hpp"
#include "support/live_service.hpp"
#include "support/scaled_clock.hpp"

namespace quinsely::capture {
namespace {

using namespace std::chrono_literals;
using testing::Fault;
using testing::LiveRoute;
using testing::LiveService;
using testing::RequestInfo;

// Each track also gets one init chunk, so random_chunks makes 201 chunks per track.
constexpr int kSegmentsPerTrack = 200;

std::string as_text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Sizes run from 1 byte to 64 KiB with random content. The first byte tags the track, and chunk 0
// is the init chunk.
std::vector<TrackChunk> random_chunks(std::mt19937& rng, Track track) {
    std::uniform_int_distribution<int> size(1, 64 * 1024);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<TrackChunk> chunks;
    for (int i = 0; i <= kSegmentsPerTrack; ++i) {
        Bytes data(static_cast<std::size_t>(size(rng)));
        for (auto& b : data) b = static_cast<std::uint8_t>(byte(rng));
        data[0] = track == Track::Video ? 'V' : 'A';
        chunks.push_back({std::move(data), i == 0});
    }
    return chunks;
}

TEST(UploadSoak, EverySegmentArrivesOnceInOrderDespiteFaults) {
    auto capture = log::install_capture(log::Level::Warn);
    LiveService::Options options;
    options.init_urls = 5;
    options.more_urls = 10;
    LiveService service(options);

    // A fixed seed fixes the sequence of rolls, though concurrent requests may draw them in a
    // different order.
    std::mt19937 fault_rng(20240611);
    std::mutex fault_mutex;
    // The policy runs for each request, possibly from several threads at once, hence the mutex.
    // Events and stops are never faulted. A roll below 0.30 gives a random 5xx, 0.30 to 0.36 a
    // reset, and for PUTs 0.36 to 0.42 a 403.
    service.set_policy([&](const RequestInfo& info) -> std::optional<Fault> {
        if (info.route == LiveRoute::Event || info.route == LiveRoute::Stop) return std::nullopt;
        std::lock_guard lock(fault_mutex);
        const double roll = std::uniform_real_distribution<double>(0, 1)(fault_rng);
        if (roll < 0.30) {
            const int statuses[] = {500, 502, 503, 504};
            return Fault::with_status(statuses[fault_rng() % 4], "try again");
        }
        if (roll < 0.36) return Fault::reset();
        if (info.route == LiveRoute::Put && roll < 0.42) {
            return Fault::with_status(403, "Request has expired");
        }
        return std::nullopt;
    });

    auto clock = std::make_shared<testing::ScaledClock>(100.0);
    runtime::Runtime tasks;
    auto client = testing::live_client(service, clock, 1h, testing::kTestResource, tasks);
    std::mutex failure_mutex;
    std::vector<std::string> failures;
    auto handles = spawn_upload(client, [&](const std::string& text) {
        std::lock_guard lock(failure_mutex);
        failures.push_back(text);
    });

    std::mt19937 data_rng(7);
    const auto video = random_chunks(data_rng, Track::Video);
    const auto audio = random_chunks(data_rng, Track::Audio);
    // Segments arrive while the upload runs, as they do from a capture.
    std::thread producer([&] {
        for (std::size_t i = 0; i < video.size(); ++i) {
            ASSERT_TRUE(handles.video.send(video[i]));
            ASSERT_TRUE(handles.audio.send(audio[i]));
            if (i % 20 == 0) std::this_thread::sleep_for(2ms);
        }
        handles.video.close();
        handles.audio.close();
    });
    // The producer is joined first; the upload task then has up to 120 s to drain and finalize.
    producer.join();
    auto done = handles.task.join_for(120s);
    ASSERT_TRUE(done) << "upload did not finish";
    ASSERT_TRUE(tasks.wait_idle(30s));
    EXPECT_TRUE(failures.empty()) << failures.front();

    for (const auto& [name, chunks] : {std::pair{"video", &video}, {"audio", &audio}}) {
        const auto stored = service.track(testing::kTestResource, name);
        ASSERT_TRUE(stored.init) << name;
        EXPECT_TRUE(*stored.init == as_text((*chunks)[0].data));
        // There are 200 stored media segments, and chunk i + 1 holds segment i because chunk 0 is
        // the init chunk.
        ASSERT_EQ(stored.media.size(), static_cast<std::size_t>(kSegmentsPerTrack)) << name;
        for (int i = 0; i < kSegmentsPerTrack; ++i) {
            ASSERT_TRUE(stored.media.at(static_cast<std::uint32_t>(i)) ==
                        as_text((*chunks)[static_cast<std::size_t>(i) + 1].data))
                << name << " segment " << i;
        }
        // Each segment was stored only once, even though its PUT may have been retried.
        for (const auto& [segment, count] : stored.stores) EXPECT_EQ(count, 1) << name << segment;

        // Stored strictly in order: each success follows its predecessor's.
        std::vector<std::string> order;
        std::set<std::uint32_t> events;
        // Calls are listed in the order they arrived, so the accepted PUTs for this track give the
        // order of storage.
        for (const auto& call : service.calls()) {
            if (call.route == LiveRoute::Put && call.track == name && call.status == 200) {
                order.push_back(call.init_segment ? "init" : std::to_string(*call.segment));
            }
            if (call.route == LiveRoute::Event) {
                const auto event = util::ServiceJson::parse(call.body);
                if (event.at("track") == name) {
                    // insert() reports a duplicate, so each segment index may have at most one
                    // event.
                    EXPECT_TRUE(events.insert(event.at("index").get<std::uint32_t>()).second);
                }
            }
        }
        // 201 accepted PUTs: the init chunk plus 200 media segments, none of them accepted twice.
        ASSERT_EQ(order.size(), static_cast<std::size_t>(kSegmentsPerTrack) + 1);
        EXPECT_EQ(order[0], "init");
        for (int i = 0; i < kSegmentsPerTrack; ++i) {
            EXPECT_EQ(order[static_cast<std::size_t>(i) + 1], std::to_string(i));
        }
        EXPECT_EQ(events.size(), static_cast<std::size_t>(kSegmentsPerTrack));
    }

    int finalized = 0;
    for (const auto& call : service.calls(LiveRoute::Finalize)) finalized += call.status == 200;
    // Exactly one finalize call succeeds, whatever faults other finalize calls met.
    EXPECT_EQ(finalized, 1);

    // The figures of the run, for the record.
    const auto injected = service.injected();
    int retry_lines = 0, transport_lines = 0, no_url_lines = 0;
    for (const auto& record : capture.records_at(log::Level::Warn)) {
        // Warnings are split three ways; any line that is neither a retry line nor a URL wait
        // counts as a transport warning.
        if (record.message.find("retrying in") != std::string::npos)
            ++retry_lines;
        else if (record.message.find("no URL yet") != std::string::npos)
            ++no_url_lines;
        else
            ++transport_lines;
    }
    // A fault kind that was never injected counts as 0.
    const auto at = [&](Fault::Kind kind) {
        auto found = injected.find(kind);
        return found == injected.end() ? 0 : found->second;
    };
    const auto put_calls = service.count(LiveRoute::Put);
    // The segment total is 2 × (200 + 1) = 402, compared against the number of PUTs actually made.
    std::cout << fmt::format(
        "[soak] {} segments per track; {} PUTs for {} segments; faults injected: {} 5xx/403, {} "
        "resets; client retries (back-off pauses): {}; transport warnings: {}; URL waits: {}; "
        "more-urls calls: {}; init calls: {}; finalize calls: {}\n",
        kSegmentsPerTrack, put_calls, 2 * (kSegmentsPerTrack + 1), at(Fault::Kind::Status),
        at(Fault::Kind::Reset), retry_lines, transport_lines, no_url_lines,
        service.count(LiveRoute::MoreUrls), service.count(LiveRoute::Init),
        service.count(LiveRoute::Finalize));
    ::testing::Test::RecordProperty("put_calls", static_cast<int>(put_calls));
    ::testing::Test::RecordProperty("backoff_pauses", retry_lines);
}

}  // namespace
}  // namespace quinsely::capture
