/*
 * Exercises spawn_upload end to end against an in-process LiveService. Each test builds the
 * service and a client with start(), queues video and audio TrackChunks through the returned
 * senders, closes them and joins the task. It then checks the service's journal of calls, the
 * bytes it stored, the log records captured at Info and above, the texts passed to the failure
 * callback and the total sleep the ManualClock was asked for. Faults are injected per request with
 * set_policy or per route with script. The pure helpers chunk_ready_event and track_failure_text
 * are checked directly, and two tests read the files the service writes to its output folder.
 */
#include "capture/uploader.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "logging/install.hpp"
#include "support/live_client.hpp"
#include "support/live_service.hpp"

namespace quinsely::capture {
namespace {

using namespace std::chrono_literals;
using testing::Fault;
using testing::LiveRoute;
using testing::LiveService;
using testing::ReceivedCall;
using testing::RequestInfo;
using util::ServiceJson;

// Log targets that messages() filters on: the session target carries the stop, finalize and
// capture-level records, and the uploader target carries the per-attempt warnings.
constexpr const char* kSession = "quinsely_desktop::capture::commands";
constexpr const char* kUploader = "quinsely_desktop::capture::uploader";

Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// An init segment and `media` media segments whose bytes name themselves.
std::vector<TrackChunk> chunks_for(Track track, int media) {
    // The init chunk is flagged true. Media chunk i carries i*7 padding characters, so segment 3
    // has 21 of them and no two segments of a track share a length.
    std::vector<TrackChunk> chunks{{bytes_of(fmt::format("{}-init", wire_name(track))), true}};
    for (int i = 0; i < media; ++i) {
        chunks.push_back({bytes_of(fmt::format("{}-segment-{}-{}", wire_name(track), i,
                                               std::string(static_cast<std::size_t>(i * 7), 'x'))),
                          false});
    }
    return chunks;
}

// "init 200", "3 403", ... for every PUT of the track, in arrival order.
std::vector<std::string> puts(const LiveService& service, const std::string& track) {
    std::vector<std::string> out;
    // Media PUTs must carry a segment number, since it is dereferenced whenever init_segment is
    // false.
    for (const auto& call : service.calls(LiveRoute::Put)) {
        if (call.track != track) continue;
        out.push_back(fmt::format(
            "{} {}", call.init_segment ? "init" : std::to_string(*call.segment), call.status));
    }
    return out;
}

// The journal a clean upload produces; for example, all_ok(2) is {"init 200", "0 200", "1 200"}.
std::vector<std::string> all_ok(int media) {
    std::vector<std::string> out{"init 200"};
    for (int i = 0; i < media; ++i) out.push_back(fmt::format("{} 200", i));
    return out;
}

std::vector<std::string> bodies(const LiveService& service, LiveRoute route,
                                const std::string& track = {}) {
    std::vector<std::string> out;
    for (const auto& call : service.calls(route)) {
        // An empty track keeps the calls of every track.
        if (track.empty() || call.track == track) out.push_back(call.body);
    }
    return out;
}

class UploadTest : public ::testing::Test {
  protected:
    // emplace destroys any earlier service and client first, so a test can call start() again to
    // stand up a fresh service with the same options. The client is always built for kTestResource
    // with the fixture's clock and runtime.
    void start(LiveService::Options options = {}) {
        service.emplace(std::move(options));
        client.emplace(testing::live_client(*service, clock, 24h, testing::kTestResource, tasks));
    }

    OnFailure recorder() {
        // The callback may run on the upload's own threads, so failures is only touched under
        // mutex.
        return [this](const std::string& text) {
            std::lock_guard lock(mutex);
            failures.push_back(text);
        };
    }

    // Runs a whole upload: every chunk queued, the senders dropped, the task
    // and its live events awaited.
    void run(const std::vector<TrackChunk>& video, const std::vector<TrackChunk>& audio) {
        // A failing ASSERT below only leaves this helper, not the calling test, so the caller's
        // later expectations still report.
        auto handles = spawn_upload(*client, recorder());
        for (const auto& chunk : video) handles.video.send(chunk);
        for (const auto& chunk : audio) handles.audio.send(chunk);
        handles.video.close();
        handles.audio.close();
        // join_for yields nothing on timeout and otherwise the task's boolean result; both the
        // arrival and the result must be true.
        auto done = handles.task.join_for(30s);
        ASSERT_TRUE(done) << "upload task still running";
        ASSERT_TRUE(*done);
        ASSERT_TRUE(tasks.wait_idle(10s));
    }

    std::vector<std::string> failures_seen() {
        std::lock_guard lock(mutex);
        return failures;
    }

    // Keeps the captured records of one level whose target matches, in the order they were logged.
    std::vector<std::string> messages(log::Level level, const char* target) const {
        std::vector<std::string> out;
        for (const auto& record : capture.records_at(level)) {
            if (record.target == target) out.push_back(record.message);
        }
        return out;
    }

    void expect_stored(const std::string& track, const std::vector<TrackChunk>& chunks) {
        // The service's copy must match exactly: init equals chunk 0, media segment n equals chunk
        // n+1, and there are no extra segments.
        const auto stored = service->track(testing::kTestResource, track);
        ASSERT_TRUE(stored.init);
        EXPECT_EQ(*stored.init, std::string(chunks[0].data.begin(), chunks[0].data.end()));
        ASSERT_EQ(stored.media.size(), chunks.size() - 1);
        for (std::size_t i = 1; i < chunks.size(); ++i) {
            EXPECT_EQ(stored.media.at(static_cast<std::uint32_t>(i - 1)),
                      std::string(chunks[i].data.begin(), chunks[i].data.end()));
        }
        // stores counts how often each segment was written, so any count above one means a segment
        // was uploaded twice.
        for (const auto& [segment, count] : stored.stores) EXPECT_EQ(count, 1) << segment;
    }

    // The track failed with `error`, asked once to stop the capture, and the
    // capture was still finalized.
    void expect_track_stopped(const std::string& name, const std::string& error) {
        EXPECT_EQ(messages(log::Level::Error, kSession),
                  std::vector<std::string>{fmt::format("{} upload stopped: {}", name, error)});
        EXPECT_EQ(failures_seen(),
                  std::vector<std::string>{fmt::format(
                      "{} stopped reaching the server, so the capture was stopped.", name)});
        EXPECT_EQ(service->count(LiveRoute::Finalize), 1u);
    }

    // Installed when the fixture is built, before any upload runs, so every record of the test is
    // captured.
    log::LogCapture capture = log::install_capture(log::Level::Info);
    // Shared with the client; tests read slept() to learn the total waiting the uploader asked
    // for.
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    runtime::Runtime tasks;
    // These are optional so start() can build them with per-test options. Being declared after
    // tasks, they are destroyed before it, client first, then service.
    std::optional<LiveService> service;
    std::optional<api::ResourceApiClient> client;
    std::mutex mutex;
    std::vector<std::string> failures;
};

TEST_F(UploadTest, HappyPathUploadsEverySegmentInOrderAndFinalizesOnce) {
    start();  // 3 URLs from init, 4 per more-urls
    const auto video = chunks_for(Track::Video, 8);
    const auto audio = chunks_for(Track::Audio, 5);
    run(video, audio);

    // Both tracks call init, in either order, so the bodies are compared as a multiset.
    const auto inits = bodies(*service, LiveRoute::Init);
    EXPECT_EQ(std::multiset<std::string>(inits.begin(), inits.end()),
              (std::multiset<std::string>{R"({"track":"audio"})", R"({"track":"video"})"}));
    EXPECT_EQ(puts(*service, "video"), all_ok(8));
    EXPECT_EQ(puts(*service, "audio"), all_ok(5));
    expect_stored("video", video);
    expect_stored("audio", audio);
    // With 3 URLs from init, video's 8 media segments need more-urls at segment 3 (covering 3 to
    // 6) and again at 7, while audio's 5 need only the call at 3.
    EXPECT_EQ(bodies(*service, LiveRoute::MoreUrls, "video"),
              (std::vector<std::string>{R"({"startSegment":3,"track":"video"})",
                                        R"({"startSegment":7,"track":"video"})"}));
    EXPECT_EQ(bodies(*service, LiveRoute::MoreUrls, "audio"),
              std::vector<std::string>{R"({"startSegment":3,"track":"audio"})"});

    // Presigned PUTs must carry the track's content type and an empty Authorization. Any other
    // header must have _addr or _port in its name.
    for (const auto& put : service->calls(LiveRoute::Put)) {
        EXPECT_EQ(put.content_type, put.track == "video" ? "video/mp4" : "audio/ogg");
        EXPECT_EQ(put.authorization, "");
        for (const auto& name : put.header_names) {
            EXPECT_TRUE(name == "host" || name == "accept" || name == "content-length" ||
                        name == "content-type" || name.find("_addr") != std::string::npos ||
                        name.find("_port") != std::string::npos)
                << name;
        }
    }

    // One "chunkReady" per media segment, sent after that segment's PUT succeeded.
    const auto calls = service->calls();
    // indices gathers the segment numbers each track's events name; a second event for the same
    // segment fails the insert.
    std::map<std::string, std::set<std::uint32_t>> indices;
    for (std::size_t at = 0; at < calls.size(); ++at) {
        if (calls[at].route != LiveRoute::Event) continue;
        const auto event = ServiceJson::parse(calls[at].body);
        EXPECT_EQ(event.at("type"), "chunkReady");
        EXPECT_EQ(event.at("resourceId"), "res-42");
        EXPECT_EQ(event.at("timestamp"), 1'700'000'000'000ull);
        const auto track = event.at("track").get<std::string>();
        const auto index = event.at("index").get<std::uint32_t>();
        EXPECT_TRUE(indices[track].insert(index).second) << "duplicate event";
        // Searches only the calls journalled before this event for a 200 PUT of the same track and
        // segment.
        const bool put_before =
            std::any_of(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(at),
                        [&](const ReceivedCall& c) {
                            return c.route == LiveRoute::Put && c.track == track &&
                                   c.segment == index && c.status == 200;
                        });
        EXPECT_TRUE(put_before) << track << " " << index;
    }
    EXPECT_EQ(indices["video"], (std::set<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(indices["audio"], (std::set<std::uint32_t>{0, 1, 2, 3, 4}));

    ASSERT_EQ(bodies(*service, LiveRoute::Finalize), std::vector<std::string>{"{}"});
    // last_put is found from the back. calls.rend() - last_put - 1 turns it into a forward index:
    // with 10 calls and the last PUT at index 7, rend() - last_put is 8 and the index is 7.
    // Finalize must therefore come after every PUT.
    const auto last_put = std::find_if(calls.rbegin(), calls.rend(), [](const ReceivedCall& c) {
        return c.route == LiveRoute::Put;
    });
    const auto finalize = std::find_if(calls.begin(), calls.end(), [](const ReceivedCall& c) {
        return c.route == LiveRoute::Finalize;
    });
    EXPECT_GT(finalize - calls.begin(), calls.rend() - last_put - 1);
    EXPECT_TRUE(failures_seen().empty());
    EXPECT_EQ(messages(log::Level::Info, kSession), std::vector<std::string>{"Capture finalized"});
    // Nothing failed, so the uploader never asked the clock to wait.
    EXPECT_EQ(clock->slept(), 0ms);
}

TEST(ChunkReadyEvent, KeysInAscendingOrder) {
    // The expected text lists the keys in ascending order, so the event must serialise them that
    // way.
    EXPECT_EQ(
        util::compact(chunk_ready_event("res-1", Track::Audio, 2, 1234)),
        R"({"index":2,"resourceId":"res-1","timestamp":1234,"track":"audio","type":"chunkReady"})");
}

TEST_F(UploadTest, EmptyMoreUrlsReplyKeepsAskingThenFailsTheTrackAfter180s) {
    start();
    // Every video more-urls call answers 200 with an empty list, which the uploader logs as "no
    // URL yet" and asks again rather than failing at once.
    service->set_policy([](const RequestInfo& info) -> std::optional<Fault> {
        if (info.route == LiveRoute::MoreUrls && info.track == "video") {
            return Fault::with_status(200, R"({"segmentUrls": []})");
        }
        return std::nullopt;
    });
    const auto audio = chunks_for(Track::Audio, 2);
    run(chunks_for(Track::Video, 5), audio);

    const auto warnings = messages(log::Level::Warn, kUploader);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings[0], "Video upload: no URL yet: No presigned URL for Video segment 3");
    // Each attempt logs one warning and makes one more-urls call, so the two counts must agree.
    EXPECT_EQ(warnings.size(), 22u);  // one per attempt
    EXPECT_EQ(service->count(LiveRoute::MoreUrls), 22u);
    // Segments 0 to 2 use the init URLs and succeed; segment 3 never gets a URL, so no PUT is made
    // for it.
    EXPECT_EQ(puts(*service, "video"), all_ok(3));
    expect_track_stopped("Video", "Video upload could not reach the server for 180s");
    // The audio track is untouched by the video track's failure.
    expect_stored("audio", audio);
}

TEST_F(UploadTest, ExpiredMediaUrlForgetsItAndTheRestThenAsksFromThere) {
    LiveService::Options options;
    // With 8 init URLs every video segment has one, so more-urls is asked only because of the 403
    // below.
    options.init_urls = 8;
    start(options);
    service->set_policy([](const RequestInfo& info) -> std::optional<Fault> {
        // Only the first attempt at video segment 5 gets the expiry 403.
        if (info.route == LiveRoute::Put && info.track == "video" && info.segment == 5u &&
            info.attempt == 1) {
            return Fault::with_status(403, "Request has expired");
        }
        return std::nullopt;
    });
    const auto video = chunks_for(Track::Video, 8);
    run(video, {});

    EXPECT_EQ(puts(*service, "video"),
              (std::vector<std::string>{"init 200", "0 200", "1 200", "2 200", "3 200", "4 200",
                                        "5 403", "5 200", "6 200", "7 200"}));
    // The expired URL and those after it are forgotten, so more-urls restarts at segment 5, not at
    // 8.
    EXPECT_EQ(bodies(*service, LiveRoute::MoreUrls, "video"),
              std::vector<std::string>{R"({"startSegment":5,"track":"video"})"});
    // A single 500 ms pause comes before the retry.
    EXPECT_EQ(clock->slept(), 500ms);
    expect_stored("video", video);
    EXPECT_TRUE(failures_seen().empty());
}

TEST_F(UploadTest, ExpiredInitUrlInitialisesAgain) {
    start();
    // A 403 on the first init PUT makes the uploader call init again for fresh URLs, as the two
    // init bodies show.
    service->set_policy([](const RequestInfo& info) -> std::optional<Fault> {
        if (info.route == LiveRoute::Put && info.track == "video" && info.init_segment &&
            info.attempt == 1) {
            return Fault::with_status(403);
        }
        return std::nullopt;
    });
    const auto video = chunks_for(Track::Video, 2);
    run(video, {});

    EXPECT_EQ(bodies(*service, LiveRoute::Init, "video").size(), 2u);
    EXPECT_EQ(puts(*service, "video"),
              (std::vector<std::string>{"init 403", "init 200", "0 200", "1 200"}));
    EXPECT_EQ(clock->slept(), 500ms);
    expect_stored("video", video);
}

TEST_F(UploadTest, RefusedPutFailsTheTrackOnceAndClosesItsChannel) {
    start();
    service->set_policy([](const RequestInfo& info) -> std::optional<Fault> {
        // Every PUT of video segment 1 gets 404, a refusal that is not retried.
        if (info.route == LiveRoute::Put && info.track == "video" && info.segment == 1u) {
            return Fault::with_status(404);
        }
        return std::nullopt;
    });
    // run() is not used here, because the video channel must be seen closing while the upload is
    // still going.
    auto handles = spawn_upload(*client, recorder());
    for (const auto& chunk : chunks_for(Track::Video, 3)) handles.video.send(chunk);
    ASSERT_TRUE(service->wait_until([&] { return !failures_seen().empty(); }));
    ASSERT_TRUE(service->wait_until([&] { return handles.video.is_closed(); }));
    // Once the track has failed, its sender rejects further chunks.
    EXPECT_FALSE(handles.video.send(TrackChunk{bytes_of("late"), false}));

    const auto audio = chunks_for(Track::Audio, 2);
    for (const auto& chunk : audio) handles.audio.send(chunk);
    handles.video.close();
    handles.audio.close();
    // Only the task's arrival is checked here, not its boolean result.
    ASSERT_TRUE(handles.task.join_for(30s));
    ASSERT_TRUE(tasks.wait_idle(10s));

    // After the 404 on segment 1, segment 2 gets no PUT.
    EXPECT_EQ(puts(*service, "video"), (std::vector<std::string>{"init 200", "0 200", "1 404"}));
    expect_track_stopped("Video", "Video upload refused: Some(404)");
    // A refusal is final, so there is no waiting before giving up.
    EXPECT_EQ(clock->slept(), 0ms);
    expect_stored("audio", audio);
}

TEST_F(UploadTest, ServerErrorsForLongerThan180sFailOneTrackWhileTheOtherCompletes) {
    start();
    service->set_policy([](const RequestInfo& info) -> std::optional<Fault> {
        // Every audio PUT fails with 500, so audio never gets past its init segment.
        if (info.route == LiveRoute::Put && info.track == "audio") return Fault::with_status(500);
        return std::nullopt;
    });
    const auto video = chunks_for(Track::Video, 6);
    run(video, chunks_for(Track::Audio, 3));

    const auto audio_puts = puts(*service, "audio");
    // The init segment is tried 22 times, always getting 500, before the 180 s limit fails the
    // track.
    EXPECT_EQ(audio_puts, std::vector<std::string>(22, "init 500"));
    expect_track_stopped("Audio", "Audio upload could not reach the server for 180s");
    expect_stored("video", video);
}

TEST_F(UploadTest, TrackWithoutChunksOnlyInitialises) {
    start();
    run({}, {});
    EXPECT_EQ(service->count(LiveRoute::Init), 2u);
    EXPECT_EQ(service->count(LiveRoute::Put), 0u);
    EXPECT_EQ(service->count(LiveRoute::Event), 0u);
    EXPECT_EQ(bodies(*service, LiveRoute::Finalize), std::vector<std::string>{"{}"});
    EXPECT_TRUE(failures_seen().empty());
}

// Each case is one reply to audio's init call, the log prefix it must produce and the text the
// failure callback must receive. failure defaults to the lost-connection text.
struct InitFailureCase {
    const char* name;
    Fault fault;
    std::string error_prefix;
    // What the page is told.
    std::string failure = "Audio stopped reaching the server, so the capture was stopped.";
};

class UploadInitFailure : public UploadTest,
                          public ::testing::WithParamInterface<InitFailureCase> {};

TEST_P(UploadInitFailure, FailsTheTrackAtOnceAndDiscardsItsChunks) {
    start();
    service->set_policy([](const RequestInfo& info) -> std::optional<Fault> {
        // GetParam is static in WithParamInterface, so the lambda can read the case without
        // capturing anything.
        if (info.route == LiveRoute::Init && info.track == "audio") return GetParam().fault;
        return std::nullopt;
    });
    run(chunks_for(Track::Video, 1), chunks_for(Track::Audio, 2));

    const auto errors = messages(log::Level::Error, kSession);
    ASSERT_EQ(errors.size(), 1u);
    // rfind at position 0 is a starts-with test, so only the prefix of the logged error is fixed.
    EXPECT_EQ(errors[0].rfind(GetParam().error_prefix, 0), 0u) << errors[0];
    EXPECT_EQ(failures_seen(), std::vector<std::string>{GetParam().failure});
    // Audio's chunks are discarded without any PUT, while video completes and finalize still runs
    // once.
    EXPECT_TRUE(puts(*service, "audio").empty());
    EXPECT_EQ(puts(*service, "video"), all_ok(1));
    EXPECT_EQ(service->count(LiveRoute::Finalize), 1u);
    EXPECT_EQ(clock->slept(), 0ms);
}

// Test names come from each case's name field. In the Conflict case only the first line of a
// multi-line body reaches either text, and the token refusals leave the body out of the failure
// text.
INSTANTIATE_TEST_SUITE_P(
    Replies, UploadInitFailure,
    ::testing::Values(
        // A refusal by the service is told in its words, never as a lost connection.
        InitFailureCase{"NotFound", Fault::with_status(404, "nope"),
                        "Audio upload stopped: POST /live/init failed: 404 Not Found - nope",
                        "The service refused to start the audio upload (404 Not Found: nope), "
                        "so the capture was stopped."},
        InitFailureCase{"Unauthorized", Fault::with_status(401, "missing or wrong bearer token"),
                        "Audio upload stopped: POST /live/init failed: 401 Unauthorized - ",
                        "The service refused the token (401 Unauthorized), so the capture was "
                        "stopped. Sign in again, then start a new capture."},
        InitFailureCase{"Forbidden", Fault::with_status(403, ""),
                        "Audio upload stopped: POST /live/init failed: 403 Forbidden - ",
                        "The service refused the token (403 Forbidden), so the capture was "
                        "stopped. Sign in again, then start a new capture."},
        InitFailureCase{"Conflict", Fault::with_status(409, "finished\nsecond line"),
                        "Audio upload stopped: POST /live/init failed: 409 Conflict - finished",
                        "The service refused to start the audio upload (409 Conflict: "
                        "finished), so the capture was stopped."},
        InitFailureCase{"BodyNotJson", Fault::bad_json(),
                        "Audio upload stopped: Failed to parse response from "
                        "/live/init: [json.exception.parse_error"},
        InitFailureCase{"NoContentType",
                        Fault::with_status(200, R"({"initUrl": "http://x", "segmentUrls": []})"),
                        "Audio upload stopped: Failed to parse response from /live/init: "
                        "[json.exception.out_of_range.403] key 'contentType' not found"},
        // A content type that would smuggle a header into the PUTs.
        InitFailureCase{
            "ContentTypeWithAHeader",
            Fault::with_status(
                200,
                R"({"initUrl": "http://x", "segmentUrls": [], "contentType": "audio/ogg\r\nX-Evil: 1"})"),
            "Audio upload stopped: Failed to parse response from /live/init: "}),
    [](const auto& info) { return std::string(info.param.name); });

// Every file of the recordings below `folder` (the service's journal of
// calls aside), by its path, with its bytes.
std::map<std::string, std::string> files_below(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // calls.jsonl is skipped, so a comparison concerns only the recording files and not the
        // journal of calls, which grows with every call.
        if (!entry.is_regular_file() || entry.path().filename() == "calls.jsonl") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // Files are keyed by full path and read in binary, so comparing two maps compares both
        // layout and bytes.
        out[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

TEST_F(UploadTest, AFinishedRecordingTakesNoSecondUploadAndKeepsItsFiles) {
    // The folder name carries the process id so separate test processes do not share it. It is
    // cleared first in case an earlier run left it behind.
    const auto folder =
        std::filesystem::temp_directory_path() / fmt::format("quinsely-finished-{}", ::getpid());
    std::filesystem::remove_all(folder);
    LiveService::Options options;
    options.output_dir = folder;
    start(options);
    // A first, successful upload leaves a finished recording in the folder.
    run(chunks_for(Track::Video, 5), chunks_for(Track::Audio, 4));
    ASSERT_TRUE(failures_seen().empty());
    const auto first = files_below(folder);
    ASSERT_TRUE(first.contains((folder / testing::kTestResource / "video.mp4").string()));

    const std::string refused = fmt::format(
        "(409 Conflict: Resource {} already holds a finished recording; record into a new "
        "resource), so the capture was stopped.",
        testing::kTestResource);
    // The same service, then a restarted one that reads the folder back.
    for (const bool restarted : {false, true}) {
        // On the second pass, start() replaces the service with one built over the same folder.
        if (restarted) start(options);
        {
            std::lock_guard lock(mutex);
            failures.clear();
        }
        std::vector<TrackChunk> other_video = chunks_for(Track::Video, 3);
        // All 0xAB and 7 bytes longer per chunk, so any write of these chunks would change the
        // files.
        for (auto& chunk : other_video) chunk.data.assign(chunk.data.size() + 7, 0xAB);
        run(other_video, chunks_for(Track::Audio, 2));
        auto told = failures_seen();
        // The two tracks fail in no fixed order, so the texts are sorted before comparing.
        std::sort(told.begin(), told.end());
        EXPECT_EQ(told, (std::vector<std::string>{
                            "The service refused to start the audio upload " + refused,
                            "The service refused to start the video upload " + refused}))
            << restarted;
        // The folder must be byte for byte the same after the refused upload.
        EXPECT_EQ(files_below(folder), first) << restarted;
    }
    std::filesystem::remove_all(folder);
}

TEST(TrackFailureText, NamesTheServicesRefusalAndOnlyThat) {
    // The reason is cut to 200 bytes without splitting the two-byte character.
    const std::string long_reason(199, 'x');
    struct Case {
        Track track;
        std::string why;
        std::string told;
    };
    // A refusal of more-urls has its own wording. A 500 from the service counts as a lost
    // connection, and a status cut short to "40" cannot be read as a refusal.
    const Case cases[] = {
        {Track::Video, "POST /live/more-urls failed: 403 Forbidden - denied",
         "The service refused the token (403 Forbidden), so the capture was stopped. Sign in "
         "again, then start a new capture."},
        {Track::Audio, "POST /live/init failed: 409 Conflict - " + long_reason + "\u00e9tail",
         "The service refused to start the audio upload (409 Conflict: " + long_reason +
             "), so the capture was stopped."},
        {Track::Video, "POST /live/more-urls failed: 410 Gone - expired",
         "The service refused further addresses for the video upload (410 Gone: expired), so the "
         "capture was stopped."},
        // A refusal of the presigned PUT, a server that stays away and a
        // decoding failure are no refusal by the service's API.
        {Track::Video, "Video upload refused: Some(401)",
         "Video stopped reaching the server, so the capture was stopped."},
        {Track::Audio, "Audio upload could not reach the server for 180s",
         "Audio stopped reaching the server, so the capture was stopped."},
        {Track::Video, "POST /live/init failed: 500 Internal Server Error - x",
         "Video stopped reaching the server, so the capture was stopped."},
        {Track::Video, "POST /live/init failed: 40",
         "Video stopped reaching the server, so the capture was stopped."},
    };
    for (const auto& c : cases) EXPECT_EQ(track_failure_text(c.track, c.why), c.told) << c.why;
}

TEST_F(UploadTest, FinalizeFailureIsLogged) {
    start();
    // Finalize gets one scripted reply: a 400 with a body.
    service->script(LiveRoute::Finalize, {Fault::with_status(400, "unknown capture")});
    run({}, {});
    EXPECT_EQ(
        messages(log::Level::Error, kSession),
        std::vector<std::string>{"Failed to finalize capture: POST /live/finalize failed: 400 "
                                 "Bad Request - unknown capture"});
    // A failed finalize logs no "Capture finalized" record.
    EXPECT_TRUE(messages(log::Level::Info, kSession).empty());
}

// A presigned URL is the service's word, but it only ever leads to HTTP: a
// "file:" URL must never write to the local disk.
TEST_F(UploadTest, PresignedUrlOfAnotherSchemeIsNeverFollowed) {
    start();
    // The name carries gtest's random seed. It is removed first, so its existence afterwards could
    // only come from the upload.
    const auto target =
        std::filesystem::temp_directory_path() /
        fmt::format("quinsely-upload-{}", ::testing::UnitTest::GetInstance()->random_seed());
    std::filesystem::remove(target);
    // The reply is valid in every field except the scheme of its init URL.
    const std::string reply = ServiceJson{
        {"initUrl", "file://" + target.string()},
        {"segmentUrls", ServiceJson::array()},
        {"contentType",
         "video/mp4"}}.dump();
    service->set_policy([reply](const RequestInfo& info) -> std::optional<Fault> {
        if (info.route == LiveRoute::Init && info.track == "video")
            return Fault::with_status(200, reply);
        return std::nullopt;
    });
    // With no media chunks, only the init segment is sent to that URL.
    run(chunks_for(Track::Video, 0), {});
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(
        failures_seen(),
        std::vector<std::string>{"Video stopped reaching the server, so the capture was stopped."});
    // The HTTP library refuses the address itself: never tried again.
    EXPECT_EQ(clock->slept(), 0ms);
}

}  // namespace
}  // namespace quinsely::capture

namespace quinsely::capture {
namespace {

// The dev service's folder: every segment on disk, and each track reassembled
// on finalize, which is what manual runs of the whole road play back.
TEST_F(UploadTest, OutputFolderHoldsSegmentsAndReassembledTracks) {
    // The name carries the process id and the folder is cleared first, as in the
    // finished-recording test.
    const auto folder =
        std::filesystem::temp_directory_path() / fmt::format("quinsely-dev-service-{}", ::getpid());
    std::filesystem::remove_all(folder);
    LiveService::Options options;
    options.output_dir = folder;
    options.keep_bytes = false;
    start(options);
    const auto video = chunks_for(Track::Video, 5);
    const auto audio = chunks_for(Track::Audio, 4);
    run(video, audio);

    const auto read = [](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto joined = [](const std::vector<TrackChunk>& chunks) {
        std::string all;
        for (const auto& chunk : chunks) all.append(chunk.data.begin(), chunk.data.end());
        return all;
    };
    const auto resource = folder / testing::kTestResource;
    // On finalize, each track's init and media segments are joined in order into one file.
    EXPECT_EQ(read(resource / "video.mp4"), joined(video));
    EXPECT_EQ(read(resource / "audio.ogg"), joined(audio));
    // Segment files are numbered over media segments only, starting at 0, so segment-000004 holds
    // chunk 5; chunk 0 is the init.
    EXPECT_EQ(read(resource / "video" / "segment-000004.m4s"),
              std::string(video[5].data.begin(), video[5].data.end()));
    EXPECT_EQ(read(resource / "audio" / "init.ogg"),
              std::string(audio[0].data.begin(), audio[0].data.end()));
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quinsely::capture
